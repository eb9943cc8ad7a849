// Empty stage: without guest threads the calling thread cannot become the guest main thread.
#include "kernel/main_thread.h"

#include "core/log.h"

namespace zelk::kernel {

uint32_t become_main_thread(uint64_t stack_size, const char* name) {
    log_message(LOG_DEBUG, "kernel", "main thread '%s' (stack %llu KiB): empty stage (no guest threads yet)",
                name ? name : "main", static_cast<unsigned long long>(stack_size / 1024));
    return 0;
}

void detach_main_thread() {}

} // namespace zelk::kernel
