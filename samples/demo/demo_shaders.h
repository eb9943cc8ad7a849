#pragma once
// The demo's shader part: programs set from code blocks and control sections in guest memory,
// found by key in the cache folder the build made.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (64 KiB, 4 KiB aligned); 0 when every check held,
// else the number of the first failed one (140-149).
uint32_t run_shaders_demo(GuestContext* ctx, uint64_t work);
