// Empty stage: no back end runs yet; its counters read 0.
#include "gfx/nvn/nvn_back_end.h"

#include "core/log.h"

namespace zelk::nvn {

bool install_nvn_back_end(const BackEndOptions& options) {
    (void)options;
    log_message(LOG_DEBUG, "nvn", "NVN back end: empty stage (nothing is replayed)");
    return true;
}

bool nvn_back_end_running() { return false; }

BackendCounters nvn_backend_stats() { return BackendCounters{}; }

std::string unsupported_operations_list() { return {}; }

void tear_down() { log_message(LOG_DEBUG, "nvn", "NVN back end tear-down: empty stage"); }

} // namespace zelk::nvn
