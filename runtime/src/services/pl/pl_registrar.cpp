/*
 * Registers two ports that run the same setup_pl, so both offer the same commands and the same
 * shared font memory.
 */
#include "services/pl/pl_registrar.h"

#include "ipc/service_registry.h"
#include "services/pl/shared_font.h"

namespace zelk::services {

ipc::ServicePtr make_pl(const std::string& port) {
    return ipc::make_service(port, setup_pl);
}

void register_pl() {
    ipc::register_service("pl:u", [] { return make_pl("pl:u"); });
    ipc::register_service("pl:s", [] { return make_pl("pl:s"); });
}

} // namespace zelk::services
