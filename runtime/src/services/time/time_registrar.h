#pragma once
// Ports of the time family: "time:u", "time:a", "time:s", "time:r", each an IStaticService
// made with its own permission value.
#include "ipc/service.h"

#include <cstdint>
#include <string>

namespace zelk::services {
ipc::ServicePtr make_static(const std::string& port, uint32_t value);
void register_time();
} // namespace zelk::services
