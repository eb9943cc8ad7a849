// The start-up's entries to the diagnostics threads.
#include "diag/report_threads.h"

#include "core/config.h"
#include "diag/fault_watch.h"
#include "diag/frame_trace.h"
#include "diag/hitch_log.h"
#include "diag/memory_watch.h"
#include "diag/soak_sampler.h"
#include "diag/trace_sites.h"
#include "diag/watchdog.h"
#include "guest/write_watch.h"

namespace zelk {

void start_memory_watch() {
    start_memory_limit_watch(MemoryLimitOptions{});
}

// Passing an argument selects the overload that takes options, so this does not call itself.
void start_watchdog() {
    WatchdogOptions options;
    options.poll_ms = 250;
    start_watchdog(options);
}

void start_fault_watch() {
    // The observer goes in before the watch starts, and only when ww_stats is on; it defaults to
    // off.
    if (get_bool("diag", "ww_stats", false)) mem::ww::set_write_fault_observer(diag::note_write_fault);
    // The diag:: qualifier matters: without it the function would call itself.
    diag::start_fault_watch();
}
void start_hitch_log() {
    diag::start_hitch_log();
}
void start_soak_sampler() {
    diag::start_soak_sampler();
}
void start_frame_trace() {
    diag::start_frame_trace();
}
void arm_trace_sites() {
    diag::arm_trace_sites();
}

} // namespace zelk
