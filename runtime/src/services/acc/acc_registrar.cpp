#include "services/acc/acc_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"

namespace zelk::services {

// make_service "acc:u0" with setup_app and "acc:u1" with setup_sys once the account commands
// land; stubs until then.
void register_acc() {
    ipc::register_service("acc:u0", [] { return ipc::pending_service("acc:u0", "account"); });
    ipc::register_service("acc:u1", [] { return ipc::pending_service("acc:u1", "account"); });
}

} // namespace zelk::services
