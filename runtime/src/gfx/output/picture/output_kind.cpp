/*
 * Passes the renderer's output choice on to decide_hdr, and the kind, colour space and format it
 * is given to note_swapchain_output.
 */
#include "gfx/output/picture/output_kind.h"

#include "gfx/output/picture/hdr_decision.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/present/vk_renderer.h"

namespace zelk::gfx {

uint8_t choose_output_kind(const Renderer& renderer) {
    return decide_hdr(const_cast<Renderer&>(renderer));
}

void set_output_kind(Renderer& renderer, uint8_t kind, int32_t colour_space, int32_t format) {
    note_swapchain_output(renderer, kind, colour_space, format);
}

} // namespace zelk::gfx
