// The demo's play part: the game's frame loop. Each frame calls game_frame_update, the function
// the demo exports for the runtime's game glue; the play layer hooks it, so its per-frame work
// (and the test harness's frame step) runs on this thread once a frame. Checks 32-34.
//
// How long the loop goes on depends on the run:
// - under the demo's own [test] replay: 12 frames, the harness part checking after each one
//   what reached the pads (demo_harness.cpp);
// - while a self-test plan ([play] selftest) or a harness script ([test] script) runs: frame
//   after frame, each one presented, until the plan or the script ends the run (or [boot]
//   max_seconds does), so that every step of theirs has frames to act on;
// - otherwise: 12 frames.
#include "demo_lifted.h"
#include "demo_present.h"
#include "demo_presenter.h"
#include "demo_settings.h"

#include <atomic>

// The runtime's entry-hook site, which recompiled code calls first in a function that has one.
extern "C" int32_t nx_hook_entry(GuestContext* ctx, uint64_t site);

namespace {

std::atomic<uint32_t> g_frame_updates{0};
constexpr uint32_t kFrames = 12;

// One frame: game_frame_update through the header's call path, as the game's loop calls it.
// 0, or 33 when the hook did not leave the function's own body in place.
uint32_t frame_update(GuestContext* ctx, uint64_t update) {
    const uint32_t before = g_frame_updates.load();
    const uint64_t saved_lr = ctx->x[30];
    ctx->x[30] = ctx->current_function;
    velorecomp_call_indirect(ctx, update);
    ctx->x[30] = saved_lr;
    return g_frame_updates.load() - before == 1 ? 0 : 33;
}

// Frames until the run's plan or script ends the process; returns only on a failed check.
uint32_t play_on(GuestContext* ctx, const DemoGuest& g, uint64_t update, uint64_t work) {
    stop_demo_presenter(ctx, g); // from here each frame of the loop is presented
    DemoFrames* frames = open_demo_frames(ctx, work);
    if (!frames) return 34;
    g.debug_print(ctx, "demo: play: a self-test plan or a harness script runs: the frame loop goes on, each "
                       "frame presented, until it ends the run");
    uint32_t failed = 0;
    while (!failed) {
        failed = frame_update(ctx, update);
        if (!failed && !present_demo_frame(frames)) failed = 34;
    }
    close_demo_frames(frames);
    return failed;
}

} // namespace

void demo_frame_update(GuestContext* ctx) {
    if (nx_hook_entry(ctx, demo_symbol("game_frame_update")) != 0) return; // a hook took its place
    g_frame_updates.fetch_add(1);
}

uint32_t run_play_demo(GuestContext* ctx, const DemoGuest& g, uint64_t work) {
    const uint64_t update = demo_symbol("game_frame_update");
    if (!update) return 32;
    if (!demo_run_setting("play", "selftest").empty() || !demo_run_setting("test", "script").empty())
        return play_on(ctx, g, update, work);
    const bool replay = !demo_run_setting("test", "replay").empty();
    for (uint32_t f = 0; f < kFrames; ++f) {
        if (uint32_t failed = frame_update(ctx, update)) return failed;
        if (!replay) continue;
        if (uint32_t failed = check_harness_frame(ctx, g, f)) return failed;
    }
    g.debug_print(
        ctx,
        "demo: play: the frame loop called game_frame_update %u times; the play layer's hook ran on "
        "each call and its body still ran%s",
        kFrames, replay ? "" : " (no [test] replay: the pads were not checked)");
    return 0;
}
