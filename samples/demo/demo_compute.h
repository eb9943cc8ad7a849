#pragma once
// The demo's compute part: a dispatch fills a buffer in a heap pool with a triangle's vertices,
// the CPU reads them without an invalidate (the read faults and fetches the GPU's output), then
// a draw reads the same buffer as vertex data and the target's pixels are checked.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (256 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (51-55).
uint32_t run_compute_demo(GuestContext* ctx, uint64_t work);
