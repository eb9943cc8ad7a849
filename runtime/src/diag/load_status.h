#pragma once
// The resource-load status: whoever loads the game's resources marks each load's begin and end,
// and the frame end gives the draws of the last measured frame. The harness's @loaded reads it.
#include <cstdint>

namespace zelk::diag {

struct LoadStatus {
    bool loading = false; // a load is running now
    uint64_t loads_begun = 0;
    uint64_t last_begin_ms = 0; // wall-clock ticks (ms) of the last load begin and end; 0 none
    uint64_t last_end_ms = 0;
    uint32_t draws_per_frame = 0;
};

LoadStatus load_status();
void note_load_begin();
void note_load_end();
void note_frame_draws(uint32_t draws);
// The wall clock load_status counts in (ms, steady).
uint64_t load_clock_ms();

} // namespace zelk::diag
