/*
 * Spends a limited slice of time per present on uploading textures whose preparation is done,
 * while pacing is off for loading. upload_textures_ahead takes a counted snapshot of the
 * registered textures, filters it with worth_uploading, then uploads each match and moves it to
 * the sampling layout on the frame passed in. The running total is atomic because the hitch
 * counter and textures_uploaded_ahead read it independently of the uploading code.
 */
#include "gfx/nvn/textures/texture_uploads_ahead.h"

#include "core/config.h"
#include "core/log.h"
#include "diag/frame_time.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_share.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <vector>

namespace zelk::nvn {
namespace {

struct AheadState {
    std::atomic<uint64_t> total{0};
    // Not atomic: it is read and written only in upload_textures_ahead, which therefore must not
    // run on two threads at once.
    uint32_t last_log_present = 0;
};
AheadState& ahead() {
    static AheadState s;
    return s;
}

int64_t budget_ms() {
    static const int64_t ms = clamp_load_uploads_ms(get_int("nvn", "load_uploads_ms", 16));
    return ms;
}

bool lazy_images() {
    static const bool on = get_bool("nvn", "pool_image_lazy", true);
    return on;
}

// Called only once uploading ahead is enabled and a load is under way, so the counter does not
// appear before that; the static makes later calls free.
void count_hitch_line() {
    static const bool registered = [] {
        diag::add_hitch_counter("load_uploads",
                                [] { return int64_t(ahead().total.load(std::memory_order_relaxed)); });
        return true;
    }();
    (void)registered;
}

// Whether the texture's upload now is only a copy of a finished preparation that nothing else
// is due to make.
bool worth_uploading(Texture& t) {
    const NvnFormatInfo* row = t.format_row;
    if (!row || !(row->astc || row->bc) || !t.host_address || t.virtual_pool) return false;
    if (!t.dirty.load(std::memory_order_acquire)) return false;
    if (const gpu::TexGpu* g = t.gpu) {
        // An existing image qualifies only while it is untouched: no content, no GPU writes,
        // native scale and a layout still undefined.
        if (g->no_image || g->content_valid || g->gpu_written || g->depth_or_stencil || g->float16_override ||
            g->render_scale != 1.0f || g->current_layout != VK_IMAGE_LAYOUT_UNDEFINED)
            return false;
    } else {
        // Without an image, the upload would also create it, so this is limited to plain
        // single-sampled colour textures in lazy image mode.
        if (!lazy_images() || !render_device() || t.finalized.load(std::memory_order_acquire) ||
            row->aspect != kAspectColour || t.desc.samples >= 2)
            return false;
        if (find_storage_twin(&t)) return false; // that texture owns the image
    }
    return texprep_ready(&t);
}

} // namespace

int64_t clamp_load_uploads_ms(int64_t value) {
    return value < 1 ? 0 : std::min<int64_t>(value, 1000);
}

uint64_t textures_uploaded_ahead() {
    return ahead().total.load(std::memory_order_relaxed);
}

size_t upload_textures_ahead(Frame& frame) {
    const int64_t ms = budget_ms();
    if (!ms || !pacing_off_for_loading()) return 0;
    count_hitch_line();
    // Taken before the registry walk, so the walk counts against the budget.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<Ref<Texture>> snapshot;
    // The references keep the textures alive while the loop below uploads outside the walk.
    for_each_texture_overlapping(0, std::numeric_limits<uint64_t>::max(),
                                 [&](Texture& t) { snapshot.push_back(Ref<Texture>::share(&t)); });
    size_t uploaded = 0;
    for (Ref<Texture>& ref : snapshot) {
        Texture& t = *ref;
        if (!worth_uploading(t)) continue;
        ensure_texture_content(&t, frame);
        transition_texture(&t, frame, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        // The clock is read every eighth upload only.
        if (++uploaded % 8 == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!uploaded) return 0;
    AheadState& a = ahead();
    const uint64_t total = a.total.fetch_add(uploaded, std::memory_order_relaxed) + uploaded;
    const uint32_t present = present_count();
    if (present - a.last_log_present >= 300) {
        a.last_log_present = present;
        log_message(LOG_INFO, "nvn.tex",
                    "loading screens: %llu textures uploaded ahead so far (%zu registered now; [nvn] "
                    "load_uploads_ms)",
                    static_cast<unsigned long long>(total), snapshot.size());
    }
    return uploaded;
}

} // namespace zelk::nvn
