// Raster variants, the remembered programs and the background part queue.
#include "gfx/nvn/pipelines/raster_variants.h"

#include "gfx/nvn/pipelines/gpl_state.h"

#include <algorithm>
#include <mutex>

namespace zelk::nvn {
namespace {

constexpr size_t kRememberedPrograms = 512;

struct Remembered {
    const ShaderInfo* vertex;
    const ShaderInfo* fragment;
    const ShaderInfo* geometry;
};

// Guarded by gpl_state().mutex.
struct VariantState {
    std::vector<RasterVariant> variants;
    std::deque<Remembered> programs;
    std::deque<PartJob> background;
    uint64_t jobs_queued = 0;
};
VariantState& variant_state() {
    static VariantState v;
    return v;
}

// A pipeline thread's background item: builds the newest queued part job.
void run_background_part() {
    PartJob job;
    {
        GplState& s = gpl_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        VariantState& v = variant_state();
        if (v.background.empty()) return;
        job = v.background.back();
        v.background.pop_back();
    }
    build_background_part(job);
}

} // namespace

void remember_program(const ShaderInfo* const stages[6]) {
    // NVN stage order: vertex, fragment, geometry, tessellation control and evaluation.
    if (!stages[0] || !stages[1] || stages[3] || stages[4]) return;
    GplState& s = gpl_state();
    if (!s.enabled.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    VariantState& v = variant_state();
    const Remembered r{stages[0], stages[1], stages[2]};
    auto same = [&](const Remembered& o) {
        return o.vertex == r.vertex && o.fragment == r.fragment && o.geometry == r.geometry;
    };
    v.programs.erase(std::remove_if(v.programs.begin(), v.programs.end(), same), v.programs.end());
    v.programs.push_back(r);
    if (v.programs.size() > kRememberedPrograms) v.programs.pop_front();
}

void note_raster_variant(RasterVariant variant) {
    GplState& s = gpl_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    VariantState& v = variant_state();
    for (const RasterVariant& known : v.variants)
        if (known.same(variant)) return;
    variant.unused = 0;
    v.variants.push_back(variant);
    for (const Remembered& p : v.programs) {
        v.background.push_back({p.vertex, p.fragment, p.geometry, variant, 0});
        ++v.jobs_queued;
        // The pipeline threads take the background queue only in cold mode: without it a job
        // would never run and the pending-builds figure would never drain.
        if (s.cold_mode) s.cold.push_back(&run_background_part);
    }
    // Also with no program remembered: the count the menu shows is refreshed and the threads
    // woken while the mutex is still held, so a woken thread sees the new jobs.
    update_pending_builds(s);
    s.cv.notify_all();
}

RasterVariantCounts raster_variant_counts() {
    GplState& s = gpl_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const VariantState& v = variant_state();
    return {v.variants.size(), v.programs.size(), v.background.size(), v.jobs_queued};
}

std::deque<PartJob> take_background_parts() {
    GplState& s = gpl_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::deque<PartJob> out;
    out.swap(variant_state().background);
    return out;
}

} // namespace zelk::nvn
