#include "services/set/settings_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"

namespace zelk::services {

// "set" and "set:sys" become make_service with setup_set and setup_set_sys when the settings
// commands land; until then they are stubs.
void register_settings() {
    ipc::register_service("set", [] { return ipc::pending_service("set", "settings"); });
    ipc::register_service("set:sys", [] { return ipc::pending_service("set:sys", "settings"); });
}

} // namespace zelk::services
