#pragma once
// What the upscalers and frame generation ask of the device and do when it comes up and goes:
// Streamline's wrapping loader, XeSS's extensions and features, FSR 3's queues, and the release
// of their GPU objects before the device's own.
#include "gfx/vulkan/device_clients.h"

namespace zelk::gfx::upscale {

DeviceClient upscaler_device_client();

} // namespace zelk::gfx::upscale
