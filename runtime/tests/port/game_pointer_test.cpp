// The game pointer's own rules: the picture-to-game mapping with the ultrawide widening, the
// mouse block's "active" rule, and which movement events the trace logs.
#include <gtest/gtest.h>

#include <cstring>

#include "port/game_pointer.h"

using namespace zelk::port;

// The rows fit a widening about the picture's centre, on x only: ((x - 0.5) * k + 0.5) * 1920. For
// x 0.6 and k 2 that is 0.7 * 1920 = 1344. Results are clamped with both ends included, so 1920
// and 1080 can occur.
TEST(GamePointer, PicturePointsMapToTheGameSpaceWithTheWideningAndAreClamped) {
    struct Case {
        double x, y, k;
        int32_t px, py;
    };
    const Case cases[] = {{0.5, 0.5, 1, 960, 540},  {0.0, 0.0, 1, 0, 0},    {1.0, 1.0, 1, 1920, 1080},
                          {0.0, 0.25, 2, 0, 270},   {0.25, 0.5, 2, 0, 540}, {0.75, 0.5, 2, 1920, 540},
                          {0.6, 0.5, 2, 1344, 540}, {-0.1, 1.2, 1, 0, 1080}};
    for (const Case& c : cases) {
        int32_t p[2];
        picture_to_game_pointer(c.x, c.y, c.k, p);
        EXPECT_EQ(p[0], c.px) << c.x << " k " << c.k;
        EXPECT_EQ(p[1], c.py) << c.y;
    }
    // And back: the desktop pointer follows the game's pointer.
    const int32_t p[2] = {1344, 540};
    double x = 0, y = 0;
    game_pointer_to_picture(p, 2, &x, &y);
    // The inverse of the 1344 row: 1344 / 1920 = 0.7, and 0.2 from the centre divided by k 2 gives
    // 0.6.
    EXPECT_NEAR(x, 0.6, 1e-9);
    EXPECT_NEAR(y, 0.5, 1e-9);
}

TEST(GamePointer, ASideIsActiveWhenPresentAndForcedOrEnabledAllowedAndEngaged) {
    struct Case {
        uint8_t a[4], b[4]; // forced, allowed, engaged, present
        // One byte for both sides, unlike the four flags, which each side has for itself.
        uint8_t enabled;
        bool active;
    };
    // Forced replaces the enabled, allowed and engaged conditions but not present. Present and
    // enabled count only when exactly 1: the rows with a 2 in either are inactive.
    const Case cases[] = {{{0, 1, 1, 1}, {0, 0, 0, 0}, 1, true},  {{0, 1, 1, 1}, {0, 0, 0, 0}, 0, false},
                          {{1, 0, 0, 1}, {0, 0, 0, 0}, 0, true},  {{1, 0, 0, 0}, {0, 0, 0, 0}, 1, false},
                          {{0, 0, 1, 1}, {0, 0, 0, 0}, 1, false}, {{0, 0, 0, 0}, {0, 1, 1, 1}, 1, true},
                          {{0, 1, 1, 2}, {0, 0, 0, 0}, 1, false}, {{0, 1, 1, 1}, {0, 0, 0, 0}, 2, false}};
    for (const Case& c : cases) {
        // Zeroed, so every byte a row does not set reads as off.
        uint8_t block[256] = {};
        std::memcpy(block + 0x5C, c.a, 4);
        std::memcpy(block + 0xBC, c.b, 4);
        block[0xE4] = c.enabled;
        const int32_t pointer[2] = {100, 200};
        std::memcpy(block + 0xDC, pointer, 8);
        const GamePointerState s = mouse_block_state(block);
        EXPECT_TRUE(s.valid);
        EXPECT_EQ(s.active, c.active) << int(c.a[0]) << int(c.a[1]) << int(c.a[2]) << int(c.a[3]) << " b "
                                      << int(c.b[1]) << " enabled " << int(c.enabled);
        // The position is read for inactive rows too.
        EXPECT_EQ(s.pointer[1], 200);
    }
}

TEST(GamePointer, TheMovementTraceLogsTheFirstFortyThenEveryTenthToFourHundred) {
    // Events count from 1, so 0 is not logged. The rule gives at most 40 + 36 = 76 lines, the last
    // at event 400.
    for (uint64_t e : {1, 2, 40, 50, 60, 390, 400})
        EXPECT_TRUE(movement_event_logged(e)) << e;
    for (uint64_t e : {0, 41, 45, 49, 401, 410, 1000})
        EXPECT_FALSE(movement_event_logged(e)) << e;
}
