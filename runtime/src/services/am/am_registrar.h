#pragma once
// Ports of the applet family: "appletOE" and "appletAE".
#include "ipc/service.h"

#include <string>

namespace zelk::services {
// `library_applets` is true for "appletAE".
ipc::ServicePtr make_applet_service(const std::string& port, bool library_applets);
void register_am();
} // namespace zelk::services
