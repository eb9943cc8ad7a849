#include "gfx/nvn/textures/texture_rescale.h"

#include "core/log.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_share.h"

namespace zelk::nvn::be {

bool tex_rescale(Texture* texture, Frame&, float scale, const char* reason) {
    if (!texture || !texture->gpu) return false;
    gpu::TexGpu* old = texture->gpu;
    if (old->refs > 1) return false; // a shared image keeps its scale
    texture->gpu = nullptr;
    gpu::destroy_texture_gpu(old);
    gpu::TexGpu* g = gpu::create_image(*texture, scale);
    log_message(LOG_INFO, "nvn.tex", "texture %u remade at render scale %.2f: %s", texture->id, double(scale), reason);
    return g && !g->no_image;
}

} // namespace zelk::nvn::be
