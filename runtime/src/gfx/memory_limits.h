#pragma once
// Whether the runtime scales its memory limits down for a small host: the [memory] scale_limits
// decision, and the host's RAM it is taken from.
#include <cstdint>

namespace zelk::gfx {

// The host's RAM in bytes, 0 when unknown.
uint64_t host_ram_bytes();
// The decision, made once and logged: "auto" scales when the host has at most 20 GiB of RAM or
// the video memory budget is known and at most 8.5 GiB.
bool limits_scaled();
// The video memory budget the decision may use (the device sets it before the first question).
void note_video_memory_budget(uint64_t bytes);
// a unless the limits are scaled; then c with at most 10 GiB of RAM, b with at most 20 GiB.
uint64_t scaled_default(uint64_t a, uint64_t b, uint64_t c);

} // namespace zelk::gfx
