// The replay state record's life (it holds counted textures, so it is made and reset where the
// textures are whole) and the replay's reset: the record and every cache of the replay's own.
#include "gfx/nvn/passes/pass_prep.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/draw_scene.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_dispatch.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

namespace zelk::nvn {
namespace {

ReplayState* g_state = nullptr;

} // namespace

ReplayState& replay_state() {
    if (!g_state) g_state = new ReplayState; // lives for the run; reset in place
    return *g_state;
}

void reset_replay_statics() {
    if (!g_state) g_state = new ReplayState;
    ReplayState& rs = *g_state;
    gfx::Device* dev = gpu_device();
    for (QueryState* q : {&rs.occlusion, &rs.pipeline_stats, &rs.xfb_stream})
        if (q->pool && dev) gfx::vk_entry_points.vkDestroyQueryPool(dev->device, q->pool, nullptr);
    *g_state = ReplayState{};
    reload_replay_settings();
    reset_draw_state();
    reset_dispatch_state();
    reset_draw_scene();
    reset_trace_selection();
    release_pass_prep();
}

} // namespace zelk::nvn
