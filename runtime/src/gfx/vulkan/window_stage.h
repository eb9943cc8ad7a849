#pragma once
// The window layer's part in the device bring-up: whether a window exists, the instance
// extensions it needs and the surface it makes. The play layer installs these (SDL2 here);
// until it does there is no window and only the headless device can be made.
#include <cstdint>
#include <string>
#include <vector>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

struct WindowStage {
    bool (*has_window)() = nullptr;
    std::vector<std::string> (*instance_extensions)() = nullptr;
    // Creates the surface with the given vkGetInstanceProcAddr; false on failure (logged there).
    bool (*create_surface)(VkInstance instance, PFN_vkGetInstanceProcAddr gipa, VkSurfaceKHR* out) = nullptr;
    void (*destroy_surface)(VkInstance instance, VkSurfaceKHR surface) = nullptr;
    // The window's drawable size in pixels; 0 x 0 while minimised or without a window.
    void (*pixel_size)(uint32_t* width, uint32_t* height) = nullptr;
};

void set_window_stage(const WindowStage& stage);
bool has_platform_window();
std::vector<std::string> platform_instance_extensions();
bool create_platform_surface(VkInstance instance, VkSurfaceKHR* out);
void destroy_platform_surface(VkInstance instance, VkSurfaceKHR surface);
void platform_window_pixel_size(uint32_t* width, uint32_t* height);

} // namespace zelk::gfx
