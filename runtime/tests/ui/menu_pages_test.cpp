// The settings window's pages in a headless ImGui context, driven by the pad through the
// overlay's input adapter: the Graphics preset's saves (the INI against a golden file with diff)
// and a failed one, the log level, the picture sliders following a drag, the peak brightness's
// floor when an edit ends, and Vivid after a slider nudge away and back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/config.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/overlay/overlay.h"
#include "support/headless_ui.h"
#include "support/scratch_dir.h"
#include "support/ui_host_double.h"
#include "ui/menu_pages.h"
#include "ui/setting_rows.h"
#include "ui/settings_window.h"

using namespace zelk;
using namespace zelk::ui;

namespace {

constexpr uint64_t kA = 1ull << 0, kR = 1ull << 7, kDown = 1ull << 15, kRight = 1ull << 14,
                   kLeft = 1ull << 12;
constexpr int64_t kFrameNs = 16666667;

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class MenuPagesTest : public ::testing::Test {
  protected:
    std::filesystem::path dir = qorn_test::scratch_dir("menu_pages_");
    std::filesystem::path ini = dir / "Tervalis.ini";
    qorn_test::UiHostDouble host;
    gfx::Overlay overlay;
    int64_t now = kFrameNs;
    std::string text;

    void SetUp() override {
        open_log((dir / "zelk.log").c_str(), LOG_INFO, 1, 0, 0);
        std::ofstream(ini) << "[qorn]\nfps60 = 0\n";
        ASSERT_TRUE(load_ini(ini.c_str()));
        install_menu_pages();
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
        frame();
    }
    void TearDown() override {
        ImGui::DestroyContext(overlay.input.ui);
        overlay.input.ui = nullptr;
        row_state().current_tab = 0;
    }
    void frame(uint64_t pad = 0) {
        overlay.input.nav_held = pad;
        now += kFrameNs;
        gfx::build_overlay_frame(overlay, 1280, 720, now);
        ImGui::SetCurrentContext(overlay.input.ui);
    }
    void press(uint64_t pad) {
        frame(pad);
        frame();
    }
    void to_tab(int tab) {
        while (row_state().current_tab != tab)
            press(kR);
        frame();
        frame();
    }
    // D-pad down until the focused row's help line starts with the text.
    void focus_row(const char* help) {
        for (int i = 0; i < 80; ++i) {
            if (row_state().help_line.rfind(help, 0) == 0) return;
            press(kDown);
        }
        FAIL() << "no row with the help " << help << "; at " << row_state().help_line;
    }
    ImRect nav_rect() {
        ImGuiContext& g = *GImGui;
        ImRect r = g.NavWindow->NavRectRel[0];
        r.Translate(g.NavWindow->DC.CursorStartPos);
        return r;
    }
};

TEST_F(MenuPagesTest, GraphicsPresetHighWritesTheSevenKeysAndAFailedSaveStaysRed) {
    ASSERT_TRUE(save_setting("qorn", "output", "1440p", nullptr));
    ASSERT_TRUE(save_setting("dlss", "upscaler", "fsr3", nullptr));
    to_tab(1);
    ASSERT_NE(text.find("Graphics preset"), std::string::npos) << text;
    ASSERT_NE(text.find("Medium"), std::string::npos);
    press(kRight); // Medium -> High
    EXPECT_NE(text.find("Graphics preset: High"), std::string::npos) << text;
    const auto golden = std::filesystem::path(GOLDEN_DIR) / "graphics_preset_high.ini";
    EXPECT_EQ(std::system(("diff -u '" + golden.string() + "' '" + ini.string() + "'").c_str()), 0)
        << read(ini);

    // The INI cannot be replaced now (a folder where its temporary file goes).
    std::filesystem::create_directories(ini.string() + ".tmp/x");
    press(kRight); // High -> Ultra: every save fails
    EXPECT_NE(text.find("Could not save [qorn] "), std::string::npos) << text;
    EXPECT_EQ(text.find("Graphics preset: Ultra"), std::string::npos) << text;
    for (int i = 0; i < 300; ++i)
        frame(); // 5 s: still red (8 s)
    EXPECT_NE(text.find("Could not save [qorn] "), std::string::npos);
    std::filesystem::remove_all(ini.string() + ".tmp");
}

TEST_F(MenuPagesTest, LogLevelDebugAppliesAtOnceAndIsSaved) {
    to_tab(7);
    focus_row("The lowest level written to the log");
    ASSERT_FALSE(log_enabled(LOG_DEBUG));
    press(kRight); // Info -> Debug
    EXPECT_TRUE(log_enabled(LOG_DEBUG));
    EXPECT_NE(read(ini).find("[log]\nlevel = debug\n"), std::string::npos) << read(ini);
    set_log_level(LOG_INFO);
}

TEST_F(MenuPagesTest, ContrastDragFollowsLiveAndAppliesOnce) {
    gfx::output_settings(); // the first read publishes the play settings' picture
    gfx::set_picture_settings(1, 1, 0, 1);
    to_tab(1);
    focus_row("Spreads the tones from mid grey");
    const int applied = host.applied;
    // A activates the slider for the pad; the D-pad moves it frame by frame.
    press(kA);
    int moved_frames = 0;
    double last = host.current.picture.contrast;
    for (int i = 0; i < 40; ++i) {
        frame(kRight);
        const double now_value = working_settings().picture.contrast;
        if (now_value != last) {
            ++moved_frames;
            gfx::PictureValues pv;
            ASSERT_TRUE(gfx::picture_values(&pv));
            EXPECT_FLOAT_EQ(pv.contrast, float(now_value)) << "the picture follows the drag";
            last = now_value;
        }
    }
    EXPECT_GT(moved_frames, 3);
    EXPECT_EQ(host.applied, applied) << "no hand-over while the slider moves";
    press(kA); // the edit ends
    EXPECT_EQ(host.applied, applied + 1);
    EXPECT_GT(host.current.picture.contrast, 1.0);
}

TEST_F(MenuPagesTest, PeakDraggedUnderTheFloorIsStoredAsTwoHundred) {
    to_tab(1);
    focus_row("Nits of the brightest highlights");
    const ImRect r = nav_rect();
    ImGuiIO& io = ImGui::GetIO();
    // Overlay input owns the mouse; move it through the io like the adapter does.
    auto mouse = [&](float x, bool down) {
        io.MousePos = ImVec2(x, (r.Min.y + r.Max.y) / 2);
        io.MouseDown[0] = down;
    };
    // Hover comes back after the pad once the mouse moves.
    mouse(r.Min.x + 2, false);
    frame();
    mouse(r.Min.x + 3, false);
    frame();
    mouse(r.Min.x + 3, true);
    frame();
    mouse(r.Min.x + r.GetWidth() * 0.035f, true);
    frame();
    frame();
    const double dragged = working_settings().hdr.peak_nits;
    EXPECT_GT(dragged, 0);
    EXPECT_LT(dragged, 200);
    mouse(r.Min.x + r.GetWidth() * 0.035f, false);
    frame();
    frame();
    EXPECT_DOUBLE_EQ(host.current.hdr.peak_nits, 200);
}

TEST_F(MenuPagesTest, VividShowsAgainAfterSaturationIsNudgedAwayAndBack) {
    to_tab(1);
    focus_row("Neutral is the game's own picture");
    press(kRight); // Neutral -> Vivid
    ASSERT_DOUBLE_EQ(host.current.picture.saturation, 1.15);
    focus_row("Colour intensity");
    press(kRight);
    EXPECT_GT(host.current.picture.saturation, 1.19);
    press(kLeft);
    // 23 steps of 0.05: 1.1500000000000001, not 1.15.
    EXPECT_NE(host.current.picture.saturation, 1.15);
    EXPECT_NEAR(host.current.picture.saturation, 1.15, 1e-9);
    frame();
    EXPECT_NE(text.find("Vivid"), std::string::npos) << text;
    EXPECT_EQ(text.find("Custom"), std::string::npos) << text;
}

} // namespace

// Vibration strength at -1 is no percentage: the haptics follow the rumble strength then.
TEST_F(MenuPagesTest, VibrationStrengthReadsAsTheRumbleStrengthAtMinusOne) {
    struct Case {
        int32_t strength;
        const char* shown;
    };
    const Case cases[] = {{-1, "as the rumble strength"}, {0, "0%"}, {40, "40%"}, {100, "100%"}};
    to_tab(4);
    focus_row("For the haptic backends");
    for (const Case& c : cases) {
        host.current.pad.haptic_strength = c.strength;
        frame();
        const size_t row = text.find("Vibration strength");
        ASSERT_NE(row, std::string::npos) << text;
        const std::string after = text.substr(row, text.find("Test", row) - row);
        EXPECT_NE(after.find(c.shown), std::string::npos) << c.strength << ": " << after;
        EXPECT_EQ(after.find('-'), std::string::npos) << c.strength << ": " << after;
    }
}
