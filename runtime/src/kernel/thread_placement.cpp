// The kernel's side of placement: the scheduling policy decides affinity, ideal processor and
// host priority from the console-core model.
#include "kernel/thread_placement.h"

#include "kernel/host_sched_policy.h"
#include "kernel/kthread.h"

namespace zelk::kernel {

void apply_thread_placement(KThread& thread) {
    place_kthread(thread);
}

} // namespace zelk::kernel
