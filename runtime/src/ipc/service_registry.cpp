// Empty stage: no service port is registered yet.
#include "ipc/service_registry.h"

#include "core/log.h"

#include <mutex>

namespace zelk::ipc {

void register_all_services() {
    static std::once_flag once;
    std::call_once(once, [] { log_message(LOG_DEBUG, "ipc", "service registry: empty stage (no ports)"); });
}

} // namespace zelk::ipc
