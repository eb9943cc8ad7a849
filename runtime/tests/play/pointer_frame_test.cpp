// The frame hook's pointer rules: the letter-box picture and the point mapping, the map cursor's
// stick, and the pad buttons that Joy-Con 2 mouse clicks hold (on a simulated clock).
#include "play/pointer_frame.h"

#include <gtest/gtest.h>

using namespace zelk::play;

TEST(PointerFrame, LetterboxAndPictureMapping) {
    struct Row {
        int ww, wh, ow, oh;
        bool keep;
        PictureRect want;
    };
    const Row rows[] = {
        {1920, 1080, 1600, 900, true, {0, 0, 1920, 1080}},       // the same shape: the whole window
        {1000, 1000, 1600, 900, true, {0, 218.75, 1000, 562.5}}, // wider picture: bars above and below
        {900, 500, 800, 600, true, {(900 - 2000.0 / 3) / 2, 0, 2000.0 / 3, 500}}, // narrower: bars left and
                                                                                  // right
        {1000, 1000, 1600, 900, false, {0, 0, 1000, 1000}},                       // keep aspect off
        {1000, 1000, 0, 900, true, {0, 0, 1000, 1000}},                           // no output size
        {0, 0, 1600, 900, true, {0, 0.21875, 1, 0.5625}},                         // minimised: 1 x 1
    };
    for (const Row& r : rows) {
        PictureRect p = letterbox(r.ww, r.wh, r.ow, r.oh, r.keep);
        EXPECT_DOUBLE_EQ(p.x, r.want.x) << r.ww << "x" << r.wh;
        EXPECT_DOUBLE_EQ(p.y, r.want.y) << r.ww << "x" << r.wh;
        EXPECT_DOUBLE_EQ(p.width, r.want.width) << r.ww << "x" << r.wh;
        EXPECT_DOUBLE_EQ(p.height, r.want.height) << r.ww << "x" << r.wh;
    }
    const PictureRect p = letterbox(1000, 1000, 1600, 900, true);
    double x = 0, y = 0;
    EXPECT_TRUE(window_to_picture(p, 500, 500, x, y));
    EXPECT_DOUBLE_EQ(x, 0.5);
    EXPECT_DOUBLE_EQ(y, 0.5);
    EXPECT_TRUE(window_to_picture(p, 0, 218.75, x, y));  // the top-left corner is inside
    EXPECT_FALSE(window_to_picture(p, 1000, 500, x, y)); // x = 1 is outside
    EXPECT_FALSE(window_to_picture(p, 500, 100, x, y));  // on the bar
    EXPECT_DOUBLE_EQ(y, (100 - 218.75) / 562.5);
}

TEST(PointerFrame, MapCursorStick) {
    struct Row {
        double dx, dy;
        int height;
        double elapsed;
        float x, y;
    };
    const Row rows[] = {
        {40, 0, 1000, 0.1, 0.5f, 0.0f},     // 40 / (0.8 * 1000 * 0.1)
        {0, 40, 1000, 0.1, 0.0f, -0.5f},    // down on screen is down on the stick
        {400, -400, 1000, 0.1, 1.0f, 1.0f}, // clamped
        {0.4, 0, 1000, 0.0, 0.5f, 0.0f},    // elapsed at least 1 ms
        {0.4, 0, 1, 0.5, 1.0f, 0.0f},       // a height below 2 counts as 1
    };
    for (const Row& r : rows) {
        float out[2] = {9, 9};
        map_cursor_stick(r.dx, r.dy, r.height, r.elapsed, out);
        EXPECT_FLOAT_EQ(out[0], r.x) << r.dx << "," << r.dy;
        EXPECT_FLOAT_EQ(out[1], r.y) << r.dx << "," << r.dy;
    }
}

TEST(PointerFrame, ClicksHoldRAndZrFor50msAfterTheLastClick) {
    Jc2ClickHold hold;
    const uint64_t t = 1000000000;
    EXPECT_EQ(hold.update(true, true, 1, 1, t), kPadR);            // left pressed and held
    EXPECT_EQ(hold.update(true, true, 0, 0, t + 10000000), kPadR); // released: held on
    EXPECT_EQ(hold.update(true, true, 0, 0, t + 49999999), kPadR);
    EXPECT_EQ(hold.update(true, true, 0, 0, t + 50000000), 0u);     // 50 ms after the click
    EXPECT_EQ(hold.update(true, true, 2, 2, t + 60000000), kPadZR); // right
    EXPECT_EQ(hold.update(true, true, 3, 1, t + 70000000), kPadR | kPadZR);
    EXPECT_EQ(hold.update(false, true, 3, 0, t + 71000000), 0u); // not active: cleared
    EXPECT_EQ(hold.update(true, true, 0, 0, t + 72000000), 0u);  // and the deadlines with it
    EXPECT_EQ(hold.update(true, false, 1, 1, t + 73000000), 0u); // not enabled
}
