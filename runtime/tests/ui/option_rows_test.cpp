// The Recomp Options rows over a real Tervalis.ini in a scratch folder: stepping and resetting
// leave the file equal to goldens (compared with the diff tool), the value texts follow the
// shared normalisation, and the play settings are put back by the reset.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "core/config.h"
#include "play/host_interfaces.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "ui/option_rows.h"

namespace fs = std::filesystem;
using namespace zelk;
using namespace zelk::ui;

namespace {

constexpr int kRenderScale = 8, kDynres = 9, kPreset = 5, kQuality = 14, kFrameRate = 26, kVolume = 32;

fs::path start_ini(const char* name, const std::string& text) {
    const fs::path dir = qorn_test::scratch_dir(name);
    const fs::path ini = dir / "Tervalis.ini";
    std::ofstream(ini) << text;
    EXPECT_TRUE(load_ini(ini.c_str()));
    invalidate_setting_cache();
    return ini;
}

std::string label(int row) {
    char b[64];
    choice_label(row, current_choice(row), b, sizeof b);
    return b;
}

void expect_equal_to_golden(const fs::path& ini, const char* golden) {
    int status = 0;
    const std::string out = qorn_test::run(
        "diff -u '" + std::string(GOLDEN_DIR) + "/" + golden + "' '" + ini.string() + "'", &status);
    EXPECT_EQ(status, 0) << out;
}

} // namespace

