#pragma once
// The settings interfaces: "set" (languages and region of the console) and "set:sys" (firmware
// version and the lock-screen flag).
#include "ipc/service.h"

namespace zelk::services {
void setup_set(ipc::Service& service);
void setup_set_sys(ipc::Service& service);
} // namespace zelk::services
