// The picture side without a GPU: output settings parsing and clamps, the HDR decision over modes
// and offered formats, the published state, the HDR picture tools, and the screenshot files
// (thumbnails; PNGs checked by pngcheck and Pillow; PFM read by ImageMagick).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/run_command.h"

#include "app/gfx_clients.h"
#include "core/config.h"
#include "gfx/nvn/shaders/output_state.h"
#include "gfx/output/picture/hdr_decision.h"
#include "gfx/output/picture/hdr_screenshot.h"
#include "gfx/output/picture/hdr_tools.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/output/picture/png_file.h"
#include "gfx/output/picture/screenshot_writer.h"
#include "gfx/present/output_kind.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/support/vk_test_support.h"
#include "platform/process.h"

using namespace zelk;
using namespace zelk::gfx;

namespace {
// Output of a command, with a marker when it failed.
std::string run(const std::string& cmd) {
    // The exit status decides whether the marker is appended. The PNG test compares the result
    // with an empty string, so a script that fails without printing anything still makes that test
    // fail.
    int status = 0;
    std::string out = qorn_test::run(cmd, &status);
    return status != 0 ? out + "\nEXIT FAILED" : out;
}
} // namespace

namespace {

// Sets [section] key for one case through the environment, and clears it afterwards.
struct Setting {
    // Keeps the full variable name so that the destructor unsets exactly what the constructor set.
    // An object of this type needs a name of its own: an unnamed temporary would clear the
    // variable at the end of its statement, before the settings are read.
    std::string name;
    Setting(const char* section, const char* key, const char* value) : name(env_name_for(section, key)) {
        platform::set_env(name.c_str(), value);
    }
    // Unsets rather than restores: a value the variable had before the case is gone afterwards,
    // and the inner of two nested settings for one key would clear the outer one too.
    ~Setting() { platform::unset_env(name.c_str()); }
};

// Each row puts one key into the environment, reads the settings afresh and compares a single
// field. The rows cover both ends of the clamps, values that pass through, and words that are not
// recognised.
TEST(OutputSettings, ParsingAndClampTable) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        double want;
        // Lambdas without captures convert to this plain function pointer. Returning double lets
        // floats, integers and enums share one comparison.
        double (*field)(const OutputSettings&);
    };
    // Zero peak_nits stays 0 although 150 is raised to 200, so the lower clamp must leave zero
    // alone. An unknown upscale mode falls back to 0. For dlss_preset, K gives 11, its place in
    // the alphabet, while g gives 0 and not 7.
    const Case cases[] = {
        {"hdr", "peak_nits", "150", 200, [](const OutputSettings& s) { return s.peak_nits; }},
        {"hdr", "peak_nits", "0", 0, [](const OutputSettings& s) { return s.peak_nits; }},
        {"hdr", "peak_nits", "20000", 10000, [](const OutputSettings& s) { return s.peak_nits; }},
        {"hdr", "paper_white_nits", "50", 80, [](const OutputSettings& s) { return s.paper_white_nits; }},
        {"hdr", "paper_white_nits", "900", 500, [](const OutputSettings& s) { return s.paper_white_nits; }},
        {"hdr", "mode", "game", 3, [](const OutputSettings& s) { return double(s.hdr_mode); }},
        {"hdr", "mode", "yes", 1, [](const OutputSettings& s) { return double(s.hdr_mode); }},
        {"hdr", "mode", "TRUE", 2, [](const OutputSettings& s) { return double(s.hdr_mode); }},
        {"hdr", "format", "scRGB", 2, [](const OutputSettings& s) { return double(s.hdr_format); }},
        {"upscale", "mode", "spatial", 1, [](const OutputSettings& s) { return double(s.upscale_mode); }},
        {"upscale", "mode", "bogus", 0, [](const OutputSettings& s) { return double(s.upscale_mode); }},
        {"upscale", "mode", "nis", 5, [](const OutputSettings& s) { return double(s.upscale_mode); }},
        {"upscale", "quality", "nativeaa", 0, [](const OutputSettings& s) { return double(s.quality); }},
        {"upscale", "quality", "native", 0, [](const OutputSettings& s) { return double(s.quality); }},
        {"upscale", "dlss_preset", "K", 11, [](const OutputSettings& s) { return double(s.dlss_preset); }},
        {"upscale", "dlss_preset", "g", 0, [](const OutputSettings& s) { return double(s.dlss_preset); }},
        {"upscale", "scene_scale", "10", 25, [](const OutputSettings& s) { return double(s.scene_scale); }},
        {"upscale", "sharpness", "3", 1, [](const OutputSettings& s) { return s.sharpness; }},
        {"latency", "frames_ahead", "-5", -1, [](const OutputSettings& s) { return double(s.frames_ahead); }},
        {"latency", "frames_ahead", "7", 3, [](const OutputSettings& s) { return double(s.frames_ahead); }},
        {"latency", "mode", "boost", 3, [](const OutputSettings& s) { return double(s.latency_mode); }},
        {"hdr", "highlight_boost", "5", 2, [](const OutputSettings& s) { return s.highlight_boost; }},
    };
    for (const Case& c : cases) {
        // Has to come before the settings are read, and lives for one turn of the loop, so a row
        // never sees the key of the row before it.
        Setting set(c.section, c.key, c.value);
        EXPECT_DOUBLE_EQ(c.field(read_output_settings()), c.want)
            << c.section << "/" << c.key << " = " << c.value;
    }
    // The preset gives the picture keys their defaults; a key set on its own still wins, clamped.
    Setting preset("picture", "preset", "vivid");
    // Must live alongside the preset, because the case is about both being set at once: 2 is
    // clamped to 1.5 instead of giving way to the preset's contrast.
    Setting contrast("picture", "contrast", "2");
    const OutputSettings s = read_output_settings();
    EXPECT_DOUBLE_EQ(s.contrast, 1.5);
    EXPECT_NEAR(s.saturation, 1.15, 1e-6);
    EXPECT_NEAR(s.black, -0.03, 1e-6);
    EXPECT_DOUBLE_EQ(s.gamma, 1.0);
}

