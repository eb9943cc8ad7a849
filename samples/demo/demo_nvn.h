#pragma once
// The demo's NVN part: guest code that reaches the graphics API the way a game does.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the NVN checks in the guest memory at work (1 MiB, 4 KiB aligned); returns 0 when every
// check held, else the number of the first failed one (80-89).
uint32_t run_nvn_demo(GuestContext* ctx, uint64_t work);
