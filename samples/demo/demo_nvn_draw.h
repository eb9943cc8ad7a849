#pragma once
// The demo's draw part: a coloured triangle drawn through a program, a vertex buffer in a heap
// pool and a render target, the target copied into the pool and its pixels checked.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (256 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (250-255).
uint32_t run_nvn_draw_demo(GuestContext* ctx, uint64_t work);
