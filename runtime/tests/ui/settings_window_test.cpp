// The settings window in a headless ImGui context fed through the overlay's input adapter:
// placement and the right stick, the opening frame's B, the shoulder buttons over a missing Mods
// tab, the Frame rate tab's saves (the INI against a golden file with diff), the Quit button and
// the quit prompt's guard, tracked keys set by the environment, failed saves and the restart list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/config.h"
#include "core/log.h"
#include "gfx/overlay/overlay.h"
#include "platform/process.h"
#include "play/host_interfaces.h"
#include "port/overlay_requests.h"
#include "support/child_case.h"
#include "support/headless_ui.h"
#include "support/scratch_dir.h"
#include "support/ui_host_double.h"
#include "ui/onscreen_keyboard.h"
#include "ui/setting_rows.h"
#include "ui/settings_window.h"

using namespace zelk;
using namespace zelk::ui;

namespace {

constexpr uint64_t kB = 1ull << 1, kL = 1ull << 6, kR = 1ull << 7, kRight = 1ull << 14;
constexpr int64_t kFrameNs = 16666667;

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class SettingsWindowTest : public ::testing::Test {
  protected:
    std::filesystem::path dir = qorn_test::scratch_dir("settings_window_");
    std::filesystem::path ini = dir / "Tervalis.ini";
    std::filesystem::path log_path = dir / "zelk.log";
    qorn_test::UiHostDouble host;
    gfx::Overlay overlay;
    int64_t now = kFrameNs;
    std::string text; // what the window wrote in the last frame, as ImGui logs it

    void SetUp() override {
        open_log(log_path.c_str(), LOG_INFO, 1, 0, 0);
        std::ofstream(ini) << "[qorn]\nfps60 = 0\n";
        ASSERT_TRUE(load_ini(ini.c_str()));
        overlay.input.ui = qorn_test::make_headless_ui(&text);
        hid::init_overlay_ui_input(overlay.input.ui);
        overlay.base_style = ImGui::GetStyle();
        overlay.input.visible = true;
        overlay.menu_window = [this](gfx::Overlay& o) {
            text.clear();
            ImGui::LogToClipboard();
            draw_settings_window(host, o);
            ImGui::LogFinish();
        };
    }
    void TearDown() override {
        ImGui::DestroyContext(overlay.input.ui);
        overlay.input.ui = nullptr;
    }
    // One frame with these pad bits held; the close request is consumed as the overlay does.
    void frame(uint64_t pad = 0, int64_t dt = kFrameNs) {
        overlay.input.nav_held = pad;
        now += dt;
        gfx::build_overlay_frame(overlay, 1280, 720, now);
        ImGui::SetCurrentContext(overlay.input.ui);
    }
    ImGuiWindow* menu() { return ImGui::FindWindowByName("##qorn_menu"); }
    int tab() { return row_state().current_tab; }
    // Opens the window (after a frame without it).
    void open() {
        overlay.input.visible = true;
        frame();
    }
    void close_now() {
        overlay.input.visible = false;
        frame();
        frame();
    }
};

TEST(SettingsPlacement, SizeCentreStickAndClamp) {
    const WindowPlace p = place_settings_window(1280, 720, 16, 0, 0, 0.016f, false, 0, 0);
    EXPECT_FLOAT_EQ(p.width, 1100.8f);
    EXPECT_FLOAT_EQ(p.height, 633.6f);
    EXPECT_FLOAT_EQ(p.x, (1280 - 1100.8f) / 2);
    EXPECT_FLOAT_EQ(p.y, (720 - 633.6f) / 2);
    // 0.6 is half way past the dead zone: a quarter of the full speed, 1400 px/s.
    const WindowPlace m = place_settings_window(1280, 720, 16, 0.6f, -0.6f, 0.5f, true, 100, 50);
    EXPECT_NEAR(m.x, 100 + 175, 1e-3);
    EXPECT_NEAR(m.y, 0, 1e-3); // clamped at the top
    EXPECT_FLOAT_EQ(place_settings_window(1280, 720, 16, 0.19f, 0, 1, true, 100, 50).x, 100);
    // Never further out than 120 px of the window on screen.
    EXPECT_FLOAT_EQ(place_settings_window(1280, 720, 16, 1, 0, 10, true, 100, 50).x, 1280 - 120);
    EXPECT_FLOAT_EQ(place_settings_window(1280, 720, 16, -1, 0, 10, true, 100, 50).x, 120 - 1100.8f);
    // Small displays: at least 720 x 480, at most the display less two font sizes.
    const WindowPlace small = place_settings_window(800, 500, 16, 0, 0, 0, false, 0, 0);
    EXPECT_FLOAT_EQ(small.width, 720);
    EXPECT_FLOAT_EQ(small.height, 468);
}

TEST(SettingsTabs, StepsWrapAndSkipAMissingModsTab) {
    struct Case {
        int32_t from, step;
        bool mods;
        int32_t to;
    } cases[] = {{0, -1, false, 7}, {7, 1, false, 0}, {5, 1, false, 7}, {7, -1, false, 5},
                 {5, 1, true, 6},   {7, -1, true, 6}, {2, 1, false, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(next_tab(c.from, c.step, c.mods), c.to) << c.from << " " << c.step;
}

TEST_F(SettingsWindowTest, WindowIsCentredAndTheStickMovesIt) {
    frame();
    frame();
    ASSERT_TRUE(menu());
    // ImGui keeps whole pixels.
    EXPECT_EQ(menu()->Size.x, 1100.0f);
    EXPECT_EQ(menu()->Size.y, 633.0f);
    EXPECT_EQ(menu()->Pos.x, 89.0f);
    EXPECT_EQ(menu()->Pos.y, 43.0f);
    const float x0 = menu()->Pos.x;
    overlay.input.right_x = 0.6f;
    for (int i = 0; i < 30; ++i)
        frame(); // 0.5 s of simulated time
    overlay.input.right_x = 0.0f;
    frame();
    EXPECT_NEAR(menu()->Pos.x - x0, 175.0f, 1.0f);
}

TEST_F(SettingsWindowTest, BInTheOpeningFrameIsIgnoredThenCloses) {
    frame(kB); // the opening frame, B down
    EXPECT_FALSE(overlay.close_request.load());
    frame(kB); // held: no new press
    EXPECT_FALSE(overlay.close_request.load());
    frame();
    frame(kB);
    EXPECT_TRUE(overlay.close_request.load());
    frame();
    EXPECT_FALSE(overlay.input.visible.load());
}

TEST_F(SettingsWindowTest, ShouldersSkipTheMissingModsTabBothWays) {
    frame();
    for (int i = 0; i < 5; ++i) {
        frame(kR);
        frame();
    }
    EXPECT_EQ(tab(), 5); // Game
    frame(kR);
    frame();
    EXPECT_EQ(tab(), 7); // Debug, past the missing Mods tab
    frame(kL);
    frame();
    EXPECT_EQ(tab(), 5);
    frame(kL);
    frame();
    frame(kL);
    frame();
    frame(kL);
    frame();
    frame(kL);
    frame();
    frame(kL);
    frame();
    frame(kL);
    frame();
    EXPECT_EQ(tab(), 7); // 0 - 1 wraps to the last tab
}

TEST_F(SettingsWindowTest, FrameRate120SavesInOrderAndMatchesTheGoldenFile) {
    frame();
    frame(kR);
    frame();
    frame(kR);
    frame();
    ASSERT_EQ(tab(), 2);
    frame();
    frame();
    ASSERT_NE(text.find("Gameplay frame rate"), std::string::npos) << text;
    // D-pad right twice on the focused first row: 60, then 120.
    frame(kRight);
    frame();
    frame(kRight);
    frame();
    EXPECT_TRUE(get_bool("qorn", "fps120", false));
    const auto golden = std::filesystem::path(GOLDEN_DIR) / "frame_rate_120.ini";
    const std::string cmd = "diff -u '" + golden.string() + "' '" + ini.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read(ini);
    flush_log_now();
    const std::string log = read(log_path);
    const size_t a = log.find("[qorn] fps60 = 1 written to "), b = log.find("[qorn] fps120 = 1 written to ");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_NE(text.find("Saved [qorn] fps120 = 1"), std::string::npos) << text;
}

TEST_F(SettingsWindowTest, QuitTwiceWithinFourSecondsEndsTheProcess) {
    const auto child = qorn_test::run_child_case("quit", [&] {
        frame();
        ImGuiID quit = menu()->GetID("###qorn_quit");
        ImGui::ActivateItem(quit);
        frame();
        frame();
        if (text.find("Click again to quit") == std::string::npos) _exit(7);
        // After four seconds the button is back to one click.
        for (int i = 0; i < 20; ++i)
            frame(0, 250000000);
        if (text.find("Quit game") == std::string::npos) _exit(8);
        ImGui::ActivateItem(quit);
        frame();
        frame();
        ImGui::ActivateItem(quit);
        frame();
        frame();
        _exit(9); // the second click should have ended the process
    });
    EXPECT_EQ(child.code, 0);
    flush_log_now();
    EXPECT_NE(read(log_path).find("quit from the F1 menu"), std::string::npos);
}

TEST_F(SettingsWindowTest, QuitPromptGuardAndFocusOnNo) {
    request_quit_prompt();
    frame(kB);
    ASSERT_NE(text.find("Quit the game?"), std::string::npos) << text;
    EXPECT_EQ(text.find("Frame rate"), std::string::npos);
    frame();
    EXPECT_EQ(GImGui->NavId, ImGui::FindWindowByName("##qorn_quit_prompt")->GetID("No"));
    frame(kB); // within 0.3 s: ignored
    EXPECT_FALSE(overlay.close_request.load());
    for (int i = 0; i < 20; ++i)
        frame();
    frame(kB);
    EXPECT_TRUE(overlay.close_request.load());
    // The next opening, without a new request, shows the settings again.
    close_now();
    open();
    EXPECT_EQ(text.find("Quit the game?"), std::string::npos);
    EXPECT_NE(text.find("settings"), std::string::npos);
}

// The game's own System menu asks through the port layer: the window opens at the next frame
// and shows the quit prompt.
TEST_F(SettingsWindowTest, TheGamesMenuOpensTheWindowAndItsQuitPrompt) {
    install_menus();
    close_now();
    ASSERT_FALSE(overlay.input.visible.load());
    port::show_overlay();
    port::request_quit_prompt();
    frame();
    EXPECT_TRUE(overlay.input.visible.load());
    frame();
    EXPECT_NE(text.find("Quit the game?"), std::string::npos) << text;
}

TEST_F(SettingsWindowTest, EnvironmentKeyFailedSaveAndRestartList) {
    platform::set_env("ZELK_QORN_SMOOTH_STEP", "1");
    invalidate_setting_cache();
    frame();
    frame(kR);
    frame();
    frame(kR);
    frame();
    frame();
    EXPECT_NE(text.find("1 (set by ZELK_QORN_SMOOTH_STEP)"), std::string::npos) << text;
    platform::unset_env("ZELK_QORN_SMOOTH_STEP");

    // A restart key: listed until it is back to its value at start.
    const TrackedKey& output = *find_tracked_key("qorn", "output");
    ASSERT_TRUE(save_tracked_key(output, "1080p", false));
    for (int i = 0; i < 250; ++i)
        frame(); // past the save message's 4 s
    EXPECT_NE(text.find("Restart the game to apply: output size"), std::string::npos) << text;
    ASSERT_TRUE(save_tracked_key(output, "console", false));
    for (int i = 0; i < 250; ++i)
        frame();
    EXPECT_EQ(text.find("Restart the game to apply"), std::string::npos) << text;

    // A folder that cannot be written: the red message for 8 s, no apply action.
    int applied = 0;
    set_live_op(LiveOp::FrameRate, [&](const TrackedKey&) { ++applied; });
    // (a folder in the way of the temporary file: refused even to root)
    std::filesystem::create_directories(ini.string() + ".tmp/x");
    EXPECT_FALSE(save_tracked_key(*find_tracked_key("qorn", "fps60"), "1", true));
    EXPECT_EQ(applied, 0);
    frame();
    EXPECT_NE(text.find("Could not save [qorn] fps60: "), std::string::npos) << text;
    for (int i = 0; i < 420; ++i)
        frame();
    EXPECT_NE(text.find("Could not save ["), std::string::npos);
    for (int i = 0; i < 90; ++i)
        frame();
    EXPECT_EQ(text.find("Could not save ["), std::string::npos);
    set_live_op(LiveOp::FrameRate, nullptr);
    std::filesystem::remove_all(ini.string() + ".tmp");
}

} // namespace
