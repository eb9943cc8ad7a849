// Empty stage: no crash handler is installed; a crash ends the process the system's way.
#include "diag/crash_handler.h"

#include "core/log.h"

namespace zelk {

void install_crash_handler(const CrashHandlerOptions& options) {
    (void)options;
    log_message(LOG_DEBUG, "diag", "crash handler: empty stage");
}

} // namespace zelk
