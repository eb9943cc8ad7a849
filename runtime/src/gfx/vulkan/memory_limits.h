#pragma once
// Whether the runtime scales its memory limits down for a small host: the [memory] scale_limits
// decision, and the host's RAM it is taken from.
#include <cstdint>

namespace zelk::gfx {

// The host's RAM in bytes, 0 when unknown.
uint64_t host_ram_bytes();
// The decision: "auto" scales when the host has at most 20 GiB of RAM or the largest video
// memory heap is known and at most 8.5 GiB, so it may turn true once the device is up; each
// stage (before and after the device) is logged once. Any other text is read as a boolean.
bool limits_scaled();
struct LimitsAnswer {
    bool ram_small = false;   // 1 byte to 20 GiB
    bool video_small = false; // 1 byte to 8.5 GiB
    bool scaled = false;
    int stage = 1; // 2 once the video memory is known
};
// The "auto" rule for given RAM and video memory (0: not known).
LimitsAnswer decide_limits(uint64_t ram, uint64_t video);
// Forgets the cached [memory] scale_limits reading and the logged stage (for tests).
void reset_limits_for_test();
// The video memory budget the decision may use (the device sets it before the first question).
void note_video_memory_budget(uint64_t bytes);
// a unless the limits are scaled; then c with at most 10 GiB of RAM, b with at most 20 GiB.
uint64_t scaled_default(uint64_t a, uint64_t b, uint64_t c);

} // namespace zelk::gfx
