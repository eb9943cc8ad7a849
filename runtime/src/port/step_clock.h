#pragma once
// The game step clock's per-frame work over the GameClock: pacing each frame to its deadline,
// the smoothed step it publishes, the bodies of the frame-step site hooks, and the end-of-run
// summary. It acts only when the title's profile lists frame-step sites.
#include <velorecomp/ctx>

#include <cstdint>

namespace zelk {

struct GameClock;

// The replacement time source when set, else the host's monotonic clock, in seconds.
double clock_now();
// Sleeps on the monotonic clock until 0.8 ms before the deadline, then spins (1.2 ms at most).
void wait_until(double deadline);
// The smoother's step for an elapsed time e (seconds; negative: none measured).
double smoothed_step(GameClock& clock, double e);
void advance_game_clock();
void end_step_clock();

int32_t step_frame_hook(GuestContext* ctx, uint64_t site, void* user);
int32_t apply_step_site(GuestContext* ctx, uint64_t site, void* user);
int32_t render_time_hook(GuestContext* ctx, uint64_t site, void* user);
int32_t movie_time_hook(GuestContext* ctx, uint64_t site, void* user);
int32_t stuck_tracker_hook(GuestContext* ctx, uint64_t site, void* user);
// Hands the hook bodies to the frame-step site hooks.
void install_step_clock_bodies();

} // namespace zelk
