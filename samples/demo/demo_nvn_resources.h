#pragma once
// The demo's resource-object part: a linear texture in a heap pool written and read back through
// texel calls, texture and sampler pools, state objects and the DLSS optimal settings.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (128 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (170-179).
uint32_t run_nvn_resources_demo(GuestContext* ctx, uint64_t work);
