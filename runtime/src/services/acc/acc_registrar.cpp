/*
 * Registers the two account ports, pairing each name with a factory that uses that port's setup
 * function.
 */
#include "services/acc/acc_registrar.h"

#include "ipc/service_registry.h"
#include "services/acc/account_service.h"

namespace zelk::services {

void register_acc() {
    ipc::register_service("acc:u0", [] { return ipc::make_service("acc:u0", setup_app); });
    ipc::register_service("acc:u1", [] { return ipc::make_service("acc:u1", setup_sys); });
}

} // namespace zelk::services
