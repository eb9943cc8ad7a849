// The play input source, the pad mapping, the rumble rules on a simulated clock, the text
// pieces and the typography fold.
#include "hid/input_mapper.h"
#include "play/host_pumps.h"
#include "play/pad_gather.h"
#include "play/platform_layer.h"
#include "play/play_source.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zelk;
using namespace zelk::play;

namespace {

uint64_t g_clock = 0;
uint64_t sim_clock() {
    return g_clock;
}

constexpr double kPi = 3.14159265358979323846;

} // namespace

TEST(PlaySource, StickMergeClampsOnTheCircle) {
    int32_t x = 0, y = 0;
    merge_stick(1.0f, 0.0f, 32767, 0, x, y);
    EXPECT_EQ(x, 32767);
    EXPECT_EQ(y, 0);
    merge_stick(1.0f, 1.0f, 0, 0, x, y); // a diagonal keeps its direction, not per axis
    EXPECT_EQ(x, 23170);
    EXPECT_EQ(y, 23170);
    merge_stick(-0.5f, 0.0f, -100, 0, x, y);
    EXPECT_EQ(x, -16484); // -16383.5 - 100, halves away from zero
}

TEST(PlaySource, IdlePollIsNeutralAndTheFirstPollDoesNotRotate) {
    hid::PlaySettings settings;
    hid::InputMapper mapper(settings);
    PlaySource source(&mapper, sim_clock);
    PadBlock block;
    block.motion.angular_velocity[2] = 1.0f;
    source.set_pad_block(block);
    g_clock = 1000000000;
    hid::InputState state;
    source.poll(state);
    const hid::PadInput& p = state.pads[0];
    EXPECT_EQ(p.buttons, 0u);
    EXPECT_EQ(p.left_x | p.left_y | p.right_x | p.right_y, 0);
    EXPECT_EQ(p.acceleration[2], -1.0f);
    EXPECT_EQ(p.direction[0], 1.0f);
    EXPECT_EQ(p.direction[4], 1.0f);
    EXPECT_EQ(state.mouse.connected, 0);
    g_clock += 600000000; // a pause over 0.5 s does not rotate either
    source.poll(state);
    EXPECT_EQ(state.pads[0].direction[0], 1.0f);
}

// A constant rate over 1 s in 5 ms polls turns the direction by 2 pi w about the axis.
TEST(PlaySource, ConstantRateIntegratesToTheRotation) {
    const float w = 0.125f; // rotations per second: an eighth of a turn
    Orientation o;
    float rate[3] = {0, 0, w}, accel[3] = {0, 0, 0};
    for (int i = 0; i < 200; ++i)
        integrate_orientation(o, rate, accel, 0.005, 0.5);
    double a = 2 * kPi * w;
    EXPECT_NEAR(o.direction[0], std::cos(a), 1e-4);
    EXPECT_NEAR(std::fabs(o.direction[1]), std::sin(a), 1e-4);
    EXPECT_NEAR(o.direction[8], 1.0, 1e-5);
    EXPECT_NEAR(o.angle[2], w, 1e-5);
}

// Drift correction applies only between 0.85 g and 1.15 g.
TEST(PlaySource, DriftCorrectionOnlyNearOneG) {
    float rate[3] = {0, 0, 0};
    for (float g : {0.8f, 1.2f, 1.0f}) {
        Orientation o;
        float accel[3] = {g * 0.6f, 0, -g * 0.8f};
        integrate_orientation(o, rate, accel, 0.01, 0.5);
        bool moved = o.direction[2] != 0.0f || o.direction[0] != 1.0f;
        EXPECT_EQ(moved, g == 1.0f) << g;
    }
    Orientation o;
    float accel[3] = {0.6f, 0, -0.8f};
    integrate_orientation(o, rate, accel, 0.0, 0.5);
    EXPECT_EQ(o.direction[2], 0.0f); // dt 0: nothing
}

TEST(PadMapping, DeadzoneAndStickMaximumTable) {
    struct Row {
        double deadzone, stick_max;
        int16_t left_x, right_x;
        int32_t want_left, want_right;
    };
    const Row rows[] = {
        {0.2, 0.9, int16_t(0.9 * 32768), int16_t(0.9 * 32768), 32767,
         28671},                                   // left saturates at 90 %, right does not
        {0.2, 0.9, int16_t(0.2 * 32768), 0, 0, 0}, // inside the dead zone
        {0.1, 1.0, 32767, 32767, 32767, 32767},
        {0.0, 0.5, int16_t(0.25 * 32768), 0, 16384, 0},
        {0.95, 1.0, 32767, 0, 32757, 0}, // the dead zone is clamped to 0.9
    };
    for (const Row& r : rows) {
        hid::PlaySettings s;
        s.pad.deadzone = r.deadzone;
        s.pad.right_deadzone = r.deadzone;
        s.pad.stick_max = r.stick_max;
        RawPad raw;
        raw.axes[0] = r.left_x;
        raw.axes[2] = r.right_x;
        ConsolePad c;
        map_pad_state(raw, s, false, c);
        EXPECT_NEAR(c.left[0], r.want_left, 2) << r.deadzone << " " << r.stick_max;
        EXPECT_NEAR(c.right[0], r.want_right, 2) << r.deadzone << " " << r.stick_max;
    }
}

