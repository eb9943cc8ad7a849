// Real SDL2 with the dummy video driver: virtual pads attached through SDL's virtual joystick
// API are reported, opened and rumbled like real ones; scripted input becomes play events.
#include "hid/host_gamepads.h"
#include "hid/play_event.h"
#include "hid/relative_mouse.h"
#include "hid/virtual_pad.h"
#include "sdl_pads.h"
#include "support/log_capture.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zelk::hid;

namespace {

// One static capture serves every test in the process, so lines logged by an earlier test are
// still there. A check that needs an exact number has to take a baseline count first, as the
// rumble check does.
qorn_test::LogCapture& log() {
    static qorn_test::LogCapture capture(
        zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "gamepads");
    return capture;
}

// The play layer's pump, reduced to the two gamepad events. Waits for the wanted one.
using sdl_pads::pump_until;

// Takes batches of up to 64 until a take returns 0, so a backlog longer than one batch is emptied
// too. Tests also call it to discard events they don't care about before a check on the exact
// number.
std::vector<PlayEvent> drain() {
    std::vector<PlayEvent> out;
    PlayEvent batch[64];
    size_t n;
    while ((n = take_play_events(batch, 64)) != 0)
        out.insert(out.end(), batch, batch + n);
    return out;
}

// SDL is started once for the suite, while pads and play events are cleared after each test. That
// keeps a test that stopped at a failed ASSERT from leaving its pad or its events to the next one.
class Gamepads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Called only to construct the capture before SDL starts, so that nothing logged from
        // there on is missed.
        log();
        sdl_pads::start_sdl(SDL_INIT_VIDEO);
    }
    void TearDown() override {
        // The order matters: the detach causes the removal event, pumping it posts a play event,
        // and the drain below then discards that event.
        if (vpad_joystick()) {
            vpad_detach();
            pump_until(SDL_CONTROLLERDEVICEREMOVED);
        }
        drain();
    }
};

} // namespace

