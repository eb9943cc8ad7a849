/*
 * Registers the port "hid" with a factory that builds an IHidServer filled by setup_hid.
 */
#include "services/hid/hid_registrar.h"

#include "ipc/service_registry.h"
#include "services/hid/hid_service.h"

namespace zelk::services {

void register_hid() {
    ipc::register_service("hid", [] { return ipc::make_service("nn::hid::IHidServer", hid::setup_hid); });
}

} // namespace zelk::services
