#pragma once
// Ports of the power family: "apm", "apm:am", "apm:p", "apm:sys" and "psm".
#include "ipc/service.h"

#include <string>

namespace zelk::services {
ipc::ServicePtr make_apm_manager(const std::string& port, bool application);
ipc::ServicePtr make_apm_system_manager();
ipc::ServicePtr make_psm();
void register_power();
} // namespace zelk::services
