/*
 * Looks up the outside upscaler for a kind in a table of six replaceable makers, and holds the
 * hooks through which an evaluation reaches frame generation. Kinds outside 0 to 5 are ignored
 * when setting and give null when asked for.
 */
#include "gfx/upscale/temporal_backend.h"

#include "gfx/upscale/dlss_backend.h"
#include "gfx/upscale/dlss_frame_gen.h"
#include "gfx/upscale/ffx_backend.h"
#include "gfx/upscale/xess_backend.h"

#include <atomic>

namespace zelk::gfx::upscale {
namespace {

// Each maker hands out its process-wide instance, or null when its library is missing or refused.
constexpr BackendMaker kBuiltIn[6] = {nullptr, nullptr, ffx_backend, dlss_backend, nullptr, xess_backend};
std::atomic<BackendMaker> g_makers[6] = {nullptr, nullptr, ffx_backend, dlss_backend, nullptr, xess_backend};
// note_output starts as null, so a caller has to test it first.
FrameGenFeed g_feed{tag_frame_gen_inputs, nullptr};

// Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, in row or column order alike.
void identity(float (&m)[16]) {
    for (int i = 0; i < 16; ++i)
        m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

} // namespace

BackendInputs::BackendInputs() {
    identity(view_to_clip);
    identity(clip_to_view);
    identity(clip_to_prev_clip);
    identity(prev_clip_to_clip);
}

void set_backend_maker(int32_t kind, BackendMaker maker) {
    if (kind >= 0 && kind < 6) g_makers[kind].store(maker ? maker : kBuiltIn[kind]);
}

TemporalBackend* backend_for(int32_t kind, gfx::Device& device, bool dlaa) {
    // Loaded once into a local, so the null test and the call use the same maker even if another
    // thread swaps it in between.
    const BackendMaker m = kind >= 0 && kind < 6 ? g_makers[kind].load() : nullptr;
    return m ? m(device, dlaa) : nullptr;
}

void set_frame_gen_feed(const FrameGenFeed& feed) {
    g_feed = feed;
}
const FrameGenFeed& frame_gen_feed() {
    return g_feed;
}

} // namespace zelk::gfx::upscale
