#pragma once
// The loading state the render thread reports when the replay sees a loading screen start or
// end: the process-wide flag that switches frame pacing off, and the loading-span record whose
// start and end samples the load statistics report per loading screen.
#include "diag/load_samples.h"

#include <cstdint>
#include <mutex>

namespace zelk::nvn {

struct LoadSpanStats {
    int32_t phases = 0;
    uint64_t span_number = 0;
    uint64_t end_tick = 0; // ms; 0 while loading
    diag::CounterSample start;
    diag::CounterSample end;
};

struct LoadSpanRecord {
    std::mutex mutex;
    bool open = false;
    LoadSpanStats stats;
    diag::CounterSample prepared_start;
    bool prepared_start_ready = false;
    diag::CounterSample prepared_end;
    bool prepared_end_ready = false;
    bool prepared_end_valid = false;
    uint64_t span_counter = 0;
};
LoadSpanRecord& load_span_record();

void set_pacing_off_for_loading(bool loading);
bool pacing_off_for_loading();
// The present count when the last loading screen ended (0 before any).
uint32_t loading_end_present();
void note_loading_span(bool loading);

struct LoadingTicks {
    bool span_opened_notice;
    uint64_t last_entry_tick;
    uint64_t entries;
    uint64_t last_exit_tick;
    bool state;
};
LoadingTicks loading_ticks();

// The replay's names for the two operations.
inline void set_unpaced(bool on) { set_pacing_off_for_loading(on); }
inline void note_loading(bool loading) { note_loading_span(loading); }

} // namespace zelk::nvn
