// Overlay input against a real Dear ImGui 1.86 context (headless, fonts built): what the
// overlay consumes, the pad chord and held-back buttons, the stick's d-pad hysteresis, and a
// scripted click on the Gamepad tab's rows.
#include "hid/controller_rows.h"
#include "hid/overlay_input.h"
#include "hid/play_event.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

using namespace zelk::hid;

namespace {

// Bits of the pad's button word. The overlay's stick_bits uses the same positions, so kUp also
// tests the stick's up direction, and bit 15 is down.
constexpr uint64_t kPlus = 1ull << 10, kMinus = 1ull << 11, kA = 1ull << 0, kUp = 1ull << 13;

// Each test gets its own ImGui context and overlay state. The default draw puts one 200 x 200
// window at the origin, which makes (50, 50) a point over the overlay and (500, 500) a point
// beside it; a test may replace draw with its own content.
struct OverlayFixture : ::testing::Test {
    OverlayInput overlay;
    std::function<void()> draw = [] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(200, 200));
        ImGui::Begin("menus");
        ImGui::TextUnformatted("hello");
        ImGui::End();
    };

    void SetUp() override {
        overlay.ui = ImGui::CreateContext();
        ImGui::SetCurrentContext(overlay.ui);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(800, 600);
        // Without an ini file ImGui neither loads nor saves window state, so one run can't
        // influence the next.
        io.IniFilename = nullptr;
        unsigned char* pixels;
        int w, h;
        // Called for its side effect: it builds the font atlas, which NewFrame requires even
        // though nothing is rendered here. The pixels are not used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        init_overlay_ui_input(overlay.ui);
    }
    void TearDown() override { ImGui::DestroyContext(overlay.ui); }

    // Runs one whole UI frame under the overlay's mutex. The prepare step has to come before
    // NewFrame, because NewFrame is where ImGui reads its inputs; the fixed time step keeps the
    // frames repeatable.
    void frame() {
        std::lock_guard<std::mutex> lock(overlay.ui_mutex);
        ImGui::SetCurrentContext(overlay.ui);
        ImGui::GetIO().DeltaTime = 1.0f / 60;
        prepare_overlay_ui_frame(overlay);
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }
};

} // namespace

