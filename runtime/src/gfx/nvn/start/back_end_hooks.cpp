#include "gfx/nvn/start/back_end_hooks.h"

#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/bind/image_bindings.h"
#include "gfx/nvn/bind/pool_array_sets.h"
#include "gfx/nvn/memory/buffer_bindings.h"
#include "gfx/nvn/memory/buffer_views.h"
#include "gfx/nvn/memory/camera_jitter.h"
#include "gfx/nvn/memory/census_lines.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/compute_shadows.h"
#include "gfx/nvn/memory/const_banks.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/pending_buffer_ops.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_mirror.h"
#include "gfx/nvn/passes/gpu_stats.h"
#include "gfx/nvn/passes/mask_clear.h"
#include "gfx/nvn/replay/draw_observer.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/gpu_context_hooks.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/defrag_driver.h"
#include "gfx/nvn/textures/residency_passes.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_notices.h"
#include "gfx/nvn/textures/texture_stats.h"
#include "gfx/upscale/scene_draws.h"
#include "gfx/upscale/scene_temporal.h"

#include <mutex>

namespace zelk::nvn {
namespace {

// The GPU context's steps, taken by the rooms above it.
GpuContextHooks gpu_context_steps() {
    GpuContextHooks h;
    h.came_up = [](gfx::Device& device) {
        register_texture_gauges();
        register_census_lines(&device);
    };
    h.pool_set_layout = pool_arrays_layout; // made on the context's device
    h.stats_frames = set_gpu_stats_frames;
    h.frame_times = frame_gpu_stats;
    h.replay_state = [] { return &replay_state(); };
    h.replay_lists = [](Frame& frame, const std::vector<Ref<CmdList>>& lists) {
        ReplayState& rs = begin_replay(frame);
        replay_lists(rs, lists);
        replay_end_submit(rs, frame);
    };
    // Each submission sees the guest bytes as of its first use of a copy buffer, and retries the
    // imports that are due.
    h.submission_begins = [] {
        take_copy_filled();
        if (!copies_exist()) return;
        mark_copies_stale();
        retry_imports();
    };
    h.recording_begins = [](Frame& frame) { mirror_begin_submit(frame, mirror_allowed()); };
    h.copy_back = [] { copy_back_writes(true); };
    h.release = [] {
        release_all_compute_out();
        release_all_mirrors();
        drop_trace_snapshots(); // before the textures go: the queued targets hold references
        reset_replay_statics();
        // A defragmentation pass still waiting for its copies: its old images belong to no
        // texture, and the textures it moves free their images only once it has ended.
        end_defrag_pass_at_tear_down();
        release_texture_objects();
        // A texture the game finalized while demoted lives on in the residency's list.
        drop_demoted_textures();
        // Textures the game did not finalize would keep their images past the device.
        release_live_texture_gpus();
    };
    h.release_rest = [] {
        release_pool_array_objects();
        mask_clear_release();
        stop_pool_imports();
        release_buffer_views();
        release_const0_buffer();
        release_const_banks();
        reset_buffer_ops();
        release_compute_shadows();
        drop_all_pool_ranges();
    };
    h.released = shut_down_staging_ring;
    return h;
}

} // namespace

void install_back_end_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        set_gpu_context_hooks(gpu_context_steps());
        // The upscalers and frame generation watch the replayed draws and jitter their camera.
        set_draw_observer(gfx::upscale::draw_observer());
        set_camera_jitter_hooks({gfx::upscale::jitter_frame, gfx::upscale::jitter_memo});
        // An upload reads a texture's storage after the compute output over it is copied back.
        set_texture_read_notice(copy_back_for_texture);
    });
}

} // namespace zelk::nvn