// The flag is shared by the whole process, so setting it back to false both checks that mode 3
// works again and leaves later tests unaffected.
TEST(OutputSettings, OwnUpscalingTurnsTemporalModesOffAndLogsOncePerChange) {
    // Opened before the flag changes, so that the messages the calls below cause end up in the
    // text that is counted.
    const auto log = vktest::open_test_log();
    set_game_upscales_own_scene(true);
    EXPECT_EQ(effective_upscale_mode(3), 0);
    // The repeat is deliberate: it returns 0 again but must not add a second dlss line, which the
    // count of 1 at the end verifies.
    EXPECT_EQ(effective_upscale_mode(3), 0);
    EXPECT_EQ(effective_upscale_mode(4), 0);
    EXPECT_EQ(effective_upscale_mode(5), 5);
    EXPECT_EQ(effective_upscale_mode(1), 1);
    set_game_upscales_own_scene(false);
    EXPECT_EQ(effective_upscale_mode(3), 3);
    const std::string text = vktest::log_text(log);
    // Counts occurrences by searching again from one character past the last hit, until find
    // returns npos.
    auto count = [&](const char* what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("[upscale] mode dlss is ignored"), 1u);
    EXPECT_EQ(count("[upscale] mode xess is ignored"), 1u);
}

TEST(OutputSettings, NitsAndPeakRatioRules) {
    OutputSettings s;
    // With the flag false the 80 passed in is not used: white comes out as 203 and peak as 1000.
    // With the flag true, the next call takes its peak from the third argument and its white from
    // the fourth.
    HdrNits n = hdr_nits(s, false, 0, 80);
    EXPECT_FLOAT_EQ(n.paper_white, 203);
    EXPECT_FLOAT_EQ(n.peak, 1000);
    n = hdr_nits(s, true, 600, 240);
    EXPECT_FLOAT_EQ(n.paper_white, 240);
    EXPECT_FLOAT_EQ(n.peak, 600);
    n = hdr_nits(s, true, 150, 900); // too low a peak is ignored; white capped at 500
    EXPECT_FLOAT_EQ(n.paper_white, 500);
    EXPECT_FLOAT_EQ(n.peak, 1000);
    // Values in the settings win over the ones passed in: white is 400 and not 200, and the peak
    // starts from 300 and not 1000 before it is raised.
    s.paper_white_nits = 400;
    s.peak_nits = 300;
    n = hdr_nits(s, true, 1000, 200);
    EXPECT_FLOAT_EQ(n.peak, 400); // raised to the paper white
    // The four results fit 1 + (peak / white - 1) * boost, with a floor of 1. Here 1000 / 200 is
    // 5; at boost 0.5 that is 1 + 4 * 0.5 = 3; 100 / 200 would be 0.5 and is held at 1; 1015 / 203
    // is 5, and with the boost held at 2 gives 1 + 4 * 2 = 9.
    EXPECT_FLOAT_EQ(compute_peak_ratio(1000, 200, 1), 5);
    EXPECT_FLOAT_EQ(compute_peak_ratio(1000, 200, 0.5), 3);
    EXPECT_FLOAT_EQ(compute_peak_ratio(100, 200, 1), 1);
    EXPECT_FLOAT_EQ(compute_peak_ratio(1015, 0, 9), 9); // white 203, boost capped at 2
}

