#pragma once
// The demo's residency part: the texture records a game makes, sampled through a texture pool
// over a stretch of frames with a pause longer than the residency idle time between, each frame's
// submission running the runtime's per-present texture step.
#include <velorecomp/ctx>

#include <cstdint>

// Grows the guest heap (at `heap`, 4 MiB so far: the areas' 2 MiB and the presenter's) to 16 MiB
// and runs the checks in its upper 12 MiB; 0 when every check held, else the number of the first
// failed one (300-309).
uint32_t run_residency_demo(GuestContext* ctx, uint64_t heap);
