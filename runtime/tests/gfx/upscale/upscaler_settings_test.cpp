// The upscaler words, frame-generation modes and DLSS presets, the automatic preset by GPU
// name, the live controls of the menu and the status the menus read.
#include "gfx/support/vk_test_support.h"

#include "core/config.h"
#include "gfx/upscale/dlss_evaluate.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "platform/process.h"

namespace {

using namespace zelk;
using namespace zelk::gfx::upscale;
using vktest::count_of;

// The settings and live values belong to the process, not to the fixture, so each test starts by
// resetting them, with a log of its own in which messages can be counted. There is no TearDown: a
// test that sets a value removes it again at its end.
class UpscalerSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        log = vktest::open_test_log();
        reset_upscaler_settings();
    }
    std::string text() { return vktest::log_text(log); }
    // Sets a value through the environment variable that stands for the section and key; null
    // removes it. Settings are cached, so without the invalidation the next read could still give
    // the old value.
    static void set(const char* section, const char* key, const char* value) {
        const std::string name = env_name_for(section, key);
        if (value)
            platform::set_env(name.c_str(), value);
        else
            platform::unset_env(name.c_str());
        invalidate_setting_cache();
    }
    std::filesystem::path log;
};

TEST_F(UpscalerSettings, WordsModesAndPresets) {
    // The last column says whether the word is known. Case does not matter, and an unknown or
    // empty word gives TAAU and false.
    const std::vector<std::tuple<const char*, int32_t, bool>> words = {
        {"DLSS", kDlss, true}, {"fsr", kFsr3, true},  {"fsr3", kFsr3, true},     {"spatial", kBilinear, true},
        {"XeSS", kXess, true}, {"auto", kAuto, true}, {"quality", kTaau, false}, {"", kTaau, false}};
    for (auto [w, kind, known] : words) {
        // Starts at a value no row expects, so a parser that returned without writing k would be
        // caught.
        int32_t k = -7;
        EXPECT_EQ(parse_upscaler(w, k), known) << w;
        EXPECT_EQ(k, kind) << w;
    }
    const std::vector<std::pair<const char*, int32_t>> modes = {
        {"ON", 1}, {"dlssg", 1}, {"2", 2}, {"FSR", 3}, {"off", 0}, {"", 0}, {"yes", 0}};
    for (auto [w, mode] : modes)
        EXPECT_EQ(parse_frame_gen(w), mode) << w;
    EXPECT_EQ(count_of(text(), "[dlss] frame_gen = yes is not known: off"), 1);
    // A letter gives its place in the alphabet: E is 5, K is 11, M is 13. Both auto and empty give
    // 0, anything else -1. The row for g shows that not every letter is accepted.
    const std::vector<std::pair<const char*, int32_t>> presets = {
        {"K", 11}, {"e", 5}, {"m", 13}, {"auto", 0}, {"g", -1}, {"ee", -1}, {"", 0}};
    for (auto [w, p] : presets)
        EXPECT_EQ(parse_dlss_preset(w), p) << w;
}

TEST_F(UpscalerSettings, UnknownUpscalerWarnsAndSettingsAreClamped) {
    set("dlss", "upscaler", "quality");
    set("dlss", "history_weight", "100");
    set("dlss", "sharpness", "-1");
    const DlssSettings s = dlss_settings();
    EXPECT_EQ(s.upscaler, kTaau);
    // 100 is cut to the upper limit of 64, and the sharpness of -1 is raised to 0.
    EXPECT_EQ(s.history_weight, 64.0f);
    EXPECT_EQ(s.sharpness, 0.0f);
    EXPECT_EQ(count_of(text(), "[dlss] upscaler = quality is not known: taau"), 1);
    set("dlss", "upscaler", nullptr);
    set("dlss", "history_weight", nullptr);
    set("dlss", "sharpness", nullptr);
}

TEST_F(UpscalerSettings, AutomaticPresetByGpuName) {
    dlss_preset_auto("NVIDIA GeForce RTX 4090");
    EXPECT_EQ(auto_preset().load(), 0);
    dlss_preset_auto("AMD Radeon RX 7900");
    EXPECT_EQ(auto_preset().load(), 0);
    dlss_preset_auto("NVIDIA GeForce RTX 3080");
    // The second call with the same name must not log again; the count below expects one line.
    dlss_preset_auto("NVIDIA GeForce RTX 3080");
    EXPECT_EQ(auto_preset().load(), 5);
    EXPECT_EQ(count_of(text(), "is Turing or Ampere: model preset E"), 1);
    EXPECT_EQ(dlss_preset(), 5) << "no preset set: the automatic one";
    set("dlss", "preset", "k");
    // A preset from the settings wins over the automatic 5 that is still stored.
    EXPECT_EQ(dlss_preset(), 11);
    set("dlss", "preset", nullptr);
}

