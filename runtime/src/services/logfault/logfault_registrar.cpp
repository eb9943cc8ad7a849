#include "services/logfault/logfault_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"

namespace zelk::services {

ipc::ServicePtr make_lm() { return ipc::pending_service("lm", "guest logging"); }
ipc::ServicePtr make_fatal_u() { return ipc::pending_service("fatal:u", "fatal report"); }
ipc::ServicePtr make_fatal_p() { return ipc::pending_service("fatal:p", "fatal report"); }

void register_logfault() {
    ipc::register_service("lm", make_lm);
    ipc::register_service("fatal:u", make_fatal_u);
    ipc::register_service("fatal:p", make_fatal_p);
}

} // namespace zelk::services