TEST_F(Gamepads, VirtualPs5PadEndToEnd) {
    ASSERT_TRUE(vpad_command("attach ps5"));
    // The attach alone does not open the pad. The log lines, the kind and the play event checked
    // below exist only once the pump has handled SDL's added event.
    uint32_t id = pump_until(SDL_CONTROLLERDEVICEADDED);
    ASSERT_EQ(id, vpad_id());
    EXPECT_TRUE(log().has("vpad attached ps5 (054c:0ce6) id=" + std::to_string(id)));
    EXPECT_TRUE(log().has("gamepad " + std::to_string(id) + " added: \"")) << log().text();
    EXPECT_TRUE(log().has("kind=PlayStation rumble=1 gyro=0"));
    EXPECT_TRUE(log().has("gamepad " + std::to_string(id) + " sensors: accel=0 gyro=0 labels=0123"));
    EXPECT_EQ(gamepad_kind(id), kPadPlayStation);
    std::vector<PlayEvent> events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, kEvPadAdded);
    EXPECT_EQ(events[0].pad_id(), id);
    // A second report for an open pad changes nothing and posts nothing.
    on_gamepad_added(id, 0);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(open_gamepad_ids().size(), 1u);

    struct AxisCase {
        const char* command;
        int axis;
        Sint16 raw;
    };
    // A trigger's 0 to 1 covers the whole signed range, so half travel lands at -1, while a
    // stick's -1 to 1 is centred on 0 and -0.5 gives -16384.
    const AxisCase axes[] = {
        {"axis lt 0", 4, -32768},  {"axis lt 0.5", 4, -1},  {"axis lt 1", 4, 32767},
        {"axis lx -1", 0, -32768}, {"axis lx 1", 0, 32767}, {"axis ry -0.5", 3, -16384},
    };
    for (const AxisCase& c : axes) {
        ASSERT_TRUE(vpad_command(c.command)) << c.command;
        // SDL shows a virtual pad's new values only after an update, so reading the axis without
        // this would return the previous case's value.
        SDL_JoystickUpdate();
        EXPECT_EQ(SDL_JoystickGetAxis(vpad_joystick(), c.axis), c.raw) << c.command;
    }
    // Each line breaks a different rule: a trigger above 1, not a number, trailing characters, an
    // unknown axis, a button value other than 0 or 1, a missing component, an extra word, an
    // unknown pad type and an unknown command.
    for (const char* bad : {"axis lt 1.5", "axis lx nan", "axis lx 1x", "axis zz 0", "button south 2",
                            "gyro 0 0", "attach xbox extra", "attach gamecube", "wiggle"}) {
        EXPECT_FALSE(vpad_command(bad)) << bad;
        EXPECT_TRUE(log().has(std::string("vpad command rejected: '") + bad + "'")) << bad;
    }
    ASSERT_TRUE(vpad_command("button south 1"));
    SDL_JoystickUpdate();
    SDL_GameControllerUpdate();
    EXPECT_EQ(SDL_GameControllerGetButton(open_gamepad(id), SDL_CONTROLLER_BUTTON_A), 1);
    ASSERT_TRUE(vpad_command("button south 0"));
    SDL_JoystickUpdate();
    EXPECT_EQ(SDL_GameControllerGetButton(open_gamepad(id), SDL_CONTROLLER_BUTTON_A), 0);

    // Sensor values stay in the pad record (SDL2 has no virtual sensors).
    float g[3] = {};
    // No reading exists until a gyro command has been accepted, so this also shows that the
    // rejected "gyro 0 0" above stored nothing.
    EXPECT_FALSE(vpad_sensor(id, 1, g));
    ASSERT_TRUE(vpad_command("gyro 0.5 -1 2"));
    ASSERT_TRUE(vpad_sensor(id, 1, g));
    EXPECT_EQ(g[0], 0.5f);
    EXPECT_EQ(g[2], 2.0f);

    // Rumble reaches the pad's callback, logged once per change (SDL itself only extends an
    // unchanged request, so the callback sees changes only).
    const size_t logged_on = log().count("vpad rumble low=1000 high=2000"),
                 logged_off = log().count("vpad rumble low=0 high=0");
    // On, the same again, off, on: all four calls succeed, but the second never reaches the
    // callback. That leaves 3 requests, two new "on" lines and one new "off" line.
    EXPECT_TRUE(rumble_gamepad(id, 1000, 2000, 100));
    EXPECT_TRUE(rumble_gamepad(id, 1000, 2000, 100));
    EXPECT_TRUE(rumble_gamepad(id, 0, 0, 0));
    EXPECT_TRUE(rumble_gamepad(id, 1000, 2000, 100));
    VpadRumble r = vpad_rumble_state();
    EXPECT_EQ(r.requests, 3u);
    EXPECT_EQ(r.low, 1000);
    EXPECT_EQ(r.high, 2000);
    EXPECT_EQ(log().count("vpad rumble low=1000 high=2000"), logged_on + 2);
    EXPECT_EQ(log().count("vpad rumble low=0 high=0"), logged_off + 1);

    ASSERT_TRUE(vpad_command("detach"));
    EXPECT_EQ(pump_until(SDL_CONTROLLERDEVICEREMOVED), id);
    EXPECT_TRUE(log().has("gamepad " + std::to_string(id) + " removed"));
    EXPECT_TRUE(log().has("vpad detached"));
    // Once the removal has been pumped the id is no longer open: rumble is refused and the kind
    // falls back to kPadOther.
    EXPECT_FALSE(rumble_gamepad(id, 1, 1, 1));
    EXPECT_EQ(gamepad_kind(id), kPadOther);
    events = drain();
    // The queue was last empty after the repeated add, so a single event here also shows that the
    // axis, button, sensor and rumble steps posted nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, kEvPadRemoved);
}

