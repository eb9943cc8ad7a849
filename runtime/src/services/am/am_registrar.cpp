/*
 * Registers both applet ports; the flag each factory passes picks the name of command 0.
 */
#include "services/am/am_registrar.h"

#include "ipc/service_registry.h"

namespace zelk::services {

void register_am() {
    ipc::register_service("appletOE", [] { return make_applet_service("appletOE", false); });
    ipc::register_service("appletAE", [] { return make_applet_service("appletAE", true); });
}

} // namespace zelk::services
