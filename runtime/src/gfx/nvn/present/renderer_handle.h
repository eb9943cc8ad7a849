#pragma once
// The start-up's handle on the graphics renderer (gfx/present/vk_renderer): the options it is made
// with and the screenshot requests of the start-up's automation.
#include <cstdint>
#include <memory>
#include <string>

#include "gfx/present/vk_renderer.h"

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

struct RendererOptions {
    uint8_t present_mode = 0;
    uint32_t frames_in_flight = 3;
    uint32_t headless_width = 1280;
    uint32_t headless_height = 720;
};

class Renderer {
  public:
    gfx::Device* device = nullptr;
    RendererOptions options;
    uint64_t screenshots_requested = 0;
    gfx::RendererOwner vk;
};

// Null with the reason in *error when the frame slots or the swapchain cannot be made.
Renderer* make_renderer(gfx::Device* device, const RendererOptions& options, std::string* error);
void destroy_renderer(Renderer* renderer);
void request_screenshot(Renderer* renderer, const char* file_name);

} // namespace zelk::nvn
