// How the overlay reads its keys, pad chord and font, and the banner and scale sizes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "gfx/overlay/overlay.h"
#include "gfx/present/renderer_queries.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/support/vk_test_support.h"
#include "support/scratch_dir.h"

using namespace zelk::gfx;

namespace {

// Checks the overlay's start-up decisions against tables of inputs and expected values: keys, pad
// chords, banner and scale sizes, font file, and what the menus ask of the renderer. No test
// creates a device: the font cases put small files in a scratch folder, and the renderer cases
// fill in a plain Renderer by hand. In the key test the overlay key is resolved first, because its
// code is an input to the mods key. Bad settings fall back to a default with a log line, so that
// test also reads the log at its end.
TEST(OverlayStart, KeysAndChordFromTheirSettings) {
    auto log = vktest::open_test_log();
    struct KeyCase {
        const char* overlay;
        const char* mods;
        // A mods_code of 0 means no mods key: "none", an empty string and a clash with the overlay
        // key all give it.
        int32_t overlay_code, mods_code;
    } keys[] = {
        {"F1", "F8", 58, 65},    {"F2", "none", 59, 0},  {"F1", "", 58, 0},   {"F1", "F1", 58, 0},
        {"Bogus", "F8", 58, 65}, {"F3", "Nope", 60, 65}, {"F8", "F8", 65, 0},
    };
    for (const auto& k : keys) {
        const int32_t o = overlay_key_from_setting(k.overlay);
        EXPECT_EQ(o, k.overlay_code) << k.overlay;
        EXPECT_EQ(mods_key_from_setting(k.mods, o), k.mods_code) << k.overlay << " / " << k.mods;
    }
    struct ChordCase {
        const char* text;
        // Button bits are joined: l+r is 64 + 128 = 192, whatever the letter case.
        uint64_t mask;
    } chords[] = {
        {"minus+plus", 3072}, {"l+r", 192},   {"L+R", 192},
        {"none", 0},          {"", 0},        {"zl+zr+down", 768 | (1 << 15)},
        {"l+", 3072},         {"l++r", 3072}, {"+", 3072},
        {"start", 3072},
    };
    for (const auto& c : chords)
        EXPECT_EQ(pad_chord_from_setting(c.text), c.mask) << c.text;
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("unknown [gfx] overlay_key 'Bogus': using F1"), std::string::npos);
    EXPECT_NE(text.find("unknown [gfx] mods_key 'Nope': using F8"), std::string::npos);
    EXPECT_NE(text.find("unknown [gfx] overlay_pad 'l+': using minus+plus"), std::string::npos);
    // "l+", "l++r", "+" and "start" fall back. "minus+plus" gives the same 3072 without a message,
    // so only this count tells a fallback from a valid chord.
    EXPECT_EQ(vktest::count_of(text, "unknown [gfx] overlay_pad"), 4u);
}

TEST(OverlayStart, BannerSizesAndUiScale) {
    struct Case {
        uint32_t height;
        int32_t shader, notice;
        float scale;
    } cases[] = {
        {2160, 28, 32, 2.0f},  {600, 12, 13, 1.0f},  {1080, 18, 22, 1.0f},
        {1440, 24, 29, 1.35f}, {4320, 28, 32, 3.0f}, {720, 12, 14, 1.0f},
    };
    // Both banner sizes stop growing by 2160, where 4320 gives the same 28 and 32. The scale stays
    // 1 up to 1080 and is 3.0 at 4320, although that is four times 1080.
    for (const auto& c : cases) {
        EXPECT_EQ(shader_banner_size(c.height), c.shader) << c.height;
        EXPECT_EQ(notice_banner_size(c.height), c.notice) << c.height;
        EXPECT_FLOAT_EQ(overlay_ui_scale(c.height), c.scale) << c.height;
    }
}

