#include "gfx/nvn/be/replay_dlss.h"

#include "core/log.h"
#include "gfx/extras/dlss_evaluate.h"
#include "gfx/nvn/be/cmdq.h"
#include "gfx/nvn/be/replay.h"
#include "gfx/nvn/be/replay_draw.h"
#include "gfx/nvn/be/replay_pass.h"
#include "gfx/nvn/be/replay_state.h"
#include "gfx/nvn/be/replay_trace.h"
#include "gfx/nvn/be/replay_utils.h"
#include "gfx/nvn/dlss_net.h"

namespace zelk::nvn::be {

void do_evaluate_dlss(const Cmd& c) {
    const auto* e = c.obj<DlssEval>(0);
    ReplayState& rs = replay_state();
    if (!e || !rs.frame) return;
    // The upscaler records outside any render pass.
    end_pass(false, "run_list", __LINE__);
    if (trace_active())
        log_message(LOG_INFO, "nvn.trace",
                    "dlss evaluation (the scene is upscaled here; frame generation's inputs)");
    {
        // It records into the command buffer by itself: nothing deferred may stay queued behind it.
        DirectSection direct;
        extras::evaluate_dlss(*rs.frame, *e);
    }
    // Its pipelines, descriptors and dynamic state replaced the game's: the next draw binds all,
    // its memo of what the command buffer holds included.
    invalidate_draw_caches();
    gpu_mark("dlss");
}

} // namespace zelk::nvn::be
