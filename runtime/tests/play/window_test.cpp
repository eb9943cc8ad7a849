// A real SDL2 window on a private X server with openbox: xdotool's input arrives as play events,
// the window's size and modes agree with what X reports, closing it ends the process, and the
// play self-test drives it.
#include "child.h"
#include "core/config.h"
#include "hid/jc2_mouse_feed.h"
#include "hid/play_event.h"
#include "play/host_pumps.h"
#include "play/platform_layer.h"
#include "play/play_mode.h"
#include "play/play_runtime.h"
#include "play/play_state.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "xvfb_session.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

using namespace zelk;
namespace fs = std::filesystem;

namespace {

std::string window_id(const std::string& title) {
    std::string id = qorn_test::run("xdotool search --sync --name '^" + title + "$' 2>/dev/null | head -1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

void open_window(const std::string& title, bool start_play) {
    ASSERT_TRUE(play::platform_init(play::PlatformOptions{false}));
    play::WindowRequest request;
    request.title = title;
    request.width = 640;
    request.height = 480;
    ASSERT_TRUE(play::create_window(request));
    if (start_play) play::start(play::StartOptions{nullptr, nullptr, true, false});
}

// Pumps SDL into the play-event ring and collects until done() says so. A lost event ends the
// test at its own timeout: how long X takes to deliver one depends on the machine's load.
std::vector<hid::PlayEvent>
collect_until(const std::function<bool(const std::vector<hid::PlayEvent>&)>& done) {
    std::vector<hid::PlayEvent> seen;
    while (!done(seen)) {
        play::pump_host_events(true, 20);
        hid::PlayEvent batch[128];
        for (size_t n; (n = hid::take_play_events(batch, 128)) > 0;)
            seen.insert(seen.end(), batch, batch + n);
    }
    return seen;
}

size_t count_kind(const std::vector<hid::PlayEvent>& events, uint8_t kind) {
    size_t n = 0;
    for (const auto& e : events)
        n += e.kind == kind;
    return n;
}

// The child's game loop: one frame hook call per 5 ms until the process ends.
[[noreturn]] void run_frames() {
    for (;;) {
        play::on_game_frame();
        usleep(5000);
    }
}

std::string read_file(const fs::path& p) {
    return qorn_test::run("cat '" + p.string() + "'");
}

} // namespace

TEST(PlayWindow, XdotoolInputArrivesAsPlayEvents) {
    xvfb::Session x;
    ASSERT_TRUE(x.ok());
    open_window("pump-test", false);
    std::string id = window_id("pump-test");
    ASSERT_FALSE(id.empty());
    qorn_test::run("xdotool windowactivate --sync " + id + " 2>/dev/null");
    collect_until([](const auto& e) { return count_kind(e, hid::kEvFocusGained) > 0; });
    qorn_test::run("xdotool type --window " + id + " 'ab' && xdotool key --window " + id +
                   " Escape && "
                   "xdotool mousemove --window " +
                   id + " 100 120 && xdotool click --window " + id +
                   " 1 && "
                   "xdotool click --window " +
                   id + " 4");
    auto events = collect_until([](const auto& e) {
        return count_kind(e, hid::kEvText) >= 2 && count_kind(e, hid::kEvKeyUp) >= 3 &&
               count_kind(e, hid::kEvButtonUp) >= 1 && count_kind(e, hid::kEvWheel) >= 1;
    });
    std::string text;
    bool escape = false, moved = false, left = false, wheel_up = false;
    for (const auto& e : events) {
        if (e.kind == hid::kEvText) text += reinterpret_cast<const char*>(e.payload);
        if (e.kind == hid::kEvKeyDown && e.scancode() == SDL_SCANCODE_ESCAPE) escape = true;
        if (e.kind == hid::kEvMouseMotion) moved = true;
        if (e.kind == hid::kEvButtonDown && e.button() == 1) left = true;
        if (e.kind == hid::kEvWheel && e.get<float>(20) > 0) wheel_up = true;
    }
    EXPECT_EQ(text, "ab");
    EXPECT_TRUE(escape);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(left);
    EXPECT_TRUE(wheel_up);

    // A 20-character commit (one SDL text event) arrives whole, as 15 and 5.
    SDL_Event t{};
    t.type = SDL_TEXTINPUT;
    std::strcpy(t.text.text, "abcdefghijklmnopqrst");
    SDL_PushEvent(&t);
    events = collect_until([](const auto& e) { return count_kind(e, hid::kEvText) >= 2; });
    ASSERT_EQ(count_kind(events, hid::kEvText), 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(events[0].payload), "abcdefghijklmno");
    EXPECT_STREQ(reinterpret_cast<const char*>(events[1].payload), "pqrst");
}

TEST(PlayWindow, PixelSizeAndModesAgreeWithX) {
    xvfb::Session x;
    ASSERT_TRUE(x.ok());
    open_window("mode-test", false);
    std::string id = window_id("mode-test");
    ASSERT_FALSE(id.empty());
    collect_until([](const auto&) { return play::window_focused(); });
    int w = 0, h = 0;
    play::window_pixel_size(&w, &h);
    std::string geometry = qorn_test::run("xdotool getwindowgeometry " + id);
    EXPECT_NE(geometry.find("Geometry: " + std::to_string(w) + "x" + std::to_string(h)), std::string::npos)
        << geometry;
    auto fullscreen = [&] {
        return qorn_test::run("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") !=
               std::string::npos;
    };
    EXPECT_FALSE(fullscreen());
    play::set_window_mode("borderless");
    EXPECT_EQ(play::current_window_mode(), play::kBorderless);
    EXPECT_TRUE(fullscreen());
    play::set_window_mode("windowed");
    EXPECT_EQ(play::current_window_mode(), play::kWindowed);
    EXPECT_FALSE(fullscreen());
    // Exclusive either takes a display mode or falls back to borderless: fullscreen both ways.
    uint64_t resets = play::frame_limiter()->resyncs();
    play::set_window_mode("exclusive");
    EXPECT_NE(play::current_window_mode(), play::kWindowed);
    EXPECT_TRUE(fullscreen());
    EXPECT_EQ(play::frame_limiter()->resyncs(), resets + 1);
    EXPECT_FALSE(play::move_to_display(0));
    EXPECT_FALSE(play::move_to_display(9));
}

TEST(PlayWindow, ClosingTheWindowEndsTheProcessWithPass) {
    xvfb::Session x;
    ASSERT_TRUE(x.ok());
    fs::path dir = qorn_test::scratch_dir("play_close");
    int code = play_test::run_in_child_until_exit(
        dir,
        [] {
            qorn_test::LogCapture log(fs::path("play.log"), LOG_INFO);
            open_window("close-test", true);
            run_frames();
        },
        [] {
            std::string id = window_id("close-test");
            qorn_test::run("xdotool windowactivate --sync " + id +
                           " key --clearmodifiers alt+F4 2>/dev/null");
        });
    EXPECT_EQ(code, 0);
    std::string log = read_file(dir / "play.log");
    EXPECT_NE(log.find("play: ending the process (pass): window closed"), std::string::npos);
    EXPECT_NE(log.find("session: session at exit: no frames presented"), std::string::npos);
}

TEST(PlayWindow, SelfTestPassesFailsAndRefusesUnknownSteps) {
    xvfb::Session x;
    ASSERT_TRUE(x.ok());
    struct Row {
        const char* script;
        int code;
        const char* line;
    };
    const Row rows[] = {
        {"size:800x600,wait:2,expect_size:800x600,pass", 0, "play: selftest PASS"},
        {"size:800x600,wait:2,expect_size:640x400,pass", 1,
         "play: selftest FAIL: window size is 800x600, expected 640x400"},
        {"size:800x600,jump:3", 2, "play: [play] selftest: unknown selftest step 'jump'"},
        {"set:fps_detail=7,wait:1,close", 0, "play: ending the process (pass): window closed"},
    };
    for (const Row& row : rows) {
        fs::path dir = qorn_test::scratch_dir("play_selftest");
        int code = play_test::run_in_child(dir, [&] {
            set_setting("play", "selftest", row.script);
            qorn_test::LogCapture log(fs::path("play.log"), LOG_INFO);
            open_window("selftest", true);
            run_frames();
        });
        EXPECT_EQ(code, row.code) << row.script;
        EXPECT_NE(read_file(dir / "play.log").find(row.line), std::string::npos) << row.script;
    }
}

// The window-mode toggle and the SVC pump keep working without the frame hook.
TEST(PlayWindow, ToggleAndSvcPumpWithoutFrames) {
    xvfb::Session x;
    ASSERT_TRUE(x.ok());
    fs::path dir = qorn_test::scratch_dir("play_toggle");
    fs::current_path(dir);
    set_setting("play", "controls", (dir / "controls.ini").string());
    open_window("toggle-test", true);
    std::string id = window_id("toggle-test");
    ASSERT_FALSE(id.empty());
    play::toggle_window_mode(); // windowed -> borderless ([display] window_mode is windowed)
    EXPECT_EQ(play::current_window_mode(), play::kBorderless);
    play::toggle_window_mode();
    EXPECT_EQ(play::current_window_mode(), play::kWindowed);
    EXPECT_EQ(play::ensure_play_state().settings.display.window_mode, "windowed");
    EXPECT_TRUE(play::play_runtime().window_toggle_dirty);

    // No frame hook runs: the SVC pump alone brings the key into the ring.
    hid::PlayEvent drop[128];
    while (hid::take_play_events(drop, 128)) {
    }
    qorn_test::run("xdotool windowactivate --sync " + id + " key --window " + id + " F5 2>/dev/null");
    bool seen = false;
    while (!seen) {
        play::svc_pump();
        usleep(1000);
        hid::PlayEvent batch[128];
        for (size_t n; (n = hid::take_play_events(batch, 128)) > 0;)
            for (size_t i = 0; i < n; ++i)
                seen |= batch[i].kind == hid::kEvKeyDown && batch[i].scancode() == SDL_SCANCODE_F5;
    }
    EXPECT_TRUE(seen);
}

// The Joy-Con 2 mouse feed: with the window focused, the pointer's motion over the picture and
// a click reach the hid layer's feed through the frame hook.
TEST(PlayWindow, MouseMotionAndClicksReachTheJoyCon2Feed) {
    xvfb::Session x;
    ASSERT_TRUE(x.ok());
    // Play mode reads and saves its settings file: a folder of the test's own, not the shared
    // working folder another run may have left one in.
    fs::path dir = qorn_test::scratch_dir("play_jc2");
    set_setting("play", "controls", (dir / "controls.ini").string());
    open_window("jc2-test", true);
    std::string id = window_id("jc2-test");
    ASSERT_FALSE(id.empty());
    qorn_test::run("xdotool windowactivate --sync " + id + " 2>/dev/null");
    // The frames run until SDL has seen the focus, so the pointer's input lands in the window.
    while (!play::window_focused())
        play::on_game_frame(), usleep(5000);
    hid::clear_jc2_mouse_feed();
    qorn_test::run("xdotool mousemove --window " + id + " 100 100 && xdotool mousemove --window " + id +
                   " 300 200 && xdotool click --window " + id + " 1");
    hid::Jc2FeedRead sum;
    while (sum.distance == 0 || !(sum.presses & 1)) {
        play::on_game_frame();
        hid::Jc2FeedRead r = hid::take_jc2_mouse_feed();
        sum.ever |= r.ever, sum.active |= r.active;
        sum.distance += r.distance, sum.presses |= r.presses;
        usleep(5000);
    }
    // The motion and the press arrived (the loop ends on them); the feed says so too.
    EXPECT_TRUE(sum.ever);
    EXPECT_TRUE(sum.active);
}