TEST_F(Gamepads, KindsCommandsWithoutAPadAndFailedOpens) {
    struct KindCase {
        const char* word;
        uint8_t kind;
    };
    for (const KindCase& c :
         {KindCase{"xbox", kPadXbox}, KindCase{"ps4", kPadPlayStation}, KindCase{"console", kPadConsole}}) {
        ASSERT_TRUE(vpad_attach(c.word));
        uint32_t id = pump_until(SDL_CONTROLLERDEVICEADDED);
        EXPECT_EQ(gamepad_kind(id), c.kind) << c.word;
        // The PlayStation pad logged labels=0123; here the two digits within each pair are
        // swapped.
        if (c.kind == kPadConsole) {
            EXPECT_TRUE(log().has("gamepad " + std::to_string(id) + " sensors: accel=0 gyro=0 labels=1032"));
        }
        vpad_detach();
        pump_until(SDL_CONTROLLERDEVICEREMOVED);
    }
    // Discards the added and removed events of the three pads, so that the empty queues checked
    // below say something about the failed open.
    drain();
    // These lines are well formed and are refused only because no pad is attached.
    for (const char* cmd : {"axis lx 0", "button south 1", "gyro 0 0 0", "accel 1 1 1"})
        EXPECT_FALSE(vpad_command(cmd)) << cmd;
    // No pad has this id. A failed open is logged but posts no event, and removing a pad that was
    // never opened is just as silent.
    on_gamepad_added(987654, 0);
    EXPECT_TRUE(log().has("gamepad 987654: open failed: "));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(gamepad_kind(987654), kPadOther);
    on_gamepad_removed(987654, 0);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(display_count(), int(list_displays().size()));
}

TEST_F(Gamepads, ScriptedInputBecomesPlayEvents) {
    EXPECT_FALSE(input_text_command(nullptr, true));
    EXPECT_FALSE(input_text_command("", true));
    EXPECT_FALSE(input_text_command("mpos 10", true));
    // Releasing a command that has no release succeeds without its arguments being checked: "mpos
    // 10" lacks its y and was refused as a press just above. Neither this nor the vpad release
    // below posts an event.
    EXPECT_TRUE(input_text_command("mpos 10", false));
    EXPECT_FALSE(input_text_command("NoSuchKey", true));
    EXPECT_TRUE(input_text_command("vpad nonsense", false));
    ASSERT_TRUE(input_text_command("mpos 10 20", true));
    ASSERT_TRUE(input_text_command("Mouse2", true));
    ASSERT_TRUE(input_text_command("A", true));
    ASSERT_TRUE(input_text_command("A", false));
    ASSERT_TRUE(input_text_command("WheelDown", true));
    ASSERT_TRUE(input_text_command("WheelDown", false));
    std::vector<PlayEvent> e = drain();
    // Six accepted inputs give five events, because releasing the wheel posts nothing.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].kind, kEvMouseMotion);
    EXPECT_EQ(e[0].get<float>(24), 10.0f);
    EXPECT_EQ(e[0].get<float>(16), 0.0f);
    EXPECT_EQ(e[1].kind, kEvButtonDown);
    EXPECT_EQ(e[1].button(), 2);
    EXPECT_EQ(e[1].payload[1], 1);
    // Offset 24 holds x in a motion event but y in a button event. The click carries the position
    // set by the last mpos, (10, 20).
    EXPECT_EQ(e[1].get<float>(24), 20.0f);
    EXPECT_EQ(e[2].kind, kEvKeyDown);
    EXPECT_EQ(e[2].scancode(), uint32_t(SDL_SCANCODE_A));
    EXPECT_EQ(e[2].keycode(), uint32_t(SDLK_a));
    EXPECT_EQ(e[3].kind, kEvKeyUp);
    EXPECT_EQ(e[4].kind, kEvWheel);
    EXPECT_EQ(e[4].get<float>(20), -1.0f);
}

TEST_F(Gamepads, RelativeMouseNeedsThePlayWindow) {
    set_play_window(nullptr);
    EXPECT_FALSE(set_relative_mouse(true));
    SDL_Window* window = SDL_CreateWindow("play", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    set_play_window(window);
    EXPECT_TRUE(set_relative_mouse(true));
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    EXPECT_TRUE(set_relative_mouse(false));
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    // The window pointer is cleared before the window is destroyed, so the mouse code is not left
    // holding a dead window.
    set_play_window(nullptr);
    SDL_DestroyWindow(window);
}
