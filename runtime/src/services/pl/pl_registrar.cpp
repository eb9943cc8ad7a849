#include "services/pl/pl_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"

namespace zelk::services {

ipc::ServicePtr make_pl(const std::string& port) { return ipc::pending_service(port.c_str(), "shared font"); }

void register_pl() {
    ipc::register_service("pl:u", [] { return make_pl("pl:u"); });
    ipc::register_service("pl:s", [] { return make_pl("pl:s"); });
}

} // namespace zelk::services
