#pragma once
// The demo's GPU part: recorded command lists submitted with fences and waited for.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (128 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (150-159).
uint32_t run_nvn_gpu_demo(GuestContext* ctx, uint64_t work);
