// SDL2 makes the surface on the window's own window-system connection (x11 under Xvfb). SDL loads
// the same Vulkan loader library the device uses, so its surface belongs to the device's instance.
#include "play/window_surface.h"

#include "core/log.h"
#include "gfx/vulkan/window_stage.h"
#include "play/platform_layer.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

namespace zelk::play {
namespace {

bool has_window() {
    return game_window() != nullptr;
}

// Asks SDL twice: first with no array for the count, then for the names. An empty list stands for
// no window or a failed query. The names are copied into strings, so the caller does not depend on
// SDL's memory.
std::vector<std::string> instance_extensions() {
    SDL_Window* w = game_window();
    unsigned n = 0;
    if (!w || !SDL_Vulkan_GetInstanceExtensions(w, &n, nullptr)) return {};
    std::vector<const char*> names(n);
    if (!SDL_Vulkan_GetInstanceExtensions(w, &n, names.data())) return {};
    return std::vector<std::string>(names.begin(), names.begin() + n);
}

// The instance must have been created with the extensions listed above, or SDL cannot make the
// surface. Without a window, out is left untouched.
bool create_surface(VkInstance instance, PFN_vkGetInstanceProcAddr, VkSurfaceKHR* out) {
    SDL_Window* w = game_window();
    if (!w) return false;
    if (!SDL_Vulkan_CreateSurface(w, instance, out)) {
        log_message(LOG_ERROR, "platform", "SDL_Vulkan_CreateSurface failed: %s", SDL_GetError());
        *out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

void destroy_surface(VkInstance instance, VkSurfaceKHR surface) {
    if (!instance || !surface) return;
    // The surface is an ordinary Vulkan handle, so Vulkan destroys it and not SDL. This must
    // happen before the instance goes.
    if (gfx::vk_entry_points.vkDestroySurfaceKHR)
        gfx::vk_entry_points.vkDestroySurfaceKHR(instance, surface, nullptr);
}

void pixel_size(uint32_t* width, uint32_t* height) {
    int w = 0, h = 0;
    window_pixel_size(&w, &h);
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
}

} // namespace

// Each callback asks for the game window when called, so the stage can be installed before the
// window exists.
void install_window_stage() {
    gfx::WindowStage stage;
    stage.has_window = has_window;
    stage.instance_extensions = instance_extensions;
    stage.create_surface = create_surface;
    stage.destroy_surface = destroy_surface;
    stage.pixel_size = pixel_size;
    gfx::set_window_stage(stage);
}

} // namespace zelk::play
