// Empty stage: the renderer records its options and draws nothing yet.
#include "gfx/nvn/renderer.h"

#include "core/log.h"

namespace zelk::nvn {

// Returns a heap object that the caller must hand to destroy_renderer; error is left untouched,
// since no failure is reported here.
Renderer* make_renderer(gfx::Device* device, const RendererOptions& options, std::string* error) {
    (void)error;
    auto* r = new Renderer();
    r->device = device;
    r->options = options;
    log_message(LOG_DEBUG, "gfx", "renderer: empty stage (%ux%u headless, %u frames in flight)",
                options.headless_width, options.headless_height, options.frames_in_flight);
    return r;
}

void destroy_renderer(Renderer* renderer) { delete renderer; }

// A null renderer is ignored, with neither a count nor a log line.
void request_screenshot(Renderer* renderer, const char* file_name) {
    if (!renderer) return;
    renderer->screenshots_requested += 1;
    log_message(LOG_DEBUG, "gfx", "screenshot %s: empty stage (nothing is captured)", file_name);
}

} // namespace zelk::nvn
