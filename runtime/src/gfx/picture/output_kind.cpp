/*
 * Picks the output format from the configuration and records the one in use, both on the renderer
 * and in the shared output state.
 */
#include "gfx/picture/output_kind.h"

#include <string>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/output_state.h"
#include "gfx/vk_renderer.h"

namespace zelk::gfx {

uint8_t choose_output_kind(const Renderer& renderer) {
    (void)renderer;
    std::string mode = get_string("hdr", "mode", "off");
    // Anything but exactly "on" means SDR; with HDR on, an unknown format falls back to HDR10.
    if (mode != "on") return kOutputSdr8;
    std::string format = get_string("hdr", "format", "hdr10");
    return format == "scrgb" ? kOutputScrgb : kOutputHdr10;
}

void set_output_kind(Renderer& renderer, uint8_t kind, int32_t colour_space, int32_t format) {
    if (renderer.output_in_use != kind) renderer.output_changes += 1;
    renderer.output_in_use = kind;
    renderer.colour_space = colour_space;
    renderer.swapchain_format = format;
    // Read, changed and published back so that the other fields survive. scRGB is published as 0,
    // just like SDR.
    nvn::be::OutputState state = nvn::be::get_output_state();
    state.kind = kind == kOutputHdr10 ? nvn::be::kOutputHdr10 : 0;
    nvn::be::publish_output_state(state);
}

} // namespace zelk::gfx