TEST(OverlayKeys, ScancodeTable) {
    struct Case {
        uint32_t scancode;
        int key;
    };
    // The cases sit at the ends of each run, where an offset error would show: letters are 4 to
    // 29, digits 30 to 38 for 1 to 9 with 0 after them at 39, and function keys 58 to 69. The last
    // three have no UI key and must give 0.
    const Case cases[] = {{4, UiKey_A},
                          {29, UiKey_Z},
                          {30, UiKey_1},
                          {38, UiKey_9},
                          {39, UiKey_0},
                          {58, UiKey_F1},
                          {69, UiKey_F12},
                          {40, UiKey_Enter},
                          {44, UiKey_Space},
                          {76, UiKey_Delete},
                          {82, UiKey_UpArrow},
                          {224, UiKey_LeftCtrl},
                          {230, UiKey_RightAlt},
                          {227, 0},
                          {70, 0},
                          {88, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(scancode_to_ui_key(c.scancode), c.key) << c.scancode;
}

TEST_F(OverlayFixture, KeysPointerAndTheKeyboardQuestion) {
    // Hidden: only the overlay key is taken, its release too; the mods key is ordinary unless
    // the Mods window has content.
    EXPECT_FALSE(route_to_overlay(overlay, make_key_event(true, 4, 'a', 0, false, 0)));
    // Scancode 65 is the mods key. No mods_window_available hook is set yet, so the key is left to
    // the game.
    EXPECT_FALSE(route_to_overlay(overlay, make_key_event(true, 65, 0, 0, false, 0)));
    EXPECT_TRUE(route_to_overlay(overlay, make_key_event(true, 58, 0, 0, false, 0)));
    EXPECT_TRUE(overlay.visible);
    // The release is consumed as well, but only the press toggles, so the overlay stays open.
    EXPECT_TRUE(route_to_overlay(overlay, make_key_event(false, 58, 0, 0, false, 0)));
    EXPECT_TRUE(overlay.visible);
    // WantCaptureMouse over the window (once it exists), not beside it.
    frame();
    // ImGui works out hovering in NewFrame, so a motion is judged by the answer of the last frame.
    // The first move to a new place therefore has its result ignored, and the second, after a
    // frame, is the one checked.
    route_to_overlay(overlay, make_motion_event(0, 0, 50, 50, false, 0));
    frame();
    EXPECT_TRUE(route_to_overlay(overlay, make_motion_event(0, 0, 50, 60, false, 0)));
    route_to_overlay(overlay, make_motion_event(0, 0, 500, 500, false, 0));
    frame();
    EXPECT_FALSE(route_to_overlay(overlay, make_motion_event(0, 0, 500, 510, false, 0)));
    // Keys reach ImGui's key state and modifiers.
    route_to_overlay(overlay, make_key_event(true, 224, 0, 0, false, 0));
    route_to_overlay(overlay, make_key_event(true, 4, 'a', 0, false, 0));
    EXPECT_TRUE(ImGui::GetIO().KeysDown[UiKey_A]);
    EXPECT_TRUE(ImGui::GetIO().KeyCtrl);
    overlay.mods_window_available = [] { return true; };
    EXPECT_TRUE(route_to_overlay(overlay, make_key_event(true, 65, 0, 0, false, 0)));
    EXPECT_TRUE(overlay.mods_mode);
    // From the mods view the overlay key first goes back to the menus with the overlay still open;
    // only the next press closes it.
    EXPECT_TRUE(route_to_overlay(overlay, make_key_event(true, 58, 0, 0, false, 0)));
    EXPECT_FALSE(overlay.mods_mode);
    EXPECT_TRUE(overlay.visible);
    EXPECT_TRUE(route_to_overlay(overlay, make_key_event(true, 58, 0, 0, false, 0)));
    EXPECT_FALSE(overlay.visible);
    // With the keyboard question open, keys go to it and mouse motion is consumed regardless.
    int question_events = 0;
    // The overlay was just closed, so from here on it is the open question alone that claims
    // input.
    overlay.sync_keyboard_question = [] { return true; };
    overlay.keyboard_question_input = [&](const PlayEvent&) { ++question_events; };
    EXPECT_TRUE(route_to_overlay(overlay, make_key_event(true, 5, 'b', 0, false, 0)));
    EXPECT_TRUE(route_to_overlay(overlay, make_text_event("b", 0)));
    EXPECT_EQ(question_events, 2);
    // (700, 500) lies outside the window, yet the motion is consumed. Losing focus is still passed
    // on, so the rest of the program can react to it.
    EXPECT_TRUE(route_to_overlay(overlay, make_motion_event(0, 0, 700, 500, false, 0)));
    EXPECT_FALSE(route_to_overlay(overlay, make_plain_event(kEvFocusLost, 0)));
}

TEST_F(OverlayFixture, ChordOpensAndWithholdsButtonsUntilReleased) {
    // The result is the mask of buttons withheld from the game: 0 lets all of them through, and
    // all ones, returned while the overlay is open, blocks everything.
    EXPECT_EQ(overlay_pad_input(overlay, kMinus, 0, 0, 0, 0), 0u);
    EXPECT_EQ(overlay_pad_input(overlay, kMinus | kPlus, 0, 0, 0, 0), ~0ull);
    EXPECT_TRUE(overlay.visible);
    EXPECT_EQ(overlay_pad_input(overlay, kMinus | kPlus | kA, 0, 0, 0, 0),
              ~0ull); // a third button: nothing more
    EXPECT_TRUE(overlay.visible);
    // Closing with the chord again: both stay withheld until each is released.
    overlay_pad_input(overlay, kA, 0, 0, 0, 0);
    // Both chord buttons were released in the step before, so pressing them again counts as a new
    // chord. On closing, the mask shrinks from all ones to exactly the buttons held at that
    // moment, here bits 0, 10 and 11.
    overlay_pad_input(overlay, kA | kPlus, 0, 0, 0, 0);
    EXPECT_EQ(overlay_pad_input(overlay, kA | kPlus | kMinus, 0, 0, 0, 0), kA | kPlus | kMinus);
    EXPECT_FALSE(overlay.visible);
    EXPECT_EQ(overlay_pad_input(overlay, kPlus | kMinus, 0, 0, 0, 0), kPlus | kMinus);
    EXPECT_EQ(overlay_pad_input(overlay, kMinus, 0, 0, 0, 0), kMinus);
    // A was let go earlier and is pressed afresh, so it reaches the game, while minus, held since
    // the chord, stays withheld.
    EXPECT_EQ(overlay_pad_input(overlay, kMinus | kA, 0, 0, 0, 0), kMinus);
    EXPECT_EQ(overlay_pad_input(overlay, kA, 0, 0, 0, 0), 0u);
}

TEST_F(OverlayFixture, StickHysteresisDrivesNavigation) {
    overlay.visible = true;
    struct Step {
        int32_t ly;
        bool up;
    };
    // The direction turns on at 18000 and off only below 12000. So 12000 keeps it on after 18000,
    // though 17999 was not enough to start it, and a stick resting near one limit does not
    // flicker.
    const Step steps[] = {{17999, false}, {18000, true}, {12000, true}, {11999, false}, {-18000, false}};
    for (const Step& s : steps) {
        overlay_pad_input(overlay, 0, 0, s.ly, 0, 0);
        EXPECT_EQ((overlay.stick_bits & kUp) != 0, s.up) << s.ly;
        frame();
        // The navigation input stays down between frames while held.
        std::lock_guard<std::mutex> lock(overlay.ui_mutex);
        // frame() takes the same non-recursive mutex, so the lock is taken only after it returns.
        // ImGui 1.86 clears NavInputs when a frame ends, so the prepare step must set them again
        // for the next frame, and that is what is read here.
        ImGui::SetCurrentContext(overlay.ui);
        prepare_overlay_ui_frame(overlay);
        EXPECT_EQ(ImGui::GetIO().NavInputs[ImGuiNavInput_DpadUp], s.up ? 1.0f : 0.0f) << s.ly;
    }
    EXPECT_NE(overlay.stick_bits & (1ull << 15), 0u); // down
    overlay_pad_input(overlay, 0, 0, 0, 32767, -32767);
    EXPECT_FLOAT_EQ(overlay.right_x, 1.0f);
    EXPECT_FLOAT_EQ(overlay.right_y, -1.0f);
}

TEST_F(OverlayFixture, ClickingTheGamepadTabsRadioButtons) {
    PlaySettings working;
    working.pad.gyro_scale = 9.0; // outside its slider: kept until the slider moves
    bool changed = false;
    GamepadPanelStatus status;
    status.open_count = 1;
    status.names = "pad one";
    draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(780, 590));
        ImGui::Begin("Gamepad");
        // A frame reports only its own change, so the results are accumulated; a false value later
        // means that no frame so far changed anything.
        changed |= draw_gamepad_rows(working, status);
        ImGui::End();
    };
    overlay.visible = true;
    // The window does not exist until it has been drawn once, and the lookup by name below would
    // find nothing.
    frame();
    auto id_of = [&](const char* label) {
        ImGuiWindow* w = ImGui::FindWindowByName("Gamepad");
        // ImGui hashes a label with the ID of its window. This matches only while the rows are
        // drawn directly in the window, without an extra ID scope or child window around them.
        return w->GetID(label);
    };
    // Finds a row by moving the pointer down the window until ImGui hovers it.
    auto point_at = [&](const char* label) {
        ImGuiID id = id_of(label);
        for (float y = 0; y < 590; y += 2) {
            route_to_overlay(overlay, make_motion_event(0, 0, 14, y, false, 0));
            frame();
            if (GImGui->HoveredIdPreviousFrame == id || GImGui->HoveredId == id) return y;
        }
        // A fatal assertion can't be used in a lambda that returns a value, so a missing row is
        // recorded as a failure and the test goes on with y = 0.
        ADD_FAILURE() << "no row " << label;
        return 0.0f;
    };
    // Press and release need a frame each: ImGui 1.86 looks at the button state once per frame, so
    // both within one frame would leave no click to see.
    auto click = [&](float y) {
        route_to_overlay(overlay, make_button_event(true, 1, 1, 14, y, 0, 0));
        frame();
        route_to_overlay(overlay, make_button_event(false, 1, 1, 14, y, 0, 0));
        frame();
    };
    ASSERT_TRUE(working.pad.label_abxy);
    click(point_at("Buttons by label (Xbox A = console A)")); // the selected one
    EXPECT_TRUE(working.pad.label_abxy);
    EXPECT_FALSE(changed);
    click(point_at("Buttons by position (bottom button = console B)"));
    EXPECT_FALSE(working.pad.label_abxy);
    EXPECT_TRUE(changed);
    // The out-of-range value has survived every frame drawn and both clicks, so drawing its slider
    // does not clamp it.
    EXPECT_EQ(working.pad.gyro_scale, 9.0);
}
