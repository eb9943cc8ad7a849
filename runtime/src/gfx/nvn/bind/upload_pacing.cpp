/*
 * Decides which sampled textures are prepared in the current draw and which are put off, by
 * charging measured time to a per-frame budget. pace runs first on the whole list: it resets the
 * budget on a new frame, may switch to burst mode and drops entries once the budget is spent.
 * prepare_or_defer then handles the remaining entries one by one, with the direct count pace left.
 * Both ask deferrable, so they agree on what may wait.
 */
#include "gfx/nvn/bind/upload_pacing.h"

#include "core/config.h"
#include "core/metrics.h"
#include "gfx/nvn/bind/pool_array_sets.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"

#include <algorithm>

namespace zelk::nvn {

PacingSettings PacingSettings::read() {
    static const PacingSettings s = [] {
        PacingSettings p;
        p.upload_ms = get_int("nvn", "pool_upload_ms", 6);
        p.burst_ms = get_int("nvn", "pool_upload_burst_ms", 24);
        p.backlog = get_int("nvn", "pool_upload_backlog", 64);
        p.burst_firsts = get_int("nvn", "pool_upload_burst_firsts", 256);
        p.loadin_frames = get_int("nvn", "pool_upload_loadin_frames", 30);
        p.swap_budget = get_bool("nvn", "pool_swap_budget", true);
        p.bound_defer = get_bool("nvn", "bound_upload_defer", false);
        p.burst_uncompressed = get_bool("nvn", "burst_defer_uncompressed", false);
        return p;
    }();
    return s;
}

// Accepts plain formats whose existing image has not received valid content yet while the guest
// has data for it. GPU-written, rescaled or converted images are refused.
bool burst_deferrable(const Texture* t) {
    if (!t || !t->format_row || t->format_row->compressed || t->format_row->astc || t->format_row->bc)
        return false;
    if (!t->host_address || (t->desc.flags & 1) || !t->dirty.load(std::memory_order_acquire)) return false;
    const gpu::TexGpu* g = t->gpu;
    return g && g->image.image && !g->no_image && !g->float16_override && !g->transcoded && !g->gpu_written &&
           !g->content_valid && g->render_scale == 1.0f;
}

// Three cases may wait: a texture can_wait accepts, in the pool part or bound directly during a
// burst with bound_defer; a changed texture whose image still holds valid older content, if
// prep_matches agrees; and in a burst, a plain pool texture. An unset callback counts as no.
bool UploadPacer::deferrable(Texture* t, size_t i, size_t direct) const {
    const bool wait_ok = can_wait && can_wait(t);
    if ((i >= direct || (burst_ && s_.bound_defer)) && wait_ok) return true;
    if (s_.swap_budget && t->gpu && t->gpu->image.image && !t->gpu->no_image && t->gpu->content_valid &&
        !t->gpu->gpu_written && t->dirty.load(std::memory_order_acquire) && prep_matches && prep_matches(t))
        return true;
    return burst_ && s_.burst_uncompressed && i >= direct && burst_deferrable(t);
}

void UploadPacer::pace(std::vector<Texture*>& work, size_t& direct, const PacingInputs& in) {
    if (s_.upload_ms <= 0) return;
    const uint64_t ms = 1000000;
    if (in.frame != frame_) {
        frame_ = in.frame;
        spent_ = 0;
        firsts_.clear();
        burst_ = int64_t(in.backlog) > s_.backlog;
        // Milliseconds become nanoseconds: 6 gives 6000000, and 24 gives 24000000 in a burst.
        budget_ =
            uint64_t(std::max<int64_t>(0, burst_ ? std::max(s_.upload_ms, s_.burst_ms) : s_.upload_ms)) * ms;
    }
    if (!burst_) {
        const bool loading_in = (in.loading && s_.loadin_frames > 0) ||
                                in.frames_since_loading < uint64_t(std::max<int64_t>(0, s_.loadin_frames));
        // With the defaults, the 257th distinct waiting texture in a frame starts a burst, or the
        // 65th during load-in.
        const int64_t limit =
            std::max<int64_t>(0, loading_in ? std::min(s_.backlog, s_.burst_firsts) : s_.burst_firsts);
        for (Texture* t : work) {
            if (!can_wait || !can_wait(t)) continue;
            firsts_.insert(t);
            if (int64_t(firsts_.size()) > limit) {
                // Lasts until the frame number changes; time already spent still counts against
                // the larger budget.
                burst_ = true;
                budget_ = uint64_t(std::max(s_.upload_ms, s_.burst_ms)) * ms;
                break;
            }
        }
    }
    if (spent_ >= budget_) {
        // Dropping entries shifts the list, so direct is recounted: with five entries and direct
        // 2, dropping indices 1 and 3 leaves three entries and direct 1.
        size_t kept_direct = 0;
        std::vector<Texture*> kept;
        for (size_t i = 0; i < work.size(); ++i) {
            if (deferrable(work[i], i, direct)) {
                ++deferred_;
                if (i >= direct && not_ready) not_ready(work[i]);
                continue;
            }
            kept.push_back(work[i]);
            if (i < direct) ++kept_direct;
        }
        work.swap(kept);
        direct = kept_direct;
        return;
    }
    // Pool textures whose background preparation finished go first.
    std::stable_partition(work.begin() + std::ptrdiff_t(std::min(direct, work.size())), work.end(),
                          [&](Texture* t) { return !prep_ready || prep_ready(t); });
}

bool UploadPacer::prepare_or_defer(Texture* t, size_t i, size_t direct,
                                   const std::function<void()>& prepare) {
    // Entries that may not wait are prepared without being charged to the budget.
    if (s_.upload_ms <= 0 || !deferrable(t, i, direct)) {
        prepare();
        return true;
    }
    // Tested before the work, so the last entry can overrun: with 5.9 of 6 ms spent, one more
    // still starts.
    if (spent_ < budget_) {
        const uint64_t start = clock_ns ? clock_ns() : 0;
        prepare();
        if (clock_ns) spent_ += clock_ns() - start;
        return true;
    }
    ++deferred_;
    if (i >= direct && not_ready) not_ready(t);
    return false;
}

// prep_ready and prep_matches stay unset here, so pool order is unchanged and the older-content
// case does not apply.
UploadPacer& upload_pacer() {
    static UploadPacer* p = [] {
        auto* u = new UploadPacer(PacingSettings::read());
        u->can_wait = [](const Texture* t) { return image_can_wait(t); };
        u->not_ready = [](Texture* t) { note_pool_texture_not_ready(t); };
        u->clock_ns = [] { return now_ns(); };
        return u;
    }();
    return *p;
}

} // namespace zelk::nvn
