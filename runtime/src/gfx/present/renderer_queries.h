#pragma once
// What the menu pages read of the renderer, without locking (the render thread owns it), and
// whether relative mouse motion comes unaccelerated.
#include <cstdint>

namespace zelk::gfx {

class Renderer;

// 0 fifo, 1 fifo_relaxed, 2 mailbox, 3 immediate.
uint8_t renderer_present_mode(const Renderer& renderer);
// A headless renderer accepts any mode; otherwise the surface must list it (other indexes: FIFO).
bool present_mode_supported(const Renderer& renderer, int index);
bool renderer_hdr_output(const Renderer& renderer);
void swapchain_extent(const Renderer& renderer, uint32_t* width, uint32_t* height);
uint32_t swapchain_image_count(const Renderer& renderer);
uint32_t frames_in_flight(const Renderer& renderer);
// The value of the system-scaling hint for relative motion: unaccelerated when unset or "0".
bool relative_mouse_unaccelerated(const char* hint_value);
bool relative_mouse_unaccelerated();

} // namespace zelk::gfx
