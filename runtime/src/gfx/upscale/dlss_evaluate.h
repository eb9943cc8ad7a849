#pragma once
// The answer to a recorded EvaluateDlss: regions from the game's parameters and the textures'
// render scale, the choice of upscaler, the outside back end over converted inputs or the
// built-in temporal pass over two history images, the copy into the game's output texture, and
// the status the menus show.
#include "gfx/upscale/upscale_pass.h"

#include <cstdint>
#include <mutex>

namespace zelk::gfx {
struct Device;
}
namespace zelk::nvn {
struct Frame;
class DlssEval;
class Texture;
struct TextureViewDesc;
} // namespace zelk::nvn

namespace zelk::gfx::upscale {

// One input or the output of an evaluation, in guest pixels at one mip level.
struct Region {
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t level = 0, layer = 0;
    float scale = 1.0f;
    int32_t image_width = 0, image_height = 0;
};

// What one network's evaluations keep from one to the next: the history and back-end images,
// the sizes they were made for and the counts. `reset_upscaler_cache` gives its start values.
struct UpscalerCache {
    Img history[2];
    uint32_t history_index = 0;
    bool history_valid = false;
    uint32_t history_width = 1, history_height = 1;
    float last_jitter[2] = {};
    Img sdk_colour, sdk_depth, sdk_motion, sdk_output;
    bool sdk_valid = false;
    int32_t sdk_kind = -1; // the back end the images were last used by (-1: none)
    uint32_t sdk_in_width = 1, sdk_in_height = 1, sdk_out_width = 1, sdk_out_height = 1;
    Img dump;
    bool dump_next = false;
    uint64_t evaluations = 0, history_resets = 0;
};

// The region an evaluation reads of one input: the view's level and layer (at least 0), the
// base clamped into that level, the size cut at its edge; the scale and level extent of the
// texture's GPU image (1.0 and the description's extent without one).
void upscaler_input_region(Region& out, const nvn::Texture* texture, const nvn::TextureViewDesc& view,
                           bool has_view, int32_t x, int32_t y, int32_t width, int32_t height);
// Start values of a cache: no images, every size 1 x 1, no back end, nothing counted.
void reset_upscaler_cache(UpscalerCache& cache);

// The GPU side of one DLSS network.
struct NetGpu : UpscalerCache {
    gfx::Device* device = nullptr;
    bool released = false;
    int64_t last_time_ns = 0;
    bool first_logged = false;
};

// Method codes of the status: 1 auto, 2 taau, 3 bilinear, 4 FSR 3, 5 DLSS, 6 XeSS.
struct LiveUpscalerState {
    bool seen = false;
    uint8_t requested = 0, running = 0;
    bool fell_back = false;
    char reason[128] = {};
    int32_t render_width = 0, render_height = 0, output_width = 0, output_height = 0;
    int32_t percent = 0;
};
// The status record, copied whole under the status mutex.
LiveUpscalerState live_upscaler_state();
std::mutex& status_mutex();

void evaluate_dlss(nvn::Frame& frame, const nvn::DlssEval& eval);
void note_upscaler_run(uint8_t requested, uint8_t running, int32_t render_width, int32_t render_height,
                       int32_t output_width, int32_t output_height);
// The status's fallback flag and note ("... could not run ..."), stored when either changed;
// the text is cut to 127 characters.
void set_upscaler_note(bool fell_back, const char* text);

// The deleter of a network's GPU state, and the release of its images.
void free_net_gpu(void* net_gpu);
void reset_net_gpu(NetGpu& gpu);
// Before the device goes away: every live NetGpu's images and the pass.
void release_upscaler_gpu();
size_t live_net_gpu_count();

// The copy of a result into the output texture's region at its render scale.
void blit_out(nvn::Frame& frame, Img& source, nvn::Texture* output, const Region& region);
// Every dump_every-th evaluation of a network and the next one, at most eight a run.
void maybe_dump(nvn::Frame& frame, NetGpu& gpu, const nvn::DlssEval& eval, const Region& colour,
                const Region& motion, Img& result);
// Forgets the once-per-run flags and the status (tests).
void reset_dlss_evaluation_state();
void reset_dump_count();

} // namespace zelk::gfx::upscale
