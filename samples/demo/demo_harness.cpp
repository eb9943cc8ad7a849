// The demo's harness part: the run's [test] replay (demo_pad.nxin) gives player 1's buttons per
// frame, and the harness steps one frame each time the play layer's frame hook runs. After each
// frame of the play part's loop the guest reads player 1's full-key ring until the frame's
// buttons show: none before the recording's first press, B for frames 2-5, X and Y for 6-7,
// none again from 8 and past the recording's end. Checks 35-39.
#include "demo_lifted.h"

namespace {

constexpr uint64_t kB = 2, kXY = 4 | 8;
constexpr uint64_t kWaitPasses = 400; // a frame's buttons reach the rings within this (2 s of passes)

uint64_t expected_buttons(uint32_t frame) {
    return frame >= 2 && frame < 6 ? kB : frame >= 6 && frame < 8 ? kXY : 0;
}
uint32_t check_number(uint32_t frame) {
    return frame < 2 ? 35 : frame < 6 ? 36 : frame < 8 ? 37 : frame < 10 ? 38 : 39;
}

uint32_t g_seen = 0; // frames whose buttons showed

} // namespace

uint32_t check_harness_frame(GuestContext* ctx, const DemoGuest& g, uint32_t frame) {
    const uint64_t want = expected_buttons(frame);
    uint64_t buttons = ~0ull, sample = 0;
    for (PassBudget budget(kWaitPasses); budget.left(sample);) {
        if (demo_player1_buttons(buttons, sample) && (buttons & 0xFFFF) == want) break;
        g.svc(ctx, 0x0B, {1000000});
    }
    if ((buttons & 0xFFFF) != want) {
        g.debug_print(ctx,
                      "demo: harness: frame %u shows buttons 0x%llx (sample %llu), the replay gives 0x%llx",
                      frame, static_cast<unsigned long long>(buttons),
                      static_cast<unsigned long long>(sample), static_cast<unsigned long long>(want));
        return check_number(frame);
    }
    if (++g_seen == 12)
        g.debug_print(
            ctx, "demo: harness: 12 frames stepped by the frame hook; player 1 showed the replay's buttons "
                 "frame by frame (none, B for frames 2-5, X+Y for 6-7, none from 8 and past its end at 10)");
    return 0;
}
