#include "services/hid/hid_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"

namespace zelk::services {

// make_service "nn::hid::IHidServer" with setup_hid once the hid commands land.
void register_hid() {
    ipc::register_service("hid", [] { return ipc::pending_service("nn::hid::IHidServer", "hid"); });
}

} // namespace zelk::services
