#pragma once
// The demo's pool-buffer part: a dispatch reads the embedded constants of its own code block and
// a uniform buffer in a heap pool, at an aligned and at a misaligned offset, and writes their sum
// into a storage buffer of that pool, which the CPU then reads.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (256 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (184-189).
uint32_t run_pool_buffers_demo(GuestContext* ctx, uint64_t work);
