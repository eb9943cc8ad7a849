// The window layer's hooks for the device bring-up; empty until the play layer installs them.
#include "gfx/vulkan/window_stage.h"

#include <mutex>

namespace zelk::gfx {

namespace {
std::mutex stage_mutex;
WindowStage stage;

// Returns a copy made under the lock, so the hooks below run after the mutex is released: a hook
// that calls set_window_stage itself does not deadlock.
WindowStage current() {
    std::lock_guard<std::mutex> lock(stage_mutex);
    return stage;
}
} // namespace

void set_window_stage(const WindowStage& s) {
    std::lock_guard<std::mutex> lock(stage_mutex);
    stage = s;
}

bool has_platform_window() {
    WindowStage s = current();
    return s.has_window && s.has_window();
}

std::vector<std::string> platform_instance_extensions() {
    WindowStage s = current();
    return s.instance_extensions ? s.instance_extensions() : std::vector<std::string>{};
}

// Clears *out before the hook runs, so with no create_surface hook installed the caller gets false
// and a null surface.
bool create_platform_surface(VkInstance instance, VkSurfaceKHR* out) {
    WindowStage s = current();
    *out = VK_NULL_HANDLE;
    return s.create_surface && s.create_surface(instance, vk_entry_points.vkGetInstanceProcAddr, out);
}

void destroy_platform_surface(VkInstance instance, VkSurfaceKHR surface) {
    WindowStage s = current();
    if (s.destroy_surface) s.destroy_surface(instance, surface);
}

// Both sizes are zeroed first, so 0 x 0 is the answer when no hook is installed or when the hook
// leaves them untouched.
void platform_window_pixel_size(uint32_t* width, uint32_t* height) {
    WindowStage s = current();
    *width = 0;
    *height = 0;
    if (s.pixel_size) s.pixel_size(width, height);
}

} // namespace zelk::gfx