TEST(PadMapping, FacesByPositionByLabelAndByPadmap) {
    hid::PlaySettings s;
    RawPad raw;
    raw.buttons = 1u << 0; // south
    ConsolePad c;
    map_pad_state(raw, s, false, c);
    EXPECT_EQ(c.buttons, kBtnB);
    face_labels_for_kind(2, raw.face_label); // Cross on the south button
    map_pad_state(raw, s, true, c);
    EXPECT_EQ(c.buttons, kBtnA);
    s.padmap[0] = kBtnZR;
    map_pad_state(raw, s, true, c);
    EXPECT_EQ(c.buttons, kBtnZR);
    RawPad trig;
    trig.axes[4] = 32767 * 0.35 + 1;
    map_pad_state(trig, hid::PlaySettings{}, false, c);
    EXPECT_EQ(c.buttons, kBtnZL);
}

TEST(Rumble, MotorValuesAndTheSendRules) {
    EXPECT_EQ(rumble_motor_value(0.01), 4096);
    EXPECT_EQ(rumble_motor_value(0.5), 32768);
    EXPECT_EQ(rumble_motor_value(1.0), 61440);
    EXPECT_EQ(rumble_motor_value(0.0), 0);
    EXPECT_EQ(rumble_motor_value(3.0), 61440);

    RumbleSender r;
    const uint64_t ms = 1000000;
    EXPECT_TRUE(r.decide(4096, 0, 1000 * ms));     // from silence: at once
    EXPECT_FALSE(r.decide(8192, 0, 1030 * ms));    // a change within 66 ms waits
    EXPECT_TRUE(r.decide(8192, 0, 1066 * ms));     // ... until 66 ms passed
    EXPECT_FALSE(r.decide(8192, 0, 1166 * ms));    // unchanged: not before 100 ms
    EXPECT_TRUE(r.decide(8192, 0, 1166 * ms + 1)); // then again
    EXPECT_TRUE(r.decide(0, 0, 1167 * ms));        // to silence: at once
    EXPECT_FALSE(r.decide(0, 0, 2000 * ms));       // silence is not repeated
}

// A button pressed while the keyboard question was open stays from the game until released.
TEST(Rumble, OverlayHoldKeepsButtonsUntilReleased) {
    OverlayPadHold hold;
    EXPECT_EQ(hold.hold_back(kBtnA, 0, 0, true), ~0ull);
    EXPECT_EQ(hold.hold_back(kBtnA, 0, 0, false) & kBtnA, kBtnA);
    EXPECT_EQ(hold.hold_back(0, 0, 0, false), 0u);
    EXPECT_EQ(hold.hold_back(kBtnA, 0, 0, false), 0u);
}

TEST(TextInput, LongCommitsSplitOnCharacterBoundaries) {
    auto pieces = split_text_input("abcdefghijklmnopqrst");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "abcdefghijklmno");
    EXPECT_EQ(pieces[1], "pqrst");
    // The 16th byte inside a two-byte character: the first piece stops before it.
    pieces = split_text_input("abcdefghijklmn\xc3\xa9z");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "abcdefghijklmn");
    EXPECT_EQ(pieces[1], "\xc3\xa9z");
    EXPECT_TRUE(split_text_input("").empty());
}

TEST(TextInput, TypographyFoldsToAscii) {
    EXPECT_EQ(
        fold_typography(
            "it\xe2\x80\x99s\xe2\x80\xa6 \xe2\x80\x9cok\xe2\x80\x9d \xe2\x80\x94 caf\xc3\xa9\xe3\x80\x80!"),
        "it's... \"ok\" - caf\xc3\xa9 !");
}

// The firmware text is the DMI file's first line as Python reads it, trimmed and lower-cased
// (empty on a machine without the file).
TEST(Firmware, BiosTextMatchesTheDmiFile) {
    std::string want =
        qorn_test::run("python3 -c \"import os; p='/sys/class/dmi/id/product_name'; "
                       "print(open(p).readline().strip().lower() if os.path.exists(p) else '', end='')\"");
    EXPECT_EQ(bios_text("product_name"), want);
    EXPECT_EQ(trim_lower(" \tAbC Deck\n"), "abc deck");
    EXPECT_EQ(trim_lower(" \t\n"), "");
}
