#pragma once
// The harness's frame-source state: the game base, the SVC frame divisor and the frame-hook query.
#include <atomic>
#include <cstdint>
#include <string>

namespace zelk::tt {

std::atomic<uint64_t>& harness_game_base();
// 0: SVC counting off; else every N-th SVC of the first SVC thread is a frame boundary.
std::atomic<uint32_t>& svc_frame_divisor();
// The title's glue names a frame-update function.
bool game_has_frame_hook();

} // namespace zelk::tt
