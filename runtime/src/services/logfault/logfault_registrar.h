#pragma once
// Ports of guest logging and fatal reports: "lm", "fatal:u", "fatal:p".
#include "ipc/service.h"

namespace zelk::services {
ipc::ServicePtr make_lm();
ipc::ServicePtr make_fatal_u();
ipc::ServicePtr make_fatal_p();
void register_logfault();
} // namespace zelk::services
