#pragma once
// What the audio threads ask of the host: a raised priority for the thread that feeds the sink
// (best effort; there is no pro-audio task class on this system), and the shared request for a
// fine system timer, which this system's timers already have (only the holder count is kept).
#include <cstdint>

namespace zelk::audio {

// Raises the calling thread to the highest normal priority; a refusal is logged once per process.
void raise_audio_thread_priority();

void hold_timer_resolution();
void release_timer_resolution();
// Holders of the timer request right now.
uint32_t timer_resolution_holders();

// Holds the timer request for a scope.
class TimerResolutionHold {
  public:
    TimerResolutionHold() { hold_timer_resolution(); }
    ~TimerResolutionHold() { release_timer_resolution(); }
    TimerResolutionHold(const TimerResolutionHold&) = delete;
    TimerResolutionHold& operator=(const TimerResolutionHold&) = delete;
};

} // namespace zelk::audio
