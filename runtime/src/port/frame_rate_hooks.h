#pragma once
// The small hooks the port layer installs with its frame-rate settings: the gameplay frame-rate
// target, the display-rate scaler, the two movie-player hooks and the profile exit.
#include <velorecomp/ctx>

#include <cstdint>

namespace zelk::port {

// The configured gameplay frame rate (30, 60, 120 or 240) the gameplay hook reads.
void set_gameplay_frame_rate(int32_t fps);
uint64_t gameplay_hook_runs();

void gameplay_rate_hook(GuestContext* ctx);
// Rescales the display rate (+0x1D8) and the longest present interval (+0x1E0) of the game's
// display object to the target; nothing when either field is unmapped or the rate is not positive.
void scale_display_rate(uint64_t object, int32_t target);
void movie_cpu_buffers_hook(GuestContext* ctx);
void movie_state_hook(GuestContext* ctx);
// Writes the profile counters, then ends the process at once with the code.
[[noreturn]] void profile_exit_hook(int32_t code);

} // namespace zelk::port
