// The layout transitions of a texture's image and the pass end before a copy of it.
#include "gfx/nvn/textures/texture_barriers.h"

#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_notices.h"
#include "gfx/nvn/textures/texture_share.h"

namespace zelk::nvn {
namespace {

TransferPassEndFn g_transfer_pass_end = nullptr;

} // namespace

void set_image_layout(ReplayState& rs, VkCommandBuffer cmd, gpu::TexGpu& g, uint32_t new_layout) {
    if (!g.image.image || g.current_layout == new_layout) return;
    // A 3D image has a single array layer in Vulkan whatever its depth, so layer_count is not used
    // for it.
    transition_image(rs, cmd, g.image.image, g.current_layout, new_layout, g.aspect, 0, g.level_count, 0,
                     g.image_type == VK_IMAGE_TYPE_3D ? VK_REMAINING_ARRAY_LAYERS : g.layer_count);
    // This value is the old layout of the next barrier, so it has to change together with each
    // transition recorded here.
    g.current_layout = new_layout;
}

void transition_texture(Texture* texture, Frame& frame, uint32_t new_layout) {
    gpu::TexGpu* g = texture ? ensure_texture_gpu(texture) : nullptr;
    // set_image_layout makes the same test, but it returns nothing; testing here keeps the notice
    // below from going out when no transition was recorded.
    if (!g || !g->image.image || g->current_layout == new_layout) return;
    set_image_layout(*frame.replay, frame.cmd, *g, new_layout);
    notify_texture_layout(texture, new_layout);
}

void set_transfer_pass_end(TransferPassEndFn fn) {
    g_transfer_pass_end = fn;
}

// Does nothing while no function is set.
void end_pass_for_texture_copy(ReplayState& rs, const char* site, uint32_t line) {
    if (g_transfer_pass_end) g_transfer_pass_end(rs, site, line);
}

} // namespace zelk::nvn
