/*
 * Adds a log line to guest_array's check: a refused argument returns false every time, but the
 * flag the caller passes in lets only its first refusal reach the log.
 */
#include "gfx/nvn/api/guest_spans.h"

#include "core/log.h"

namespace zelk::nvn {

bool guest_array_arg(std::atomic<bool>& warned, const char* entry, const char* what, const char* outcome,
                     uint64_t address, int64_t count, uint64_t element) {
    if (guest_array(address, count, element)) return true;
    if (!warned.exchange(true, std::memory_order_relaxed))
        log_message(LOG_WARN, "nvn", "%s: the %lld %s at 0x%llx are not guest memory; %s", entry,
                    static_cast<long long>(count), what, static_cast<unsigned long long>(address), outcome);
    return false;
}

} // namespace zelk::nvn
