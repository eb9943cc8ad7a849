#pragma once
// The shared-font ports "pl:u" and "pl:s".
#include "ipc/service.h"

#include <string>

namespace zelk::services {
ipc::ServicePtr make_pl(const std::string& port);
void register_pl();
} // namespace zelk::services
