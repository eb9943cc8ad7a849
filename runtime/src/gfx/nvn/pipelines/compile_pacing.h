#pragma once
// How background pipeline builds give way to the game's frames: the compile priority of the
// build threads, the boost of a builder a draw waits on, the step-aside after a late frame,
// and the frame clocks the pacing and the draw-time deferrals read.
#include <cstdint>

namespace zelk::nvn {

// The frame start time the replay stores at the first submission after each present (ns,
// steady clock); 0 until the first frame.
void note_frame_start(uint64_t ns);
uint64_t frame_start_ns();
bool frame_started_recently();

// Presented frames and milliseconds since the last present; false before the first present.
bool frame_clock_age(uint64_t& frames, double& ms_since);
// The durations of the last min(n, frames - 1, 65534) frames in milliseconds, oldest first.
uint32_t last_frame_times(double* out, uint32_t n);

// The sleep of a paced build thread for a frame that ran `over` ms past the threshold, with
// the longest step-aside `limit_ms` (0 when none).
uint32_t pace_sleep_ms(double over, int64_t limit_ms);
void pace_compile();
struct PacingCounts {
    uint64_t step_asides = 0, ms = 0, skips = 0;
};
PacingCounts pacing_counts();

// The calling thread's build priority: "normal", "idle" or below normal.
void apply_compile_priority(bool background);
// Raises a builder thread (its system thread id) while a draw waits on it.
void boost_builder_thread(uint64_t tid);
// "[nvn] compile_eco": efficiency mode of background builds.
bool compile_eco_for(const char* text, bool hybrid);
bool compile_eco_enabled();
bool cpu_is_hybrid();

} // namespace zelk::nvn
