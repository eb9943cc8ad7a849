/*
 * Looks up the maker for a backend kind and calls it, giving null when the kind is out of range or
 * its slot is empty. A maker must therefore be set before the first request for its kind. It also
 * holds the frame generation feed that one caller sets and others read.
 */
#include "gfx/extras/temporal_backend.h"

#include "gfx/extras/dlss_backend.h"

#include <atomic>

namespace zelk::extras {
namespace {

// DLSS has its maker built in; FSR 3 and XeSS get theirs when their libraries load.
std::atomic<BackendMaker> g_makers[6] = {nullptr, nullptr, nullptr, dlss_backend, nullptr, nullptr};
FrameGenFeed g_feed;

// The diagonal of a 4x4 matrix sits at indices 0, 5, 10 and 15, the multiples of 5.
void identity(float (&m)[16]) {
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

} // namespace

BackendInputs::BackendInputs() {
    identity(view_to_clip);
    identity(clip_to_view);
    identity(clip_to_prev_clip);
    identity(prev_clip_to_clip);
}

void set_backend_maker(int32_t kind, BackendMaker maker) {
    if (kind >= 0 && kind < 6) g_makers[kind].store(maker);
}

TemporalBackend* backend_for(int32_t kind, gfx::Device& device, bool dlaa) {
    const BackendMaker m = kind >= 0 && kind < 6 ? g_makers[kind].load() : nullptr;
    return m ? m(device, dlaa) : nullptr;
}

void set_frame_gen_feed(const FrameGenFeed& feed) { g_feed = feed; }
const FrameGenFeed& frame_gen_feed() { return g_feed; }

} // namespace zelk::extras
