#pragma once
// The patch groups that the frame-rate settings install first, in their order: render size and
// ultrawide, hub NPC limits, file cache, graphics detail, the message patch and the write probes;
// and what they give the game-clock report.
#include <cstdint>
#include <string>

namespace zelk::port {

void run_groups_before_frame_rate(uint64_t game_base);
// Ends the threads of the groups (joined) at the port shut-down.
void stop_install_groups();

} // namespace zelk::port