TEST(RecompOptionRows, NormalizeValueComparesSettingTextsTheSameWay) {
    const std::pair<const char*, const char*> cases[] = {
        {"TRUE", "1"}, {"yes", "1"},    {"On", "1"}, {"no", "0"},        {"false", "0"},      {"off", "off"},
        {"1.0", "1"},  {"0.50", "0.5"}, {"", ""},    {"12abc", "12abc"}, {"Docked", "docked"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_value(in), out) << in;
}

TEST(RecompOptionRows, StepsFollowTheChoiceListsWithAndWithoutWrap) {
    const std::pair<std::tuple<int, int, int, bool>, int> cases[] = {
        {{8, -1, +1, false}, 0}, {{8, -1, -1, false}, 7}, {{2, 0, -1, false}, -1}, {{2, 0, -1, true}, 1},
        {{2, 1, +1, true}, 0},   {{0, -1, +1, true}, -1}, {{1, 0, +1, true}, -1},  {{5, 2, +1, false}, 3}};
    for (const auto& [in, out] : cases) {
        const auto [n, c, d, w] = in;
        EXPECT_EQ(stepped_choice(n, c, d, w), out) << n << " " << c << " " << d << " " << w;
    }
}

TEST(RecompOptionRows, RenderScaleOfAnUnlistedValueStepsToTheEndsAndTheIniMatchesTheGolden) {
    const fs::path ini =
        start_ini("option_rows_ratio", "; the player's own line\n[qorn]\nrender_ratio = 0.6\n");
    EXPECT_EQ(current_choice(kRenderScale), -1);
    EXPECT_EQ(label(kRenderScale), "0.6");
    ASSERT_TRUE(step_option_row(kRenderScale, +1, false));
    EXPECT_EQ(label(kRenderScale), "Game default");
    expect_equal_to_golden(ini, "ratio_right.ini");

    const fs::path again =
        start_ini("option_rows_ratio_left", "; the player's own line\n[qorn]\nrender_ratio = 0.6\n");
    ASSERT_TRUE(step_option_row(kRenderScale, -1, false));
    EXPECT_EQ(label(kRenderScale), "100%");
    expect_equal_to_golden(again, "ratio_left.ini");

    // Off of a two-choice row: left changes nothing without wrap, gives the last choice with it.
    EXPECT_FALSE(step_option_row(kDynres, -1, false));
    EXPECT_TRUE(step_option_row(kDynres, -1, true));
    EXPECT_EQ(label(kDynres), "On");
}

TEST(RecompOptionRows, ThePresetRowWritesItsSevenKeysAndAnotherQualityMakesItCustom) {
    const fs::path ini = start_ini("option_rows_preset",
                                   "[qorn]\nrender_ratio = 0.5\nshadow_size = 1024\nquality = handheld\n"
                                   "reflections = reduced\nambient_occlusion = 0\ncrowd_detail = reduced\n"
                                   "scenery_detail = reduced\n");
    EXPECT_EQ(label(kPreset), "Low");
    ASSERT_TRUE(step_option_row(kPreset, +1, false));
    EXPECT_EQ(label(kPreset), "Medium");
    EXPECT_EQ(get_string("qorn", "render_ratio", ""), "0");
    EXPECT_EQ(get_string("qorn", "shadow_size", ""), "0");
    ASSERT_TRUE(step_option_row(kQuality, +1, false));
    EXPECT_EQ(label(kPreset), "Custom");
    expect_equal_to_golden(ini, "preset.ini");
}

TEST(RecompOptionRows, ResetPutsEveryRowBackAndTheIniMatchesTheGolden) {
    const fs::path ini =
        start_ini("option_rows_reset", "[qorn]\nrender_ratio = 0.75\nquality = docked\nfps60 = 1\n"
                                       "output = 4k\n[nvn]\ndynres = on\n[dlss]\nframe_gen = dlss\n");
    hid::PlaySettings s = play::ui_settings();
    s.display.vsync = true;
    s.audio.volume = 1.5;
    play::ui_apply_settings(s);
    EXPECT_EQ(label(kFrameRate), "60 fps");
    EXPECT_EQ(label(kVolume), "150%");
    EXPECT_EQ(reset_to_defaults(), 6);
    expect_equal_to_golden(ini, "reset.ini");
    EXPECT_EQ(label(kFrameRate), "30 fps");
    EXPECT_FALSE(play::ui_settings().display.vsync);
    EXPECT_EQ(label(kVolume), "100%");
    // Everything at its default already: no INI row changes.
    EXPECT_EQ(reset_to_defaults(), 0);
    expect_equal_to_golden(ini, "reset.ini");
}

TEST(RecompOptionRows, TheUpscalerHidesTheRowsItDoesNotUse) {
    const std::pair<const char*, std::array<int, 3>> cases[] = {
        {"taau", {-1, -1, 1}}, {"dlss", {1, -1, -1}}, {"FSR", {-1, 1, -1}}, {"auto", {1, 1, 1}}};
    for (const auto& [upscaler, tabs] : cases) {
        start_ini("option_rows_upscaler", std::string("[dlss]\nupscaler = ") + upscaler + "\n");
        EXPECT_EQ(option_row_tab(21), tabs[0]) << upscaler;
        EXPECT_EQ(option_row_tab(23), tabs[1]) << upscaler;
        EXPECT_EQ(option_row_tab(24), tabs[2]) << upscaler;
    }
    EXPECT_EQ(option_row_tab(-1), -1);
    EXPECT_EQ(option_row_tab(36), -1);
}

// The rows over the host's lists: without a window there are no displays and no monitor size,
// so a stored display shows "Not connected" and Output Size has its 12 fixed choices; a stored
// output device the host does not have shows its own name.
TEST(RecompOptionRows, AStoredDisplayOrDeviceTheHostDoesNotHaveShowsAsSuch) {
    constexpr int kMonitor = 1, kOutput = 6, kDevice = 34;
    start_ini("option_rows_hosts", "[qorn]\noutput = 3440x1440\n");
    hid::PlaySettings s = play::ui_settings();
    s.display.monitor = 2;
    s.audio.device = "Gone Speakers";
    play::ui_apply_settings(s);
    EXPECT_EQ(choice_count(kMonitor), 1);
    EXPECT_EQ(current_choice(kMonitor), -1);
    EXPECT_EQ(label(kMonitor), "Not connected");
    EXPECT_EQ(choice_count(kOutput), 12);
    EXPECT_EQ(label(kOutput), "21:9  3440x1440");
    EXPECT_EQ(current_choice(kDevice), -1);
    EXPECT_EQ(label(kDevice), "Gone Speakers");
    // Stepping the device from the gone one lands on a listed choice ("System default" first).
    ASSERT_TRUE(step_option_row(kDevice, -1, false) || step_option_row(kDevice, 1, false));
    EXPECT_GE(current_choice(kDevice), 0);
    char b[64];
    choice_label(kDevice, 0, b, sizeof b);
    EXPECT_STREQ(b, "System default");
}
