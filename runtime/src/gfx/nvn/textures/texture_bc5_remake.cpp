/*
 * Replaces a transcoded BC5 image by one in another format when its ASTC content can no longer be
 * served as BC5. It picks up to two candidate formats, lets gpu::remake_image_format try them in
 * order, and stops at the first that works or fails outright. On success the new image has no
 * content yet, so the texture is marked dirty and its change announced.
 */
#include "gfx/nvn/textures/texture_bc5_remake.h"

#include "core/log.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_notices.h"

#include <string>

namespace zelk::nvn {

bool tex_remake_from_bc5(Texture* t, gpu::TexGpu* g) {
    if (!t || !g || g->no_image || g->sparse || !g->transcoded || g->format != VK_FORMAT_BC5_UNORM_BLOCK ||
        !t->format_row || !t->format_row->astc)
        return false;
    const uint32_t bc7 = t->format_row->srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
    // The format ASTC is stored as when BC5 is not offered; BC7 when the device refuses that.
    const uint32_t chosen = astc_storage_format(*t, false);
    // A zero marks an empty slot: when the policy already chose BC7, the second try would repeat
    // it and is skipped.
    const uint32_t tries[2] = {chosen, chosen == bc7 ? 0u : bc7};
    for (uint32_t format : tries) {
        if (!format || format == VK_FORMAT_BC5_UNORM_BLOCK) continue;
        std::string why;
        const gpu::RemakeResult r = gpu::remake_image_format(*t, *g, format, &why);
        // Only an unsupported format moves on to the next candidate; a failed creation ends the
        // attempt.
        if (r == gpu::RemakeResult::kUnsupported) continue;
        if (r == gpu::RemakeResult::kFailed) {
            log_message(LOG_WARN, "nvn.tex", "texture %u: cannot remake BC5 image as VkFormat %d (%s)", t->id,
                        int(format), why.c_str());
            return false;
        }
        t->dirty.store(1, std::memory_order_release);
        notify_texture_changed(t); // the pool arrays drop the old image's views
        log_message(LOG_INFO, "nvn.tex",
                    "texture %u: BC5 image remade as VkFormat %d (%ux%u, %u levels, %u layers): content has "
                    "no BC5 cache "
                    "entry",
                    t->id, int(format), g->width, g->height, g->level_count, g->layer_count);
        return true;
    }
    return false;
}

} // namespace zelk::nvn
