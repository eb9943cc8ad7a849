#pragma once
// The demo's NVN part: guest code that reaches the graphics API the way a game does.
#include <velorecomp/ctx>

#include <cstdint>
#include <initializer_list>

// Runs the NVN checks in the guest memory at work (1 MiB, 4 KiB aligned); returns 0 when every
// check held, else the number of the first failed one (80-89).
uint32_t run_nvn_demo(GuestContext* ctx, uint64_t work);

// A guest call with X30 set, as recompiled calls make them; gives X0.
uint64_t nvn_guest_call(GuestContext* ctx, uint64_t address, std::initializer_list<uint64_t> args);
// Copies a name into slot of a guest area of 96-byte slots and gives its address.
uint64_t nvn_guest_name(uint64_t area, int slot, const char* text);
