#pragma once
// The loading state the render thread reports when the replay sees a loading screen start or
// end: the process-wide flag that switches frame pacing off, and the loading-span record whose
// start and end samples the load statistics report per loading screen.
#include "diag/load_samples.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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
    // Set when an open load's last loading screen ended: the present path reads it before
    // taking the mutex, so presents between loads never lock.
    std::atomic<bool> end_pending{false};
    LoadSpanStats stats;
    diag::CounterSample prepared_start;
    bool prepared_start_ready = false;
    // The sample of the last present after a gap (the end of a load that ends then).
    diag::CounterSample prepared_end;
    bool prepared_end_valid = false;
    uint64_t span_counter = 0;
    // The low-draw presents between loads: the candidate begin's kind (1: after a gap) and tick,
    // the current and previous present's samples, and the previous present's flags.
    uint32_t prepared_start_kind = 0;
    uint64_t prepared_start_tick = 0;
    diag::CounterSample current, previous;
    bool current_valid = false, previous_valid = false;
    bool previous_loading = false, previous_after_gap = false;
};
LoadSpanRecord& load_span_record();

void set_pacing_off_for_loading(bool loading);
bool pacing_off_for_loading();
// The present count when the last loading screen ended (0 before any).
uint32_t loading_end_present();
void note_loading_span(bool loading);
// Each checked present: whether it drew like a loading screen (fewer than 16 draws) and whether
// it came after a gap (the first one, or more than 100 ms after the previous): places the
// candidate begin of the next load, so a load starts at the stall that led into it.
void note_loading_frame(bool loading, bool after_gap);
// At each present: a load whose last loading screen ended more than 1999 ms ago is over; its
// "load" line is logged (and returned; empty when no load ended).
std::string report_finished_load();
// Tests: the millisecond tick the spans and reports read (null: the render clock).
void set_loading_tick_source(uint64_t (*tick_ms)());

struct LoadingTicks {
    bool span_opened_notice;
    uint64_t last_entry_tick;
    uint64_t entries;
    uint64_t last_exit_tick;
    bool state;
};
LoadingTicks loading_ticks();

// The replay's names for the two operations.
inline void set_unpaced(bool on) {
    set_pacing_off_for_loading(on);
}
inline void note_loading(bool loading) {
    note_loading_span(loading);
}

} // namespace zelk::nvn
