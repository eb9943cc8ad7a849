// The three steps of a submission's replay and the loading detector that switches frame pacing
// off while a loading screen shows.
#include "core/log.h"
#include "core/metrics.h"
#include "diag/load_census.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/bind/draw_targets.h"
#include "gfx/nvn/bind/pool_array_sets.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/replay/compute_overlap.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_stats.h"
#include "gfx/nvn/replay/scale_blocks.h"
#include "gfx/nvn/replay/trace/replay_census.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/staging_slice.h"
#include "gfx/nvn/textures/texture_work.h"
#include "gfx/output/picture/dynres.h"

#include <atomic>

namespace zelk::nvn {
namespace {

// The starting value equals no real present count, so the first submission runs the
// once-per-present block of begin_replay.
uint64_t g_last_present = ~0ull;
uint64_t g_first_replay_ns = 0;
std::atomic<uint32_t> g_draws_per_present{0};
bool g_gpuperf_phase = true;

// loading_check calls this only when the verdict differs from d.unpaced, so each call is a real
// change and logs one line. resume_present is written only when pacing comes back on, and so holds
// the present at which the last loading phase ended.
void switch_pacing(LoadingDetector& d, bool loading, uint64_t present) {
    d.unpaced = loading;
    set_unpaced(loading);
    note_loading(loading);
    diag::load_census(loading ? 1 : 2, present);
    if (!loading) d.resume_present = present;
    log_message(LOG_INFO, "nvn.replay", "pacing %s (present %llu, %llu draws)",
                loading ? "off: loading" : "on", (unsigned long long)present,
                (unsigned long long)d.draws_per_present);
}

// Buffer bindings outlive a submission, but a new recording starts with nothing bound in Vulkan.
// The masks are therefore rebuilt from the bindings that still have an address: vertex slots 0 and
// 3 in use give a mask of 9.
void reset_submission_state(ReplayState& rs) {
    rs.draw_number = 0;
    rs.pass = OpenPass{};
    rs.draw_wrote = false;
    rs.vertex_mask = 0;
    for (int i = 0; i < 16; ++i)
        if (rs.vertex[i].address) rs.vertex_mask |= uint16_t(1u << i);
    for (int s = 0; s < 6; ++s) {
        rs.uniform_mask[s] = rs.storage_mask[s] = 0;
        for (int i = 0; i < 16; ++i) {
            if (rs.uniform[s][i].address) rs.uniform_mask[s] |= uint16_t(1u << i);
            if (rs.storage[s][i].address) rs.storage_mask[s] |= uint16_t(1u << i);
        }
    }
    // Everything is marked for binding again, because the first draw or dispatch cannot rely on
    // what an earlier command buffer held.
    rs.bound_state_flags = kBoundAll;
    std::memset(rs.gfx_push_upload, 0, sizeof rs.gfx_push_upload);
}

// One frame's census every [nvn] census_sec seconds, printed at a later frame's first submission.
struct Census {
    bool started = false;
    uint64_t deadline = 0;
    int64_t frame = -1;
};
Census g_census;

// The first call only sets the deadline. Once it has passed, the next present is chosen rather
// than the current one, so that the counts cover a frame from its first submission: a deadline met
// in present 500 selects 501, and its counts are printed by the first submission that sees a later
// present. The previous census must be printed before census_active is worked out again at the
// end.
void census_step(ReplayState& rs, uint64_t present, int64_t interval) {
    const int64_t x = int64_t(present);
    if (rs.census_active && x != g_census.frame) {
        rs.census_active = false;
        print_census(g_census.frame, rs.census_passes, rs.census_copies);
        rs.census_passes = rs.census_copies = 0;
        g_census.frame = -1;
    }
    if (interval > 0) {
        const uint64_t now = now_ns();
        if (!g_census.started) {
            g_census.started = true;
            g_census.deadline = now + uint64_t(interval) * 1000000000ull;
        } else if (g_census.frame < 0 && now >= g_census.deadline) {
            g_census.frame = x + 1;
            g_census.deadline = now + uint64_t(interval) * 1000000000ull;
        }
    }
    rs.census_active = g_census.frame >= 0 && g_census.frame == x;
}

// The submission's support block, from the frame's upload buffer (or its own slice past it).
void place_support_block(ReplayState& rs, Frame& frame) {
    // Both fields are cleared first, so when no mapped slice can be had they read as null rather
    // than pointing at the block of an earlier submission.
    rs.support_buffer = VK_NULL_HANDLE;
    rs.support_host = nullptr;
    const StagingSlice s = alloc_staging_slice(frame, kSupportBlockBytes, 256);
    if (!s.buffer || !s.mapped) return;
    rs.support_buffer = s.buffer;
    rs.support_offset = s.offset;
    rs.support_host = s.mapped;
    init_support_block(static_cast<uint8_t*>(s.mapped));
}

} // namespace

LoadingDetector& loading_detector() {
    static LoadingDetector d;
    return d;
}

// Runs once per present, since later submissions of the same present return at once. Pacing goes
// off when three or more presents in a row have fewer than 16 draws and a gap of over 100 ms
// between checks came less than 1.5 s ago. It returns when that time has run out, or with the
// first present of 16 or more draws.
void loading_check(uint64_t present, uint64_t total_draws, uint64_t h) {
    LoadingDetector& d = loading_detector();
    if (d.checked && present == d.present) return;
    // The draw count is a running total, so the difference is spread over the presents passed: 600
    // more draws over 3 presents make 200 per present. The first check, having nothing to compare
    // with, divides the whole total by 1.
    const uint64_t presents = d.checked && present > d.present ? present - d.present : 1;
    d.draws_per_present = (total_draws - (d.checked ? d.draws : 0)) / presents;
    g_draws_per_present.store(d.draws_per_present > 0xFFFFFFFFull ? 0xFFFFFFFFu
                                                                  : uint32_t(d.draws_per_present),
                              std::memory_order_relaxed);
    d.draws = total_draws;
    d.present = present;
    // A gap between checks of more than 100 ms restarts the stall clock, and so does the first
    // check. This has to be read before last_check_ns is overwritten below.
    const bool after_gap = !d.checked || h - d.last_check_ns > 100000000ull;
    if (after_gap) d.stall_ns = h;
    note_loading_frame(d.draws_per_present < 16, after_gap);
    d.last_check_ns = h;
    d.checked = true;
    d.low_draw_run = d.draws_per_present < 16 ? d.low_draw_run + 1 : 0;
    if (d.low_draw_run > 2) {
        // Each new long gap extends the loading phase by 1.5 s. A menu that draws little but runs
        // smoothly is therefore paced again 1.5 s after its last gap.
        const bool loading = h - d.stall_ns < 1500000000ull;
        if (loading != d.unpaced) switch_pacing(d, loading, present);
    } else if (d.unpaced) {
        switch_pacing(d, false, present);
    }
    if (d.draws_per_present > 15 && !d.first_busy_logged) {
        d.first_busy_logged = true;
        log_message(LOG_INFO, "nvn.replay", "first frame with 16+ draws (present %llu, %llu draws)",
                    (unsigned long long)present, (unsigned long long)d.draws_per_present);
    }
}

// Prepares the state that replay_lists walks with and replay_end_submit closes. Present-wide steps
// come first; then rs.frame and the write-note serial are set to this frame, the windows and
// caches of the last submission are dropped, and the support block is placed.
ReplayState& begin_replay(Frame& frame) {
    ReplayState& rs = *frame.replay;
    const ReplaySettings& s = replay_settings();
    const GpuCounterValues c = gpu_counters();
    const uint64_t present = c[kCntPresents];
    if (present != g_last_present) {
        g_last_present = present;
        g_first_replay_ns = now_ns();
        diag::load_census(0, present);
        gfx::dynres_tick(present); // acts only once the game's render size has a scale listener
    }
    if (s.unpaced_loading) loading_check(present, c[kCntDraws] + c[kCntDrawsSkipped], now_ns());
    replay_stats_step(rs, present);
    trace_select(present);

    rs.frame = &frame;
    next_descriptor_generation();
    drop_old_vol3d_copies(frame.serial);
    drop_old_feedback_copies(frame.serial);
    set_write_note_serial(frame.serial);
    // With gpuperf_ab at 100, presents 0 to 99 run with the phase off and 100 to 199 with it on,
    // alternating from there. While it is off tracked_barriers is false, so do_barrier_command
    // skips no barrier.
    g_gpuperf_phase = s.gpuperf_ab > 0 ? ((present / uint64_t(s.gpuperf_ab)) & 1) != 0 : true;
    rs.tracked_barriers = g_gpuperf_phase && !s.pass_barriers_full;

    census_step(rs, present, s.census_sec);
    release_used_objs();
    clear_compute_window(rs);
    rs.write_window.reset();
    reset_submission_state(rs);
    forget_draw_command_buffer();
    place_support_block(rs, frame);
    reset_scale_blocks(rs);
    per_present_texture_work(frame, feedback_record); // residency and loading-screen defragmentation
    return rs;
}

void replay_lists(ReplayState& rs, const std::vector<Ref<CmdList>>& lists) {
    RstatsTimer timed(kRsReplayTicks);
    for (const Ref<CmdList>& l : lists)
        if (l) run_list(rs, *l, 0);
}

// Closes whatever the lists left open, so that the command buffer can end. The overlap group and
// the two windows go first, then the pass, because the queries were begun outside a render pass
// and must end outside one.
void replay_end_submit(ReplayState& rs, Frame& frame) {
    flush_overlap_group(rs);
    close_compute_window(rs);
    close_pending_wm(rs);
    end_pass(rs, false, "replay_end_submit", 6682);
    auto& vk = gfx::vk_entry_points;
    for (QueryState* q : {&rs.occlusion, &rs.pipeline_stats}) {
        if (q->pool && q->active >= 0) vk.vkCmdEndQuery(frame.cmd, q->pool, uint32_t(q->active));
        q->active = -1;
    }
    // A transform feedback stream query is begun with the indexed call, so it needs the matching
    // indexed end.
    if (rs.xfb_stream.pool && rs.xfb_stream.active >= 0 && vk.vkCmdEndQueryIndexedEXT)
        vk.vkCmdEndQueryIndexedEXT(frame.cmd, rs.xfb_stream.pool, uint32_t(rs.xfb_stream.active), 0);
    rs.xfb_stream.active = -1;
    // Debug groups the game pushed but did not pop are closed here, which keeps begin and end
    // labels balanced within the submission.
    while (rs.debug_depth > 0) {
        if (vk.vkCmdEndDebugUtilsLabelEXT) vk.vkCmdEndDebugUtilsLabelEXT(frame.cmd);
        --rs.debug_depth;
    }
    compute_out_submit_end(frame);
    // From here on do_write_memory and the other handlers that test rs.frame do nothing until the
    // next begin_replay.
    rs.frame = nullptr;
    set_write_note_serial(0);
}

} // namespace zelk::nvn
