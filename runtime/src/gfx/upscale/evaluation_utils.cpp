// The small pieces of an evaluation: the region each input is read from and the start values of
// a network's cache.
#include "gfx/upscale/dlss_evaluate.h"

#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"

#include <algorithm>

namespace zelk::gfx::upscale {

namespace {
// One dimension of a level as the game described the texture (render scale aside).
int32_t described_level_size(uint32_t size, int32_t level) {
    if (level >= 32) return 1;
    return int32_t(std::max(1u, size >> level));
}
} // namespace

void upscaler_input_region(Region& r, const nvn::Texture* t, const nvn::TextureViewDesc& v, bool has_view,
                           int32_t x, int32_t y, int32_t width, int32_t height) {
    r = Region{};
    if (has_view) {
        if (v.has_levels) r.level = std::max(0, v.base_level);
        if (v.has_layers) r.layer = std::max(0, v.min_layer);
    }
    const int32_t W = described_level_size(uint32_t(std::max(0, t->desc.width)), r.level);
    const int32_t H = described_level_size(uint32_t(std::max(0, t->desc.height)), r.level);
    r.x = std::clamp(x, 0, W);
    r.y = std::clamp(y, 0, H);
    r.width = std::min(W - r.x, width);
    r.height = std::min(H - r.y, height);
    const nvn::gpu::TexGpu* g = t->gpu;
    if (g && g->image.image) {
        r.scale = g->render_scale;
        r.image_width = described_level_size(g->width, r.level);
        r.image_height = described_level_size(g->height, r.level);
    } else {
        r.image_width = W;
        r.image_height = H;
    }
}

void reset_upscaler_cache(UpscalerCache& c) {
    c = UpscalerCache{};
}

} // namespace zelk::gfx::upscale
