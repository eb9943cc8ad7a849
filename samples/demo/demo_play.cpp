// The demo's play part: the game's frame loop. Each frame calls game_frame_update, the function
// the demo exports for the runtime's game glue; the play layer hooks it, so its per-frame work
// (and the test harness's frame step) runs on this thread once a frame. The harness part checks
// what reached the pads after each frame. Checks 32-34.
#include "demo_lifted.h"

#include <atomic>

// The runtime's entry-hook site, which recompiled code calls first in a function that has one.
extern "C" int32_t nx_hook_entry(GuestContext* ctx, uint64_t site);

namespace {

std::atomic<uint32_t> g_frame_updates{0};
constexpr uint32_t kFrames = 12;

} // namespace

void demo_frame_update(GuestContext* ctx) {
    if (nx_hook_entry(ctx, demo_symbol("game_frame_update")) != 0) return; // a hook took its place
    g_frame_updates.fetch_add(1);
}

uint32_t run_play_demo(GuestContext* ctx, const DemoGuest& g) {
    const uint64_t update = demo_symbol("game_frame_update");
    if (!update) return 32;
    const uint32_t before = g_frame_updates.load();
    uint32_t failed = 0;
    for (uint32_t f = 0; f < kFrames && !failed; ++f) {
        const uint64_t saved_lr = ctx->x[30];
        ctx->x[30] = ctx->current_function;
        call_indirect(ctx, update);
        ctx->x[30] = saved_lr;
        // The hook leaves the function's own body in place: it ran once for this frame.
        if (g_frame_updates.load() - before != f + 1) return 33;
        failed = check_harness_frame(ctx, g, f);
    }
    if (failed) return failed;
    g.debug_print(
        ctx,
        "demo: play: the frame loop called game_frame_update %u times; the play layer's hook ran on each "
        "call and its body still ran",
        kFrames);
    return 0;
}
