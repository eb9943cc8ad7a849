// Loading spans: entering opens one (or counts another phase of the open one), leaving takes
// the end sample; the load statistics close the span when they report it.
#include "gfx/nvn/submit/loading_state.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/submit/render_jobs.h"

#include <atomic>

namespace zelk::nvn {
namespace {

std::atomic<bool> g_unpaced{false};
std::atomic<uint32_t> g_loading_end_present{0};
std::atomic<bool> g_span_opened{false};
std::atomic<uint64_t> g_last_entry_tick{0};
std::atomic<uint64_t> g_entries{0};
std::atomic<uint64_t> g_last_exit_tick{0};
std::atomic<bool> g_state{false};

std::atomic<uint64_t (*)()> g_tick_source{nullptr};
// An installed source replaces the render clock for every tick here, so differences between ticks
// are only meaningful while the source stays the same.
uint64_t tick_ms() {
    if (auto source = g_tick_source.load(std::memory_order_acquire)) return source();
    return now_ns() / 1000000ull;
}

} // namespace

LoadSpanRecord& load_span_record() {
    static LoadSpanRecord r;
    return r;
}

// The exchange returns the old flag, so the present count is stored only on the change from
// loading to not loading. Repeated calls with false leave the recorded count alone.
void set_pacing_off_for_loading(bool loading) {
    if (g_unpaced.exchange(loading, std::memory_order_acq_rel) && !loading)
        g_loading_end_present.store(present_count(), std::memory_order_release);
}
uint32_t loading_end_present() {
    return g_loading_end_present.load(std::memory_order_acquire);
}
bool pacing_off_for_loading() {
    return g_unpaced.load(std::memory_order_acquire);
}

// The span record is kept only while the load log is on; the ticks, the entry count and the state
// below are updated either way.
void note_loading_span(bool loading) {
    if (diag::load_log_enabled()) {
        LoadSpanRecord& r = load_span_record();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (loading) {
            if (!r.open) {
                r.stats = LoadSpanStats{};
                r.open = true;
                r.stats.span_number = ++r.span_counter;
                // A start prepared by note_loading_frame puts the beginning at the stall before
                // the loading screen; without one the span starts now.
                if (r.prepared_start_ready)
                    r.stats.start = r.prepared_start;
                else
                    diag::sample_counters(&r.stats.start);
                r.prepared_start_ready = false;
                // An end sample older than this start belongs to an earlier load and would give a
                // negative duration.
                r.prepared_end_valid =
                    r.prepared_end_valid && r.prepared_end.time_ns >= r.stats.start.time_ns;
                g_span_opened.store(true, std::memory_order_release);
            }
            // Entering again before the span is reported withdraws the end already noted. Enter,
            // leave, then enter one second later is one span with 2 phases.
            r.stats.phases += 1;
            r.stats.end_tick = 0;
            r.end_pending.store(false, std::memory_order_relaxed);
        } else if (r.open) {
            // If the last checked present still looked like loading, the sample taken after the
            // latest gap is the better end than the present moment.
            if (r.previous_loading && r.prepared_end_valid)
                r.stats.end = r.prepared_end;
            else
                diag::sample_counters(&r.stats.end);
            r.stats.end_tick = tick_ms();
            r.end_pending.store(true, std::memory_order_release);
        }
    }
    const uint64_t now = tick_ms();
    if (loading) {
        g_last_entry_tick.store(now, std::memory_order_relaxed);
        g_entries.fetch_add(1, std::memory_order_relaxed);
    } else {
        g_last_exit_tick.store(now, std::memory_order_relaxed);
    }
    g_state.store(loading, std::memory_order_release);
}

void note_loading_frame(bool loading, bool after_gap) {
    if (!diag::load_log_enabled()) return;
    LoadSpanRecord& r = load_span_record();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.open) {
        if (after_gap) {
            diag::sample_counters(&r.prepared_end);
            r.prepared_end_valid = true;
        }
    } else {
        const uint64_t now = tick_ms();
        auto place = [&](const diag::CounterSample& sample, uint32_t kind) {
            r.prepared_start = sample;
            r.prepared_start_kind = kind;
            r.prepared_start_tick = now;
            r.prepared_start_ready = true;
        };
        // A present that does not look like loading cancels the candidate start.
        if (!loading) {
            r.prepared_start_ready = false;
        } else if (!r.previous_loading) {
            // Here current is still the last present's sample and previous the one before it. If
            // the last present came after a gap, the stall began at previous; otherwise the load
            // starts at current.
            if (r.previous_valid && r.previous_after_gap)
                place(r.previous, 1);
            else if (r.current_valid)
                place(r.current, after_gap ? 1 : 0);
        } else if (after_gap && r.current_valid &&
                   !(r.prepared_start_ready && r.prepared_start_kind == 1 &&
                     now - r.prepared_start_tick <= 1500)) {
            // During a run of loading presents a new gap moves the start, unless a gap candidate
            // is at most 1500 ms old. One placed at 1000 ms survives a gap at 2200 ms and is
            // replaced at 2600 ms.
            place(r.current, 1);
        }
        // Shifted only after the choice above, which needs the samples of the earlier presents.
        r.previous = r.current;
        r.previous_valid = r.current_valid;
        diag::sample_counters(&r.current);
        r.current_valid = true;
        if (after_gap) {
            r.prepared_end = r.current;
            r.prepared_end_valid = true;
        }
    }
    r.previous_loading = loading;
    r.previous_after_gap = after_gap;
}

std::string report_finished_load() {
    if (!diag::load_log_enabled()) return {};
    LoadSpanRecord& r = load_span_record();
    // Cheap test without the mutex. It is only a hint, so the conditions are checked again under
    // the lock, where a new loading phase may have reset end_tick.
    if (!r.end_pending.load(std::memory_order_acquire)) return {};
    std::string line;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // A load that ended at tick 10000 is reported from tick 12000 on, leaving time for another
        // phase to join it.
        if (!r.open || r.stats.end_tick == 0 || tick_ms() - r.stats.end_tick <= 1999) return {};
        line = diag::describe_load(r.stats.span_number, uint32_t(r.stats.phases), r.stats.start, r.stats.end);
        r.open = false;
        r.end_pending.store(false, std::memory_order_relaxed);
        r.prepared_start_ready = false;
        // Keeps samples from before the finished load from becoming the start of the next one.
        r.current_valid = r.previous_valid = false;
    }
    log_text(LOG_INFO, "load", "load description", line.c_str());
    return line;
}

void set_loading_tick_source(uint64_t (*source)()) {
    g_tick_source.store(source, std::memory_order_release);
}

// The fields are loaded one by one, so a concurrent note_loading_span can leave them from
// different moments.
LoadingTicks loading_ticks() {
    return {g_span_opened.load(std::memory_order_acquire), g_last_entry_tick.load(std::memory_order_relaxed),
            g_entries.load(std::memory_order_relaxed), g_last_exit_tick.load(std::memory_order_relaxed),
            g_state.load(std::memory_order_acquire)};
}

} // namespace zelk::nvn
