// The start-up's entries to the diagnostics threads; the ones not built yet are empty stages.
#include "diag/report_threads.h"

#include "core/log.h"
#include "diag/hitch_log.h"
#include "diag/memory_watch.h"
#include "diag/soak_sampler.h"
#include "diag/watchdog.h"

namespace zelk {

void start_memory_watch() { start_memory_limit_watch(MemoryLimitOptions{}); }

void start_watchdog() {
    WatchdogOptions options;
    options.poll_ms = 250;
    start_watchdog(options);
}

void start_fault_watch() { log_message(LOG_DEBUG, "diag", "page-fault watch: empty stage"); }
void start_hitch_log() { diag::start_hitch_log(); }
void start_soak_sampler() { diag::start_soak_sampler(); }
void start_frame_trace() { log_message(LOG_DEBUG, "diag", "frame trace: empty stage"); }
void arm_trace_sites() { log_message(LOG_DEBUG, "diag", "trace sites: empty stage"); }

} // namespace zelk
