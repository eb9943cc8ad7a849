#pragma once
// The demo's draw-resources part: a render target cleared whole, then cleared again with a
// channel mask through the replay's masked-clear pipelines, and read back.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (192 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (13-19).
uint32_t run_nvn_bind_demo(GuestContext* ctx, uint64_t work);
