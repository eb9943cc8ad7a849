#pragma once
// The small shared answers of texture binding: log-once keys for binding problems, the
// "view not possible" warning and the newest completed submission. (The render scale lives with
// the remaking, texture_rescale.h.)
#include <cstdint>

namespace zelk::nvn {
class Texture;

// True the first time the key (kind, a, b, c) is offered; false for everything once 4096 keys
// are held. Render thread only.
bool first_sighting(uint32_t kind, uint64_t a, uint64_t b, uint64_t c);
// One warning per distinct texture and reason: the binding then gets the dummy view.
void log_view_not_possible(const Texture& texture, const char* reason);

// The newest submission serial known to have completed, without asking the device; 0 without
// a GPU context.
uint64_t last_completed_serial();

} // namespace zelk::nvn
