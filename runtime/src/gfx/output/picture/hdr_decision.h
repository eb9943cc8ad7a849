#pragma once
// The HDR decision when the renderer is made (SDR, HDR10 or scRGB; HDR scene or not; the game's
// own PQ picture), from the [hdr] settings, the surface's formats and the display's report.
#include <cstdint>
#include <vector>

#include "gfx/vulkan/vk_api.h"
#include "platform/display_hdr.h"

namespace zelk::gfx {

struct Device;
using DisplayHdrInfo = platform::DisplayHdrFacts;

struct HdrOffer {
    bool hdr10 = false, scrgb = false;
};
HdrOffer hdr_offer(const std::vector<VkSurfaceFormatKHR>& formats);

// The game window's native handle (null: no window known; the primary monitor is asked).
void* native_window_handle();
DisplayHdrInfo query_display_hdr(void* window);

// The wanted output kind for the device's surface (none: headless), with a new output state
// published. `formats` stands in for the surface's list when a test gives one.
uint8_t decide_hdr(const Device* device, const std::vector<VkSurfaceFormatKHR>* formats = nullptr,
                   const DisplayHdrInfo* display = nullptr);

} // namespace zelk::gfx
