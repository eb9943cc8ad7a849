#pragma once
// "sm:", the service manager: the guest asks it for a session on a port by name.
#include "ipc/service.h"

namespace zelk::ipc {

inline constexpr uint32_t kSmEmptyName = 0xC15;
// Guest-provided services are refused with this code, whatever [ipc] stub_result says.
inline constexpr uint32_t kSmRefused = 0xBCBD5;

ServicePtr make_sm();

} // namespace zelk::ipc
