#pragma once
// Command bodies of the account family.
#include "ipc/service.h"

namespace zelk::services {

// "GetLastOpenedUser": the title's user id as two u64.
uint32_t get_last_opened_user(ipc::Request& request, ipc::Response& response);

} // namespace zelk::services