TEST_F(UpscalerSettings, LiveControls) {
    // The live values are integers: the weight times 100, the sharpness times 1000. Here 100 is
    // cut to 64 and stored as 6400, while -1 leaves the sharpness as it was.
    set_taau_live(100, -1);
    EXPECT_EQ(live_history_weight().load(), 6400);
    // Both limits at work: a weight of 1 is raised to 2 and stored as 200, a sharpness of 3 is cut
    // to 1 and stored as 1000.
    set_taau_live(1, 3);
    EXPECT_EQ(live_history_weight().load(), 200);
    EXPECT_EQ(live_sharpness().load(), 1000);
    set_taau_live(-1, 0.5);
    EXPECT_EQ(live_history_weight().load(), 200) << "a negative value leaves it";
    EXPECT_EQ(live_sharpness().load(), 500);
    EXPECT_EQ(history_weight_value(), 2.0f);
    EXPECT_EQ(sharpness_value(), 0.5f);
    EXPECT_EQ(count_of(text(), "[live] TAAU history weight 2, sharpening 0.50"), 1);

    set_live_upscaler("dlss");
    // The choice is stored although DLSS is not set up; only the log line tells the user that TAAU
    // runs instead.
    EXPECT_EQ(live_upscaler().load(), kDlss);
    EXPECT_EQ(
        count_of(text(),
                 "[live] upscaler DLSS (Streamline) (not set up in this run: TAAU until the next start)"),
        1);
    note_presence(Presence::StreamlineStarted, true);
    set_live_upscaler("DLSS");
    // The line break directly after the name keeps the earlier line, which goes on with the "not
    // set up" remark, from being counted.
    EXPECT_EQ(count_of(text(), "[live] upscaler DLSS (Streamline)\n"), 1);
    note_presence(Presence::StreamlineStarted, false);
    set_live_upscaler("taau");
    EXPECT_EQ(live_upscaler().load(), kTaau);
    set_live_upscaler("nonsense");
    // -1 means no live choice; an unknown word and null both lead there.
    EXPECT_EQ(live_upscaler().load(), -1);
    set_live_upscaler(nullptr);
    EXPECT_EQ(live_upscaler().load(), -1);
    EXPECT_EQ(upscaler_name(), nullptr);
    last_upscaler().store(kXess);
    EXPECT_STREQ(upscaler_name(), "XeSS");
}

TEST_F(UpscalerSettings, ReadinessOfEachKind) {
    EXPECT_TRUE(upscaler_ready("taau"));
    // A word that names no upscaler counts as TAAU, which needs no library.
    EXPECT_TRUE(upscaler_ready("whatever"));
    for (auto [word, what] : {std::pair{"fsr", Presence::FsrDll},
                              {"dlss", Presence::StreamlineStarted},
                              {"xess", Presence::XessReady}}) {
        EXPECT_FALSE(upscaler_ready(word)) << word;
        note_presence(what, true);
        EXPECT_TRUE(upscaler_ready(word)) << word;
        // Presence is shared by the whole process, so it is put back for later tests.
        note_presence(what, false);
    }
}

TEST_F(UpscalerSettings, StatusRecordsRequestedRunningAndReason) {
    reset_dlss_evaluation_state();
    set_upscaler_note(true, "DLSS (Streamline) could not run (its DLLs, or Streamline not started)");
    // Kind 5 was asked for and kind 2 ran, which makes it a fall-back. The percentage is the
    // render width over the output width: 640 / 1280 gives 50.
    note_upscaler_run(5, 2, 640, 360, 1280, 720);
    LiveUpscalerState s = live_upscaler_state();
    EXPECT_TRUE(s.seen);
    EXPECT_TRUE(s.fell_back);
    EXPECT_EQ(s.percent, 50);
    EXPECT_STREQ(s.reason, "DLSS (Streamline) could not run (its DLLs, or Streamline not started)");
    note_upscaler_run(2, 2, 640, 360, 1280, 720);
    s = live_upscaler_state();
    EXPECT_FALSE(s.fell_back);
    // The reason goes away once the requested kind has run.
    EXPECT_STREQ(s.reason, "");
    note_upscaler_run(1, 2, 853, 480, 0, 720);
    s = live_upscaler_state();
    EXPECT_FALSE(s.fell_back) << "auto never counts as a fall-back";
    // With an output width of 0 there is nothing to divide by, and the percentage is 0.
    EXPECT_EQ(s.percent, 0);
    // A note is cut to 127 characters.
    set_upscaler_note(true, std::string(200, 'n').c_str());
    s = live_upscaler_state();
    EXPECT_EQ(std::string(s.reason), std::string(127, 'n'));
}

} // namespace
