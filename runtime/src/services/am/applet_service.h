#pragma once
// The applet family's interfaces: the application proxy and what it hands out.
#include "ipc/service.h"

namespace zelk::services {

inline constexpr uint32_t kAmResultNoMessages = 0x680;
inline constexpr uint32_t kAmResultNoLaunchParameter = 0x2A2;
inline constexpr uint32_t kLaunchParameterKindPreselectedUser = 2;

ipc::ServicePtr make_application_proxy();
ipc::ServicePtr make_common_state_getter();
ipc::ServicePtr make_self_controller();
ipc::ServicePtr make_window_controller();
ipc::ServicePtr make_library_applet_creator();
ipc::ServicePtr make_application_functions();

} // namespace zelk::services
