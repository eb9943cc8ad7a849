#pragma once
// The demo's replay part: clears, copies, uniform updates, reports and events recorded into pool
// memory, submitted, waited for, and read back.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (192 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (200-209).
uint32_t run_replay_demo(GuestContext* ctx, uint64_t work);
