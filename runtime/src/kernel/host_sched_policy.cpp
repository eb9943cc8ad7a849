// Empty stage: no CPU limit, no placement, no busy-mutex replacement yet.
#include "kernel/host_sched_policy.h"

#include "core/log.h"

namespace zelk::kernel {

void apply_cpu_limit() { log_message(LOG_DEBUG, "sched", "[sched] cpu_limit: empty stage (no limit applied)"); }

void log_spin_yield() { log_message(LOG_DEBUG, "sched", "[sched] spin_yield: empty stage"); }

void install_sched_hooks() { log_message(LOG_DEBUG, "sched", "scheduling hooks: empty stage"); }

} // namespace zelk::kernel
