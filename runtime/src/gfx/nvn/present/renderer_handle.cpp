/*
 * Makes and tears down a small heap-allocated wrapper around the graphics renderer, and passes
 * screenshot requests on to it. Creation counts as successful only if the inner renderer exists
 * afterwards, so a non-null handle comes with a usable vk until destroy_renderer takes it down.
 * The wrapper borrows the device and does not free it.
 */
#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/output/present_output.h"

#include "core/log.h"

namespace zelk::nvn {

Renderer* make_renderer(gfx::Device* device, const RendererOptions& options, std::string* error) {
    auto* r = new Renderer();
    r->device = device;
    r->options = options;
    gfx::RendererConfig config;
    config.present_mode = options.present_mode;
    config.frames_in_flight = options.frames_in_flight;
    config.offscreen_width = options.headless_width;
    config.offscreen_height = options.headless_height;
    gfx::create_renderer(r->vk, device, config, error);
    if (!r->vk) {
        delete r;
        return nullptr;
    }
    return r;
}

void destroy_renderer(Renderer* renderer) {
    if (!renderer) return;
    gfx::output::release_present_output(); // the output pass goes before the device it was made on
    gfx::destroy_renderer(renderer->vk);
    delete renderer;
}

void request_screenshot(Renderer* renderer, const char* file_name) {
    if (!renderer || !renderer->vk) return;
    renderer->screenshots_requested += 1;
    gfx::request_screenshot(*renderer->vk, file_name ? file_name : "");
}

} // namespace zelk::nvn
