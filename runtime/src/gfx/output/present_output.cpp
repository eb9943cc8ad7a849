/*
 * Decides for each presented frame whether the output pass has to draw it, and records that draw.
 * It gathers the published output state, upscale mode and picture values into one frame
 * description, brings the source image into a readable layout, runs the pass and puts the layout
 * back. The pass is created on first need and kept until release, and a failed creation is
 * remembered so that later frames fall back at once.
 */
#include "gfx/output/present_output.h"

#include <memory>
#include <mutex>

#include "core/log.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/vulkan/vk_device.h"

namespace zelk::gfx::output {

using namespace zelk::gfx;

namespace {
std::mutex g_mutex;
std::unique_ptr<OutputPass> g_pass;
bool g_failed = false;

// Returns the pass for this device, replacing one made for another device, or null after a failed
// start. The caller uses the pointer after the lock is gone, so release_present_output must not
// run during a draw.
OutputPass* pass_for(Device& device) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_pass && g_pass->device == &device) return g_pass.get();
    if (g_failed) return nullptr;
    g_pass = std::make_unique<OutputPass>();
    if (!init_output_pass(*g_pass, device)) {
        log_message(LOG_WARN, "nvn.gpu",
                    "output pass (HDR, FSR 1) failed to initialise: those extras are off");
        g_pass.reset();
        // Stays set until release_present_output, which keeps a broken set-up from being retried
        // and logged on every frame.
        g_failed = true;
    } else {
        log_message(LOG_INFO, "outpass", "output pass on: frames are drawn by the encode pass (FSR 1 %s)",
                    g_pass->fsr1.device ? "ready" : "not available");
    }
    return g_pass.get();
}
} // namespace

int32_t draw_present_output(Renderer& r, const FrameInfo& info, const PresentPicture& pic) {
    if (!r.device || !pic.view) return -1;
    const OutputState state = get_output_state();
    const int32_t upscale = current_upscale_mode();
    OutputFrame f;
    // Called with null, this only asks whether the picture differs from neutral. Should it turn
    // neutral before the second call, `v` keeps its neutral defaults.
    f.picture_active = picture_values(nullptr);
    if (f.picture_active) {
        PictureValues v;
        picture_values(&v);
        f.picture = {v.contrast, v.saturation, v.black, v.gamma};
    }
    // The kind of output in use counts by itself: an SDR scene on an HDR output still needs
    // encoding, which a plain blit would not do.
    const bool wanted = state.scene_hdr || r.output_in_use != kOutputSdr8 || upscale == kUpscaleFsr1 ||
                        upscale == kUpscaleNis || f.picture_active;
    if (!wanted) return -1;
    OutputPass* pass = pass_for(*r.device);
    if (!pass) return -1;
    f.source_view = pic.view;
    f.source_width = pic.width;
    f.source_height = pic.height;
    f.region = pic.region;
    f.keep_aspect = pic.keep_aspect;
    f.flip = pic.flip;
    f.scene_hdr = state.scene_hdr;
    f.output_kind = r.output_in_use;
    // The native path holds only while the output in use really is HDR10. On another kind the flag
    // in the state is ignored.
    f.native = r.output_in_use == kOutputHdr10 && state.native;
    f.paper_white = state.paper_white_nits;
    f.peak = state.peak_nits;
    f.fsr1_wanted = upscale == kUpscaleFsr1;
    f.nis_wanted = upscale == kUpscaleNis;
    f.sharpness = upscale_sharpness();
    const bool move = pic.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    constexpr VkPipelineStageFlags2 shaders =
        VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    // Waits for earlier writes at the caller's stage and makes the image readable to shaders. An
    // image already in the read-only layout gets no barrier here, so its writer must have
    // synchronised it.
    if (move)
        image_barrier(info.cmd, pic.image, {pic.layout, pic.stage, VK_ACCESS_2_MEMORY_WRITE_BIT},
                      {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, shaders, VK_ACCESS_2_SHADER_READ_BIT});
    const int32_t mode =
        run_output_pass(*pass, info.cmd, OutputTarget{info.view, info.format, info.width, info.height}, f);
    // Runs whatever mode came back, so the image is in its original layout even when the caller
    // has to draw the frame itself.
    if (move)
        image_barrier(info.cmd, pic.image,
                      {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, shaders, VK_ACCESS_2_SHADER_READ_BIT},
                      {pic.layout, pic.stage, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT});
    return mode;
}

void release_present_output() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pass.reset();
    g_failed = false;
}

} // namespace zelk::gfx::output
