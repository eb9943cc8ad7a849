#pragma once
// The console's hid service: nn::hid::IHidServer with its command table, the applet resource
// that starts the update thread and hands out the shared memory, and the vibration list.
#include "ipc/service.h"

namespace zelk::hid {

inline constexpr uint32_t kResultUnknownNpad = 0xF6CA;
inline constexpr uint32_t kResultBadVibrationDevice = 0xF8CA;
inline constexpr uint32_t kResultNoSharedMemory = 0xD001;
inline constexpr uint32_t kResultHandleTableFull = 0xD201;

// Adds every command of nn::hid::IHidServer.
void setup_hid(ipc::Service& service);

// nn::hid::IAppletResource: counts itself in the hid state and the "hid.applet_resources" gauge.
class AppletResource final : public ipc::Service {
  public:
    AppletResource();
    ~AppletResource() override;
};

ipc::ServicePtr make_vibration_list();

} // namespace zelk::hid
