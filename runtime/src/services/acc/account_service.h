#pragma once
// The account interfaces: one user, the title's (title_info), always present and preselected.
#include "ipc/service.h"

namespace zelk::services {
// "acc:u0": the application's account service; "acc:u1": the system's, with the same answers.
void setup_app(ipc::Service& service);
void setup_sys(ipc::Service& service);
ipc::ServicePtr make_profile();
ipc::ServicePtr make_account_manager();

inline constexpr uint32_t kAccountResultUserNotFound = 0x27C;
inline constexpr size_t kProfileBaseSize = 0x38;
inline constexpr size_t kUserDataSize = 0x80;
} // namespace zelk::services