TEST(OverlayStart, FontChoiceOrder) {
    const auto root = qorn_test::scratch_dir("overlay_font_");
    const auto exe = root / "bin";
    // The folder starts out empty, so the first lookups find nothing beside the executable.
    std::filesystem::create_directories(exe / "fonts");
    bool quiet = false;
    // The plain English menu needs no file at all.
    EXPECT_EQ(choose_ui_font("", "auto", exe.string(), &quiet), "");
    // The flag started false, so the call itself must have set it.
    EXPECT_TRUE(quiet);
    EXPECT_EQ(choose_ui_font("", "en-US", exe.string(), &quiet), "");
    // Another language falls to the system's CJK font when nothing nearer exists.
    EXPECT_EQ(choose_ui_font("", "zh-CN", exe.string(), &quiet),
              "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc");
    // The font expected above has to be installed on the machine running the test.
    EXPECT_FALSE(quiet);
    // The executable's fonts folder comes first, ui.ttf before font.ttf; a folder never counts.
    std::ofstream(exe / "fonts" / "font.ttf") << "x";
    EXPECT_EQ(choose_ui_font("", "ja", exe.string(), &quiet), (exe / "fonts" / "font.ttf").string());
    // A check for mere existence would now pick this folder, as ui.ttf comes before font.ttf.
    std::filesystem::create_directories(exe / "fonts" / "ui.ttf");
    EXPECT_EQ(choose_ui_font("", "ja", exe.string(), &quiet), (exe / "fonts" / "font.ttf").string());
    // A named file wins, also for English; a missing one or an over-long path is passed over.
    const auto own = root / "own.ttf";
    std::ofstream(own) << "x";
    EXPECT_EQ(choose_ui_font(own.string(), "auto", exe.string(), &quiet), own.string());
    EXPECT_FALSE(quiet);
    EXPECT_EQ(choose_ui_font((root / "missing.ttf").string(), "ja", exe.string(), &quiet),
              (exe / "fonts" / "font.ttf").string());
    // The file below does exist, so only the length of its path can rule it out.
    const auto deep = root / std::string(250, 'd');
    std::filesystem::create_directories(deep);
    std::ofstream(deep / "long.ttf") << "x";
    EXPECT_EQ(choose_ui_font((deep / "long.ttf").string(), "ja", exe.string(), &quiet),
              (exe / "fonts" / "font.ttf").string());
}

TEST(OverlayStart, RendererQueriesForTheMenus) {
    Renderer r;
    r.headless = true;
    EXPECT_TRUE(present_mode_supported(r, 2)); // headless takes any mode
    r.headless = false;
    // Indices 0 and 2 find their mode among these two, 1 and 3 do not.
    r.surface_modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
    EXPECT_TRUE(present_mode_supported(r, 0));
    EXPECT_FALSE(present_mode_supported(r, 1));
    EXPECT_TRUE(present_mode_supported(r, 2));
    EXPECT_FALSE(present_mode_supported(r, 3));
    EXPECT_TRUE(present_mode_supported(r, 9)); // any other index counts as FIFO
    r.output_in_use = kOutputHdr10;
    EXPECT_TRUE(renderer_hdr_output(r));
    // There is no swapchain here, so the extent comes from the offscreen size.
    r.offscreen_w = 640;
    r.offscreen_h = 360;
    uint32_t w = 0, h = 0;
    swapchain_extent(r, &w, &h);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 360u);
    EXPECT_TRUE(relative_mouse_unaccelerated(nullptr));
    EXPECT_TRUE(relative_mouse_unaccelerated("0"));
    EXPECT_FALSE(relative_mouse_unaccelerated("1"));
    // An empty string is not treated like null.
    EXPECT_FALSE(relative_mouse_unaccelerated(""));
}

TEST(OverlayStart, MissingDeviceOrRendererGivesNoOverlay) {
    std::string error;
    // Left at its defaults, so neither pointer is set.
    OverlayStart start;
    EXPECT_EQ(create_overlay(start, &error), nullptr);
    EXPECT_EQ(error, "overlay needs a device and a renderer");
}

} // namespace
