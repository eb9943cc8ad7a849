#pragma once
// The demo's textures part: textures in a virtual memory pool follow the game's mappings (a new
// mapping is seen by the next copy, a texture over two mappings reads both), a 1D texture and a
// 2D array of twelve square layers keep what the game wrote.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (256 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (147, 148, 244-246).
uint32_t run_textures_demo(GuestContext* ctx, uint64_t work);
