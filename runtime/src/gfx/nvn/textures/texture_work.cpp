/*
 * Runs the texture upkeep of a submission in a fixed order, using the present count to decide what
 * is due. The ASTC pump runs on each call, while the later steps are gated by the state kept in
 * WorkState.
 */
#include "gfx/nvn/textures/texture_work.h"

#include "gfx/nvn/shaders/residency_decision.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/astc_gpu_textures.h"
#include "gfx/nvn/textures/defrag_driver.h"
#include "gfx/nvn/textures/residency_passes.h"
#include "gfx/nvn/textures/texture_uploads_ahead.h"

namespace zelk::nvn {
namespace {

struct WorkState {
    uint32_t last_demotion_present = 0;
    bool seen_present = false;
    uint32_t last_present = 0;
};
WorkState& work() {
    static WorkState s;
    return s;
}
} // namespace

void per_present_texture_work(Frame& frame, void (*harvest_marks)(Frame& frame)) {
    astc_gpu_pump_textures(frame); // first: its passes find the images as the last frame left them
    WorkState& w = work();
    const uint32_t present = present_count();
    const bool residency = nvn::residency_enabled_cached();
    // The signed difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x0E is 30.
    if (int32_t(present - w.last_demotion_present) >= 30) {
        w.last_demotion_present = present;
        if (residency) harvest_marks(frame); // the marks first: they stamp what the pass must keep
        demote_idle_textures(frame);
    }
    // seen_present lets the first call through even when the count is still 0, the initial
    // last_present.
    if (w.seen_present && present == w.last_present) return;
    w.seen_present = true;
    w.last_present = present;
    if (residency) restore_used_textures(frame);
    defrag_test_moves_tick(frame);
    upload_textures_ahead(frame);
    defrag_on_loading_screen(frame);
}

void reset_texture_work_for_tests() {
    work() = WorkState{};
}

} // namespace zelk::nvn