TEST(OutputState, SwapchainNotesPublishOnlyChangesAndSdrKeepsRatioOne) {
    Renderer r;
    // The published state is global to the process, so the test starts from a copy of it and
    // changes only the fields it needs.
    OutputState s = get_output_state();
    // Native and a ratio of 4 are published first, so that the switch to SDR further down has
    // something to take back.
    s.native = true;
    s.peak_ratio = 4;
    set_output_state(s);
    set_output_kind(r, kOutputHdr10, VK_COLOR_SPACE_HDR10_ST2084_EXT, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    // Read after the first call, so the checks below measure differences and do not depend on how
    // many changes that call counted.
    const uint32_t changes = r.output_changes;
    EXPECT_TRUE(get_output_state().native);
    set_output_kind(r, kOutputHdr10, VK_COLOR_SPACE_HDR10_ST2084_EXT, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    EXPECT_EQ(r.output_changes, changes);
    set_output_kind(r, kOutputSdr8, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(r.output_changes, changes + 1);
    EXPECT_FALSE(get_output_state().native); // the game is told the display is SDR
    EXPECT_FLOAT_EQ(get_output_state().peak_ratio, 1.0f);
    // The same standard luminance twice changes nothing the second time.
    set_content_luminance(0, 0, 400);
    // Taken after the first publish, whose own effect on the counter depends on the luminance left
    // by earlier tests. Only the identical second call has to leave it alone.
    const uint32_t after = get_output_state().metadata_changes;
    set_content_luminance(0, 0, 400);
    EXPECT_EQ(get_output_state().metadata_changes, after);
    EXPECT_FLOAT_EQ(get_output_state().vi_standard_nits, 400);
}

// Three fields are tied to one number i, so a record put together from two publishes breaks at
// least one of the two equalities. The values stay below 20000, which a float holds exactly, so
// rounding cannot look like a mixed record.
TEST(OutputState, ReadersSeeWholeRecordsWhileAWriterPublishes) {
    std::atomic<bool> stop{false};
    auto publish = [](uint32_t i) {
        OutputState s;
        s.paper_white_nits = float(i);
        s.peak_nits = float(i) * 2;
        s.metadata_changes = i;
        set_output_state(s);
    };
    // Must come before the first read: a state left by an earlier test need not satisfy the
    // relations checked in the loop.
    publish(1);
    // The writer starts once the reader reads, so the two really overlap.
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        while (!reading.load())
            std::this_thread::yield();
        for (uint32_t i = 2; i < 20000; ++i)
            publish(i);
        stop = true;
    });
    uint64_t reads = 0;
    // Checks after the body, so at least one read takes place even if the writer finishes early.
    // Setting the reading flag is also what releases the writer, which would otherwise spin
    // forever.
    do {
        const OutputState s = get_output_state();
        reading = true;
        ASSERT_FLOAT_EQ(s.peak_nits, s.paper_white_nits * 2);
        ASSERT_FLOAT_EQ(float(s.metadata_changes), s.paper_white_nits);
        ++reads;
    } while (!stop.load());
    // The writer holds references to stop, reading and publish, so it has to end before these
    // locals go out of scope.
    writer.join();
    EXPECT_GT(reads, 0u);
}

TEST(OutputState, TheShadersCopyFollowsEveryPublishedStateOnceTheStartUpWiredIt) {
    // Published before the wiring: the shaders' copy is told the current state when it is wired.
    OutputState s = get_output_state();
    s.scene_hdr = true;
    s.peak_ratio = 3;
    set_output_state(s);
    // Holds only while nothing in this process has called register_gfx_clients, so a test that
    // does the wiring must not run before this one.
    EXPECT_EQ(zelk::nvn::get_output_state().kind, 0u) << "nothing wired yet";
    ASSERT_TRUE(zelk::register_gfx_clients().ok());
    // No publish happens between the wiring and this check, so the HDR10 kind and the ratio of 3
    // can only come from the wiring handing over the current state.
    EXPECT_EQ(zelk::nvn::get_output_state().kind, zelk::nvn::kOutputHdr10);
    EXPECT_FLOAT_EQ(zelk::nvn::get_output_state().peak_ratio, 3.0f);
    s.scene_hdr = false;
    s.peak_ratio = 1;
    // After the wiring a plain publish is enough: the shaders' copy follows without registering
    // again.
    set_output_state(s);
    EXPECT_EQ(zelk::nvn::get_output_state().kind, 0u);
    EXPECT_FLOAT_EQ(zelk::nvn::get_output_state().peak_ratio, 1.0f);
}

// What the pretend display reports: the two flags are copied to ok and hdr_on of DisplayHdrInfo.
struct Display {
    bool ok, on;
};

// Each row combines a mode and a format from the settings with a list of offered formats and a
// display, then checks the chosen output kind and the state published along with it.
TEST(HdrDecision, ModesTimesOfferedFormats) {
    const std::vector<VkSurfaceFormatKHR> none = {
        {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    // Both lists start as copies of the SDR-only one, so an SDR format is on offer in each row and
    // falling back to it is possible.
    std::vector<VkSurfaceFormatKHR> both = none, scrgb_only = none;
    both.push_back({VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT});
    both.push_back({VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT});
    scrgb_only.push_back({VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT});
    struct Case {
        const char* mode;
        const char* format;
        const std::vector<VkSurfaceFormatKHR>* offered;
        Display display;
        uint8_t want;
        bool scene_hdr, native;
    };
    // Asking for hdr10 when only scRGB is offered ends in SDR and does not switch to the other HDR
    // format, while auto does take scRGB. In both rows scene_hdr stays true. Native needs the
    // HDR10 offer: with scRGB alone it ends up like mode on, with native false and scene_hdr true.
    const Case cases[] = {
        {"off", "auto", &both, {true, true}, kOutputSdr8, false, false},
        {"auto", "auto", &both, {false, false}, kOutputSdr8, false, false}, // HDR off in the OS: SDR with the
                                                                            // line
        {"auto", "auto", &both, {true, true}, kOutputHdr10, true, false},
        {"auto", "scrgb", &both, {true, true}, kOutputScrgb, true, false},
        {"on", "auto", &none, {false, false}, kOutputSdr8, true, false}, // HDR scene into SDR: the sRGB curve
        {"on", "hdr10", &scrgb_only, {false, false}, kOutputSdr8, true, false},
        {"on", "auto", &scrgb_only, {false, false}, kOutputScrgb, true, false},
        {"native", "auto", &both, {false, false}, kOutputHdr10, false, true},
        {"native", "auto", &scrgb_only, {false, false}, kOutputScrgb, true, false}, // with the warning
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << "/" << c.format << " offered " << c.offered->size());
        Setting mode("hdr", "mode", c.mode), format("hdr", "format", c.format);
        // decide_hdr is not given the mode or format as arguments. They reach it through the
        // applied settings, so this has to run after the two variables are set and before the
        // decision.
        apply_output_settings(read_output_settings());
        DisplayHdrInfo d;
        d.ok = c.display.ok;
        d.hdr_on = c.display.on;
        // 800 and 240 differ from the 1000 and 203 used without a display, so finding them in the
        // state further down shows that the display's values were taken.
        d.max_nits = 800;
        d.sdr_white_nits = 240;
        EXPECT_EQ(decide_hdr(nullptr, c.offered, &d), c.want);
        const OutputState s = get_output_state();
        EXPECT_EQ(s.scene_hdr, c.scene_hdr);
        EXPECT_EQ(s.native, c.native);
        EXPECT_EQ(s.output_kind, kOutputSdr8); // until the swapchain is made
        if (c.want != kOutputSdr8 && d.ok && d.hdr_on) {
            EXPECT_FLOAT_EQ(s.paper_white_nits, 240);
            EXPECT_FLOAT_EQ(s.peak_nits, 800);
        }
    }
    // Headless: the offer follows the mode; auto stays SDR.
    for (auto [mode, want] : {std::pair{"auto", kOutputSdr8}, {"on", kOutputHdr10}}) {
        // No formats or display are passed in this loop, so the mode alone decides the result.
        Setting m("hdr", "mode", mode);
        apply_output_settings(read_output_settings());
        EXPECT_EQ(decide_hdr(nullptr), want) << mode;
    }
    // The last mode variable is cleared by now, so reading again replaces the applied mode "on"
    // and later tests do not inherit it.
    apply_output_settings(read_output_settings());
}

TEST(HdrTools, HeatColoursHalvesAndPq) {
    // The pair 4.0 and 4.01 pins the edge: exactly 4 is still red and only values above it turn
    // magenta. Below 1 the colour is grey in proportion: 0.25 * 255 = 63.75, rounded to 64.
    for (auto [x, want] : {std::pair{1.0f, std::array<int, 3>{255, 255, 255}},
                           {4.0f, {255, 0, 0}},
                           {4.01f, {255, 0, 255}},
                           {0.25f, {64, 64, 64}},
                           {1.5f, {255, 208, 0}}}) {
        const Rgb8 c = heat_colour(x);
        EXPECT_EQ((std::array<int, 3>{c.r, c.g, c.b}), want) << x;
    }
    EXPECT_FLOAT_EQ(half_to_float(0x3C00), 1.0f);
    // 0x7C00 and 0xFC00 are the half-float infinities and come back as the largest finite half,
    // 65504, with their sign. 0x7E00 is a NaN and becomes 0, so neither can spoil later sums.
    EXPECT_FLOAT_EQ(half_to_float(0x7C00), 65504.0f);
    EXPECT_FLOAT_EQ(half_to_float(0xFC00), -65504.0f);
    EXPECT_FLOAT_EQ(half_to_float(0x7E00), 0.0f);
    // A 10-bit code can only land near 203 nits, hence the tolerance of 2.
    EXPECT_NEAR(pq_to_nits(594.0f / 1023.0f), 203.0f, 2.0f);
    EXPECT_NEAR(pq_to_nits(1.0f), 10000.0f, 0.5f);
    EXPECT_NEAR(srgb_decode(srgb_encode(0.3f)), 0.3f, 1e-6f);
    // A PQ white pixel at the paper white decodes to 1.0 in BT.709.
    const uint32_t pq594 = 594u | 594u << 10 | 594u << 20 | 3u << 30;
    const Rgbf w = decode_relative(0, reinterpret_cast<const uint8_t*>(&pq594), 203.0f);
    EXPECT_NEAR(w.r, 1.0f, 0.02f);
    EXPECT_NEAR(w.g, 1.0f, 0.02f);
    // The last three statistics are fractions and are printed as percentages, so 0.005 becomes
    // 0.50%.
    EXPECT_EQ(format_hdr_statistics({1000, 150.5, 0.25, 0.1, 0.005}),
              "max_nits=1000.0 mean_nits=150.5 above_paper=25.00% above_2x=10.00% above_4x=0.50%");
}

TEST(HdrTools, HdrScreenshotsClipAtPaperWhiteAndMapHighlights) {
    // Paper white (PQ 594 at 203 nits) and 1000 nits (PQ 769), grey in BT.2020.
    const uint32_t px[2] = {594u | 594u << 10 | 594u << 20 | 3u << 30,
                            769u | 769u << 10 | 769u << 20 | 3u << 30};
    // Two pixels in one row. The srgb and heat outputs take four bytes a pixel, so the second
    // pixel starts at index 4; linear takes three floats a pixel, so it starts at index 3.
    const HdrShot s = convert_hdr_screenshot(0, reinterpret_cast<const uint8_t*>(px), 2, 1, 203.0f);
    EXPECT_GE(s.srgb[0], 253);
    EXPECT_EQ(s.srgb[4], 255);
    EXPECT_GE(s.heat[0], 250); // about 1.0: light grey
    EXPECT_EQ((std::array<int, 3>{s.heat[4], s.heat[5], s.heat[6]}),
              (std::array<int, 3>{255, 0, 255})); // above 4x: magenta
    // 1000 / 203 is about 4.93. That is above 4, which makes the heat pixel magenta, and it is one
    // pixel of two, which makes above_4x 0.5.
    EXPECT_NEAR(s.linear[3], 1000.0f / 203.0f, 0.1f);
    EXPECT_NEAR(s.stats.max_nits, 1000.0, 15.0);
    EXPECT_DOUBLE_EQ(s.stats.above_4x, 0.5);
    EXPECT_EQ(hdr_side_file("shots/000030.png", ".pfm"), "shots/000030.pfm");
}

TEST(HdrTools, PfmIsReadByImageMagickBottomRowFirst) {
    const auto path = (vktest::test_dir() / "two.pfm").string();
    // Top row: red, green; bottom row: blue, white (half intensity after the scale).
    const std::vector<float> rgb = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
    ASSERT_TRUE(write_pfm(path, rgb, 2, 2, 0.5f));
    // Twelve floats fill 2x2 pixels but not 3x2, which needs 18, so the writer has to refuse the
    // mismatch.
    EXPECT_FALSE(write_pfm(path + "x", rgb, 3, 2, 1.0f));
    const std::string bytes = vktest::read_file(path);
    // The header is 3 + 4 + 5 = 12 bytes, and the data is 2 * 2 pixels of three 4-byte floats, 48
    // bytes. In PFM a negative scale marks the floats as little-endian.
    EXPECT_EQ(bytes.substr(0, 12), "PF\n2 2\n-1.0\n");
    EXPECT_EQ(bytes.size(), 12u + 48u);
    const std::string text =
        run(std::string(DEBIAN_PYTHON3) + " " + PICTURE_CHECK_PY + " pfm '" + path + "' 2 2");
    // ImageMagick shows the image top row first: red and green at y = 0.
    EXPECT_NE(text.find("0,0: (32768,0,0"), std::string::npos) << text;
    // Full intensity times the scale of 0.5 is half of 65535, shown as 32768 in 16-bit values.
    EXPECT_NE(text.find("1,0: (0,32768,0"), std::string::npos) << text;
    EXPECT_NE(text.find("0,1: (0,0,32768"), std::string::npos) << text;
}

// The prompt-glyph dump: nothing without [qorn] prompt_dump; with it a PGM Pillow reads back.
TEST(HdrTools, PgmDumpIsReadByPillow) {
    const uint8_t grey[6] = {0, 64, 128, 192, 255, 7};
    zelk::set_setting("qorn", "prompt_dump", "");
    EXPECT_FALSE(write_pgm("btn/a b", grey, 3, 2));
    const auto folder = vktest::test_dir() / "pgm";
    std::filesystem::create_directories(folder);
    zelk::set_setting("qorn", "prompt_dump", folder.string());
    ASSERT_TRUE(write_pgm("btn/a b", grey, 3, 2));
    // Cleared as soon as the file is written, so that later calls to write_pgm in this process do
    // not dump into the test folder.
    zelk::set_setting("qorn", "prompt_dump", "");
    // The slash and the space in the name both become underscores, so the glyph name cannot point
    // into a subfolder.
    const auto file = folder / "btn_a_b.pgm";
    EXPECT_EQ(vktest::read_file(file).substr(0, 11), "P5\n3 2\n255\n");
    const std::string text = run(std::string(DEBIAN_PYTHON3) +
                                 " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                 "print(im.format, im.mode, im.size, list(im.getdata()))\" '" +
                                 file.string() + "'");
    // The values come back in order with a width of 3, which shows that rows are written without
    // padding.
    EXPECT_NE(text.find("PPM L (3, 2) [0, 64, 128, 192, 255, 7]"), std::string::npos) << text;
}

TEST(Screenshots, ThumbnailSizes) {
    struct Case {
        uint32_t w, h, tw, th;
    };
    // The sizes fit a whole-number shrink factor of width / 320. 1920 gives 6; 600 gives 1, so the
    // picture keeps its size; 641 gives 2, and the odd last column is dropped. For 64000 the
    // factor of 200 leaves no row out of 100, and the result is an empty 0x0 thumbnail.
    for (const Case& c : {Case{1920, 1080, 320, 180}, Case{600, 400, 600, 400}, Case{64000, 100, 0, 0},
                          Case{641, 2, 320, 1}}) {
        std::vector<uint8_t> px(size_t(c.w) * c.h * 4, 0);
        // Red holds the column number modulo 256 and the other three bytes hold 7, so both
        // averaging and channel order can be checked from one pixel.
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = uint8_t(i % 4 == 0 ? (i / 4) % c.w % 256 : 7);
        const Thumbnail t = make_thumbnail(px.data(), c.w, c.h);
        EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(t.height, c.th);
        EXPECT_EQ(t.rgb.size(), size_t(c.tw) * c.th * 3);
        if (c.w == 1920) {
            // Pixel 0 averages red 0..5 of row 0..5: 2 (integer division); green is constant 7.
            EXPECT_EQ(t.rgb[0], 2);
            EXPECT_EQ(t.rgb[1], 7);
        }
    }
}

TEST(Screenshots, PngsPassPngcheckAndPillowDecodesTheSameRgba) {
    const auto dir = vktest::test_dir();
    const uint32_t w = 97, h = 61; // odd sizes: no row padding luck
    std::vector<uint8_t> px(size_t(w) * h * 4);
    // Neighbouring bytes differ, alpha included, so swapped channels or shifted rows would show up
    // in the comparison.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint8_t((i * 131) ^ (i >> 7));
    const auto png = (dir / "shot.png").string(), raw = (dir / "shot.raw").string();
    ASSERT_TRUE(save_png(png, px.data(), w, h));
    {
        // The raw file is width, height and then the RGBA bytes. The inner block closes the
        // stream, so the data is flushed before the script opens the file.
        std::ofstream f(raw, std::ios::binary);
        f.write(reinterpret_cast<const char*>(&w), 4);
        f.write(reinterpret_cast<const char*>(&h), 4);
        f.write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
    }
    EXPECT_EQ(run(std::string(DEBIAN_PYTHON3) + " " + PICTURE_CHECK_PY + " png '" + png + "' '" + raw + "'"),
              "");
}

// A picture reaches its name only whole: a write cut off halfway (libpng refusing a width past
// its limit stands in for a kill) leaves the earlier picture of that name as it was. Writing
// straight to the name left a 0-byte PNG behind.
TEST(Screenshots, ACutWriteLeavesTheEarlierPictureWhole) {
    const auto dir = vktest::test_dir();
    // Only 1024 bytes, far fewer than a row 2000000 pixels wide would need. The failing calls
    // below therefore depend on the width being refused before any pixel is read.
    std::vector<uint8_t> px(16 * 16 * 4, 90);
    for (const bool rgb : {false, true}) {
        SCOPED_TRACE(rgb ? "rgb" : "rgba");
        const auto png = (dir / (rgb ? "kept_rgb.png" : "kept.png")).string();
        ASSERT_TRUE(rgb ? save_png_rgb(png, px.data(), 16, 16, nullptr) : save_png(png, px.data(), 16, 16));
        const auto before = std::filesystem::file_size(png);
        ASSERT_GT(before, 0u);
        std::string why;
        EXPECT_FALSE(rgb ? save_png_rgb(png, px.data(), 2000000, 1, &why)
                         : save_png(png, px.data(), 2000000, 1));
        EXPECT_EQ(std::filesystem::file_size(png), before);
        // The failed write must also remove its temporary file, not just leave the finished one
        // alone.
        EXPECT_FALSE(std::filesystem::exists(png + ".tmp"));
    }
}

TEST(Screenshots, WriterWritesTheThumbnailBesideThePng) {
    platform::set_env(env_name_for("gfx", "screenshot_thumb").c_str(), "1");
    const auto dir = vktest::test_dir();
    const auto name = (dir / "big.png").string();
    // Removes a thumbnail left by an earlier run, so the one read at the end must come from this
    // writer.
    std::filesystem::remove(name + ".thumb");
    std::vector<uint8_t> px(size_t(1920) * 1080 * 4, 200);
    // Raised by hand before the push, and the count has to be back at 0 after the drain, so the
    // writer lowers it once for the finished job.
    raise_pending_screenshots();
    {
        ScreenshotWriter writer;
        writer.push(ScreenshotJob{name, px, 1920, 1080, {}, {}});
        writer.drain();
    }
    platform::unset_env(env_name_for("gfx", "screenshot_thumb").c_str());
    EXPECT_EQ(pending_screenshot_count(), 0u);
    const std::string thumb = vktest::read_file(name + ".thumb");
    // The file is an 8-byte tag, width and height of 4 bytes each, then 320 * 180 * 3 = 172800
    // bytes of RGB.
    ASSERT_EQ(thumb.size(), 16u + 172800u);
    EXPECT_EQ(thumb.substr(0, 8), "NXTHUMB1");
    uint32_t tw, th;
    std::memcpy(&tw, thumb.data() + 8, 4);
    std::memcpy(&th, thumb.data() + 12, 4);
    EXPECT_EQ(tw, 320u);
    EXPECT_EQ(th, 180u);
    // The picture is 200 throughout, so its average is too. The cast matters because char may be
    // signed, and the byte would then read as -56.
    EXPECT_EQ(uint8_t(thumb[16]), 200);
}

} // namespace
