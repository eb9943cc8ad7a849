/*
 * Runs after a game picture has been drawn into the frame's image and prepares frame generation
 * for that frame. With a device present and generation on, it describes the presented texture, the
 * window's textures and the crop, and hands this over with a callback that can redraw another
 * source the way the picture was drawn. It then works out the rectangle the picture covers and
 * runs the per-present step. The hand-off comes first, and both record into the frame's command
 * buffer.
 */
#include "gfx/nvn/present/present_frame_gen.h"

#include "gfx/nvn/api/nvn_window.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/present/present_blit.h"
#include "gfx/upscale/frame_gen_present.h"
#include "gfx/upscale/frame_gen_status.h"
#include "gfx/upscale/hudless_handoff.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_device.h"

namespace zelk::nvn {

namespace {

constexpr VkPipelineStageFlags2 kShaders =
    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

// The picture's own draw into another image: the output pass when the frame uses it, else the
// plain blit. `source` is shader-read-only, `target` a colour attachment, before and after.
bool draw_like_the_picture(gfx::Renderer& r, const gfx::output::PresentPicture& picture, VkCommandBuffer cmd,
                           const gfx::upscale::Img& source, uint32_t width, uint32_t height,
                           const gfx::upscale::Img& target) {
    // The presented region keeps the crop's origin; a capture drawn into the window texture starts at 0.
    const bool cropped = picture.region.width > 0 && picture.region.height > 0 &&
                         uint32_t(picture.region.width) == width && uint32_t(picture.region.height) == height;
    // The crop's origin applies only when the requested size equals the region's. For a 1280x720
    // region at (0, 360), a 1280x720 request reads from (0, 360), while a 1920x1080 request reads
    // from (0, 0).
    const int32_t x = cropped ? picture.region.x : 0, y = cropped ? picture.region.y : 0;
    gfx::output::PresentPicture p{
        source.image.image, source.image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kShaders,
        source.width,       source.height,     {x, y, int32_t(width), int32_t(height)},  picture.keep_aspect,
        picture.flip};
    gfx::FrameInfo into;
    into.cmd = cmd;
    into.image = target.image.image;
    into.view = target.image.view;
    into.format = int32_t(target.format);
    into.width = target.width;
    into.height = target.height;
    // A negative result means the output pass did not draw, so the blit below takes over with the
    // same source, crop, flip and aspect choice.
    if (gfx::output::draw_present_output(r, into, p) >= 0) return true;
    gfx::PresentSource src;
    src.image = source.image.image;
    src.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    src.stage = kShaders;
    src.width = source.width;
    src.height = source.height;
    src.crop = {x, y, width, height};
    src.flip_y = picture.flip;
    src.keep_aspect = picture.keep_aspect;
    gfx::record_present_blit(cmd, src, target.image.image, target.width, target.height);
    return true;
}

} // namespace

void present_frame_gen(gfx::Renderer& r, const gfx::FrameInfo& frame, const Window& w, Texture* texture,
                       const gpu::TexGpu& g, const gfx::output::PresentPicture& picture, bool again) {
    const VkExtent2D extent{frame.width, frame.height};
    const bool cropped = picture.region.width > 0 && picture.region.height > 0;
    if (r.device && gfx::upscale::frame_gen_on()) {
        gfx::upscale::HudlessPresent p;
        if (texture) {
            p.presented_id = texture->id;
            p.nvn_format = uint32_t(texture->desc.format);
            p.vk_format = g.format;
            // The table's format can differ from the image's own in g.format, so both are passed;
            // 0 stands for a format without a row.
            const NvnFormatInfo* row = nvn_format_info(texture->desc.format);
            p.table_vk_format = row ? row->vk_format : 0;
        }
        for (const Ref<Obj>& t : w.textures)
            if (t) p.window_ids.push_back(static_cast<const Texture*>(t.get())->id);
        if (cropped) {
            p.region_width = uint32_t(picture.region.width);
            p.region_height = uint32_t(picture.region.height);
        }
        p.texture_width = g.width;
        p.texture_height = g.height;
        p.extent = extent;
        p.format = uint32_t(frame.format);
        p.hold = again;
        // The callback borrows the renderer and the picture by reference. The picture belongs to
        // the caller of this function, so the callback must not be kept beyond that caller's
        // frame.
        p.draw = [&r, &picture](VkCommandBuffer cmd, const gfx::upscale::Img& source, uint32_t width,
                                uint32_t height, const gfx::upscale::Img& target) {
            return draw_like_the_picture(r, picture, cmd, source, width, height, target);
        };
        gfx::upscale::hand_off_hudless(*r.device, frame.cmd, p);
    }
    // Generation works on the part of the image the picture fills (black bars left out).
    const uint32_t pw = cropped ? uint32_t(picture.region.width) : g.width;
    // Width and height follow the same test, so a region with one side at 0 falls back to the
    // whole texture on both.
    const uint32_t ph = cropped ? uint32_t(picture.region.height) : g.height;
    const gfx::upscale::Rect rect =
        gfx::upscale::letterbox_rect(frame.width, frame.height, pw, ph, 0, 0, picture.keep_aspect);
    // Stands outside the condition above, so the step also runs for a held frame, with no texture
    // drawn, or with generation off.
    gfx::upscale::frame_gen_present_step(frame.cmd, extent, rect, again);
}

} // namespace zelk::nvn
