#include "services/power/power_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"

namespace zelk::services {

ipc::ServicePtr make_apm_manager(const std::string& port, bool) { return ipc::pending_service(port.c_str(), "power"); }
ipc::ServicePtr make_apm_system_manager() { return ipc::pending_service("apm:sys", "power"); }
ipc::ServicePtr make_psm() { return ipc::pending_service("psm", "power"); }

void register_power() {
    ipc::register_service("apm", [] { return make_apm_manager("apm", true); });
    ipc::register_service("apm:am", [] { return make_apm_manager("apm:am", true); });
    ipc::register_service("apm:p", [] { return make_apm_manager("apm:p", false); });
    ipc::register_service("apm:sys", make_apm_system_manager);
    ipc::register_service("psm", make_psm);
}

} // namespace zelk::services
