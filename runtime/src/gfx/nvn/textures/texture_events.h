#pragma once
// The lifetime events of textures of one traced shape (width 128, 8 levels, 6 layers) in
// "nvn.tev" when [nvn] trace_tex_events is on: made, uploaded, written by the CPU or a copy.
// Game threads call it too.
#include <cstdint>

namespace zelk::nvn {

class Texture;

void trace_tex_event(const Texture* texture, const char* event, uint64_t a, uint64_t b);
// The setting is read again at the next event (a new back end, or a test's keys).
void reset_tex_events();

} // namespace zelk::nvn
