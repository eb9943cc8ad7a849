/*
 * Registers a factory under each port name; the set-up function handed to make_service fills in
 * that port's commands.
 */
#include "services/set/settings_registrar.h"

#include "ipc/service_registry.h"
#include "services/set/settings_service.h"

namespace zelk::services {

void register_settings() {
    ipc::register_service("set", [] { return ipc::make_service("set", setup_set); });
    ipc::register_service("set:sys", [] { return ipc::make_service("set:sys", setup_set_sys); });
}

} // namespace zelk::services
