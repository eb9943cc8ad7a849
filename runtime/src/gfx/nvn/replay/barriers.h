#pragma once
// The pass end before a transfer: a narrow barrier in place of the full one when the replay
// narrows transfer pass ends (the other barriers: submit/cmd_barriers.h, the texture layouts:
// textures/texture_barriers.h).
#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

void end_pass_for_transfer(ReplayState& rs, const char* site, uint32_t line);

} // namespace zelk::nvn
