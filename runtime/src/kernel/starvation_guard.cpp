// Empty stage: the guard thread is not started.
#include "kernel/starvation_guard.h"

#include "core/log.h"

namespace zelk::kernel {

void start_starvation_guard() { log_message(LOG_DEBUG, "sched", "starvation guard: empty stage"); }

void stop_starvation_guard() {}

} // namespace zelk::kernel
