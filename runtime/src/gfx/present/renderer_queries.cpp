/*
 * Answers questions about the renderer by reading its fields directly, changing nothing and
 * falling back to offscreen sizes where no swapchain extent is set. A separate pair of functions
 * judges mouse scaling from one environment variable.
 */
#include "gfx/present/renderer_queries.h"

#include <cstdlib>
#include <cstring>

#include "gfx/present/vk_renderer.h"
#include "platform/process.h"

namespace zelk::gfx {

uint8_t renderer_present_mode(const Renderer& r) {
    return present_mode_in_use(r);
}

bool present_mode_supported(const Renderer& r, int index) {
    if (r.headless) return true;
    // The range test comes before the narrowing cast: 258 would otherwise become 2 and ask about
    // mailbox.
    return present_mode_available(r, index >= 0 && index <= 3 ? uint8_t(index) : 0);
}

bool renderer_hdr_output(const Renderer& r) {
    return r.output_in_use != kOutputSdr8;
}

void swapchain_extent(const Renderer& r, uint32_t* width, uint32_t* height) {
    // Each dimension falls back by itself, and a null pointer skips that output.
    if (width) *width = r.extent_w ? r.extent_w : r.offscreen_w;
    if (height) *height = r.extent_h ? r.extent_h : r.offscreen_h;
}

uint32_t swapchain_image_count(const Renderer& r) {
    return uint32_t(r.images.size());
}
uint32_t frames_in_flight(const Renderer& r) {
    return uint32_t(r.slots.size());
}

bool relative_mouse_unaccelerated(const char* value) {
    return !value || std::strcmp(value, "0") == 0;
}

// SDL reads its hints from the environment too; the menus show what the process was given.
bool relative_mouse_unaccelerated() {
    const std::optional<std::string> v = platform::get_env("SDL_MOUSE_RELATIVE_SYSTEM_SCALE");
    return relative_mouse_unaccelerated(v ? v->c_str() : nullptr);
}

} // namespace zelk::gfx
