/*
 * Settles the HDR output kind from the device, then keeps the renderer's record of what its
 * targets were made with, publishing real changes only.
 */
#include "gfx/present/output_kind.h"

#include "gfx/output/picture/hdr_decision.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/present/vk_renderer.h"

namespace zelk::gfx {

uint8_t choose_output_kind(const Renderer& renderer) {
    return decide_hdr(renderer.device);
}

void set_output_kind(Renderer& r, uint8_t kind, int32_t colour_space, int32_t format) {
    // While output_changes is still 0 nothing has been recorded, so even matching values go
    // through and get published.
    if (r.output_in_use == kind && r.colour_space == colour_space && r.swapchain_format == format &&
        r.output_changes)
        return;
    r.output_in_use = kind;
    r.colour_space = colour_space;
    r.swapchain_format = format;
    r.output_changes += 1;
    publish_output_kind(kind);
}

} // namespace zelk::gfx
