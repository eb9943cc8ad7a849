#include "gfx/nvn/replay/replay_dlss.h"

#include "core/log.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/record/dlss_net.h"
#include "gfx/nvn/replay/draw_observer.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/submit/vk_call_worker.h"

namespace zelk::nvn {

void do_evaluate_dlss(ReplayState& rs, const Cmd& c) {
    const auto* e = as_obj<DlssEval>(c.args<cmd::EvaluateDlss>().eval);
    if (!e || !rs.frame) return;
    // The upscaler records outside any render pass.
    end_pass(rs, false, "run_list", __LINE__);
    if (trace_active())
        log_message(LOG_INFO, "nvn.trace",
                    "dlss evaluation (the scene is upscaled here; frame generation's inputs)");
    {
        // It records into the command buffer by itself: nothing deferred may stay queued behind it.
        DirectSection direct;
        if (auto evaluate = draw_observer().evaluate_dlss) evaluate(*rs.frame, *e);
    }
    // Its pipelines, descriptors and dynamic state replaced the game's: the next draw binds all,
    // its memo of what the command buffer holds included.
    invalidate_draw_caches(rs);
    gpu_mark(rs, "dlss");
}

} // namespace zelk::nvn
