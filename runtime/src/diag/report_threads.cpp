// Empty stages: none of the diagnostics threads exists yet.
#include "diag/report_threads.h"

#include "core/log.h"

namespace zelk {

void start_memory_watch() { log_message(LOG_DEBUG, "diag", "memory-limit watch: empty stage"); }
void start_watchdog() { log_message(LOG_DEBUG, "diag", "watchdog: empty stage"); }
void start_fault_watch() { log_message(LOG_DEBUG, "diag", "page-fault watch: empty stage"); }
void start_hitch_log() { log_message(LOG_DEBUG, "diag", "hitch log: empty stage"); }
void start_soak_sampler() { log_message(LOG_DEBUG, "diag", "soak sampler: empty stage"); }
void start_profiler() { log_message(LOG_DEBUG, "diag", "sampling profiler: empty stage"); }
void start_frame_trace() { log_message(LOG_DEBUG, "diag", "frame trace: empty stage"); }
void arm_trace_sites() { log_message(LOG_DEBUG, "diag", "trace sites: empty stage"); }

} // namespace zelk
