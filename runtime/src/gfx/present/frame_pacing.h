#pragma once
// Where the frame limiter runs: at the game's frame boundary on its main thread, or in the
// present on the render thread ([latency] pace), and the low-latency calls around each.
#include <cstdint>

namespace zelk::gfx {

class FrameLimiter;

// [latency] pace is not "present" (read once).
bool pace_on_main();
// The main-thread limiter ran less than 250 ms ago.
bool main_pacer_recent();
// The play layer's frame-boundary hook: frames-ahead wait, limiter wait (with pacing on the main
// thread), then the controller's frame boundary and input sample.
void pace_frame_boundary(FrameLimiter* limiter);
// The present job's step before it acquires: the game's fps from its present interval becomes
// the limiter's pacing cap, the pre-wait hook runs, and the limiter waits unless the main thread
// paced recently. The limiter's wait in ms (0 without a limiter).
double pace_present(FrameLimiter* limiter, int32_t present_interval);
// The present job's latency calls before the submission and after the present.
uint64_t latency_present_begin();
void latency_present_end();

} // namespace zelk::gfx
