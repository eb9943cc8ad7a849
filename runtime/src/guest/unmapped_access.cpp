// Empty stage: stray guest accesses reach the crash path unabsorbed.
#include "guest/unmapped_access.h"

#include "core/log.h"

#include <mutex>

namespace zelk {

void setup_unmapped_access() {
    static std::once_flag once;
    std::call_once(once, [] { log_message(LOG_DEBUG, "mem", "unmapped-access handler: empty stage"); });
}

} // namespace zelk
