/*
 * Holds the table of option rows behind the options screen and the code that reads, steps, labels
 * and resets them. A row is either a key row, whose fixed choices are stored as text under a
 * section and key, or a function row with four functions of its own. install_option_rows hands the
 * entry points to the port layer; a step goes from step_option_row through stepped_choice to
 * apply_choice, which saves and then runs the row's live action. Rows are known by their position
 * in make_rows, and index -1 stands for a stored value that is no listed choice.
 */
#include "ui/option_rows.h"

#include "audio/output_settings.h"
#include "audio/output_volume.h"
#include "core/config.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "hid/play_settings.h"
#include "play/host_displays.h"
#include "play/host_interfaces.h"
#include "port/options_screen.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelk::ui {
namespace {

constexpr const char* kCat = "qorn.optmenu";

struct Choice {
    const char* label;
    const char* value;
};

// A function row's four operations.
struct RowFns {
    int (*count)();
    // The index of the stored value, or -1 when it is none of the choices.
    int (*current)();
    // Expects an index from 0 to count - 1; some setters use it on their arrays without a check.
    void (*set)(int index);
    // Also gets -1, for which many rows show the stored value or a word such as Other or Custom.
    void (*label)(int index, char* buffer, size_t capacity);
};

// One row of the screen. With a section, the key, def and choices are used and fns stays empty;
// without one, the reverse holds. after is the live action that apply_choice runs once the value
// is stored.
struct OptionRow {
    int tab;
    const char* label;
    const char* section; // empty: a function row
    const char* key;
    const char* def;
    std::vector<Choice> choices;
    LiveAction after;
    RowFns fns;
};

// One handler per action, filled by set_live_action_handler; with an empty slot run_live only
// writes a log line.
std::array<LiveActionFn, static_cast<size_t>(LiveAction::Count)> g_live{};
// Names for the log, indexed by LiveAction, so the order has to follow that enum.
constexpr const char* kLiveNames[] = {"",
                                      "render size",
                                      "render size with two pauses",
                                      "upscaler",
                                      "smooth time step",
                                      "frame-rate fixes",
                                      "dynamic resolution",
                                      "dynamic targets",
                                      "DLSS model",
                                      "shading rate",
                                      "temporal settings",
                                      "frame rate",
                                      "play settings"};

void run_live(LiveAction action, int argument = 0) {
    if (action == LiveAction::None) return;
    if (const LiveActionFn fn = g_live[static_cast<size_t>(action)]) return fn(argument);
    log_message(LOG_DEBUG, kCat, "live %s: not in this build (applies at the next start)",
                kLiveNames[static_cast<int>(action)]);
}

// ---- play settings ----

template <typename F> void change_settings(F change) {
    // Works on a copy of all the play settings and applies it whole, so the fields that change
    // does not touch keep their values.
    hid::PlaySettings s = play::ui_settings();
    change(s);
    play::ui_apply_settings(s);
}
void fmt(char* b, size_t n, const char* text) {
    std::snprintf(b, n, "%s", text);
}

constexpr const char* kWindowModes[] = {"windowed", "borderless", "exclusive"};
constexpr const char* kWindowModeLabels[] = {"Windowed", "Borderless", "Exclusive"};
constexpr int kSizes[5][2] = {{1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
// Frames per second, except that -1 stands for the display's refresh rate and 0 for no limit, as
// kFrameLimit's label function shows.
constexpr int kLimits[] = {-1, 0, 30, 60, 72, 90, 120, 144, 165, 240, 360};
constexpr const char* kLatency[] = {"Off", "Auto", "On", "Boost"};
constexpr const char* kOffOn[] = {"Off", "On"};

int window_mode_current() {
    const std::string m = play::ui_settings().display.window_mode;
    for (int i = 0; i < 3; ++i)
        if (m == kWindowModes[i]) return i;
    return -1;
}
// Both sides have to match: a stored 1920 x 1200 is no listed size and gives -1, and the row then
// shows the stored numbers.
int size_current() {
    const auto& d = play::ui_settings().display;
    for (int i = 0; i < 5; ++i)
        if (d.width == kSizes[i][0] && d.height == kSizes[i][1]) return i;
    return -1;
}
int limit_current() {
    const int v = play::ui_settings().display.fps_limit;
    for (int i = 0; i < 11; ++i)
        if (kLimits[i] == v) return i;
    return -1;
}

const RowFns kWindowMode{
    [] { return 3; }, window_mode_current,
    [](int i) { change_settings([&](hid::PlaySettings& s) { s.display.window_mode = kWindowModes[i]; }); },
    [](int i, char* b, size_t n) { fmt(b, n, i >= 0 && i < 3 ? kWindowModeLabels[i] : "Other"); }};
// "Automatic", then the host's displays as the play layer lists them; a stored display that is
// gone shows "Not connected".
int monitor_count() {
    return 1 + int(play::host_displays().size());
}
const RowFns kMonitor{monitor_count,
                      [] {
                          const int m = play::ui_settings().display.monitor;
                          // 0 is Automatic and 1 to n are the host's displays. With two displays
                          // monitor_count is 3, so a stored 3 fails the test and gives -1.
                          return m >= 0 && m < monitor_count() ? m : -1;
                      },
                      [](int i) { change_settings([&](hid::PlaySettings& s) { s.display.monitor = i; }); },
                      [](int i, char* b, size_t n) {
                          const std::vector<play::HostDisplay> displays = play::host_displays();
                          if (i == 0)
                              fmt(b, n, "Automatic");
                          else if (i > 0 && size_t(i) <= displays.size())
                              std::snprintf(b, n, "%d: %.26s", i, displays[size_t(i - 1)].name.c_str());
                          else
                              fmt(b, n, "Not connected");
                      }};
const RowFns kWindowSize{[] { return 5; }, size_current,
                         [](int i) {
                             change_settings([&](hid::PlaySettings& s) {
                                 s.display.width = kSizes[i][0];
                                 s.display.height = kSizes[i][1];
                             });
                         },
                         [](int i, char* b, size_t n) {
                             if (i >= 0 && i < 5)
                                 std::snprintf(b, n, "%d x %d", kSizes[i][0], kSizes[i][1]);
                             else {
                                 const auto& d = play::ui_settings().display;
                                 std::snprintf(b, n, "%d x %d", d.width, d.height);
                             }
                         }};
const RowFns kKeepAspect{
    [] { return 2; }, [] { return play::ui_settings().display.keep_aspect ? 1 : 0; },
    [](int i) { change_settings([&](hid::PlaySettings& s) { s.display.keep_aspect = i == 1; }); },
    [](int i, char* b, size_t n) { fmt(b, n, kOffOn[i == 1]); }};
const RowFns kVsync{[] { return 2; }, [] { return play::ui_settings().display.vsync ? 1 : 0; },
                    [](int i) { change_settings([&](hid::PlaySettings& s) { s.display.vsync = i == 1; }); },
                    [](int i, char* b, size_t n) { fmt(b, n, kOffOn[i == 1]); }};
const RowFns kFrameLimit{
    [] { return 11; }, limit_current,
    [](int i) { change_settings([&](hid::PlaySettings& s) { s.display.fps_limit = kLimits[i]; }); },
    [](int i, char* b, size_t n) {
        // An index of -1 falls back to the stored limit, so a stored 100 shows as 100 fps.
        const int v = i >= 0 && i < 11 ? kLimits[i] : play::ui_settings().display.fps_limit;
        if (v == -1)
            fmt(b, n, "Refresh rate");
        else if (v == 0)
            fmt(b, n, "Unlimited");
        else
            std::snprintf(b, n, "%d fps", v);
    }};
const RowFns kLowLatency{
    [] { return 4; }, [] { return std::min<int>(play::ui_settings().latency.mode, 3); },
    [](int i) { change_settings([&](hid::PlaySettings& s) { s.latency.mode = static_cast<uint8_t>(i); }); },
    [](int i, char* b, size_t n) { fmt(b, n, kLatency[std::clamp(i, 0, 3)]); }};
// Steps of 5% from 0 to 200%, so 41 choices. Adding 0.5 before the cast rounds to the nearest
// step: 0.87 gives 17.4 + 0.5 = 17.9, so index 17, shown as 85%.
const RowFns kVolume{
    [] { return 41; },
    [] { return std::clamp(static_cast<int>(play::ui_settings().audio.volume / 0.05 + 0.5), 0, 40); },
    [](int i) {
        const double v = std::clamp(i, 0, 40) * 0.05;
        // The audio output gets the volume directly as well as through the settings;
        // reset_to_defaults does the same.
        audio::set_audio_volume(v);
        change_settings([&](hid::PlaySettings& s) { s.audio.volume = v; });
    },
    [](int i, char* b, size_t n) { std::snprintf(b, n, "%d%%", i * 5); }};
const RowFns kMute{
    [] { return 2; }, [] { return play::ui_settings().audio.mute_unfocused ? 1 : 0; },
    [](int i) { change_settings([&](hid::PlaySettings& s) { s.audio.mute_unfocused = i == 1; }); },
    [](int i, char* b, size_t n) { fmt(b, n, kOffOn[i == 1]); }};
// "System default", then the host's output devices; a stored device the host no longer has
// shows its name.
int device_current() {
    const uint32_t row = audio::output_device_row_index({0, play::ui_settings().audio.device});
    // 0xFFFFFFFF is the index for a device that is not in the list; -1 makes the label fall back
    // to the stored name.
    return row == 0xFFFFFFFFu ? -1 : int(row);
}
const RowFns kDevice{[] { return 1 + int(audio::ensure_audio_device_list().size()); }, device_current,
                     [](int i) {
                         // Choice 0 and an index past the list both store the word default; device
                         // n sits at position n - 1.
                         const std::vector<std::string>& names = audio::ensure_audio_device_list();
                         const std::string name =
                             i <= 0 || size_t(i) > names.size() ? "default" : names[size_t(i - 1)];
                         change_settings([&](hid::PlaySettings& s) { s.audio.device = name; });
                     },
                     [](int i, char* b, size_t n) {
                         const std::vector<std::string>& names = audio::ensure_audio_device_list();
                         if (i == 0)
                             fmt(b, n, "System default");
                         else if (i > 0 && size_t(i) <= names.size())
                             std::snprintf(b, n, "%.30s", names[size_t(i - 1)].c_str());
                         else
                             std::snprintf(b, n, "%.30s", play::ui_settings().audio.device.c_str());
                     }};
// Six channels stand for 5.1, and a stored count other than 6 shows as Stereo.
const RowFns kSpeakers{
    [] { return 2; }, [] { return play::ui_settings().audio.channels == 6 ? 1 : 0; },
    [](int i) { change_settings([&](hid::PlaySettings& s) { s.audio.channels = i == 1 ? 6 : 2; }); },
    [](int i, char* b, size_t n) { fmt(b, n, i == 1 ? "5.1 Surround" : "Stereo"); }};

// ---- computed rows ----

constexpr const char* kPresetKeys[7] = {"render_ratio",      "shadow_size",  "quality",       "reflections",
                                        "ambient_occlusion", "crowd_detail", "scenery_detail"};
constexpr const char* kPresetNames[4] = {"Low", "Medium", "High", "Ultra"};
// One line per preset in the order of kPresetNames, with the columns in the order of kPresetKeys.
// The Medium line equals kPresetDefaults, so with none of the keys stored the row shows Medium.
constexpr const char* kPresets[4][7] = {{"0.5", "1024", "handheld", "reduced", "0", "reduced", "reduced"},
                                        {"0", "0", "console", "full", "1", "full", "full"},
                                        {"0.67", "4096", "docked", "full", "1", "full", "full"},
                                        {"1.0", "8192", "docked", "full", "1", "full", "full"}};
// The defaults the rows read the preset keys with.
constexpr const char* kPresetDefaults[7] = {"0", "0", "console", "full", "1", "full", "full"};

// The preset is not stored itself but worked out: the first line whose seven values all match
// wins, otherwise -1, shown as Custom. Both sides are normalized, so a stored 1 or 1.00 matches
// Ultra's 1.0, and a stored true matches an ambient_occlusion of 1.
int preset_current() {
    for (int p = 0; p < 4; ++p) {
        bool all = true;
        for (int k = 0; k < 7 && all; ++k)
            all = normalize_value(get_string("qorn", kPresetKeys[k], kPresetDefaults[k])) ==
                  normalize_value(kPresets[p][k]);
        if (all) return p;
    }
    return -1;
}
// Writes all seven keys first and runs the live action once at the end, so that its handler comes
// after the complete preset. Since this is done here, the row's own action in make_rows is None;
// setting one there would run a second action on each step.
void preset_set(int p) {
    for (int k = 0; k < 7; ++k)
        write_option("qorn", kPresetKeys[k], kPresets[p][k]);
    log_message(LOG_INFO, kCat,
                "graphics preset %s: render_ratio %s, shadow_size %s, quality %s, reflections %s, "
                "ambient_occlusion %s, "
                "crowd_detail %s, scenery_detail %s",
                kPresetNames[p], kPresets[p][0], kPresets[p][1], kPresets[p][2], kPresets[p][3],
                kPresets[p][4], kPresets[p][5], kPresets[p][6]);
    run_live(LiveAction::RenderSizeTwoPauses, 1);
}
const RowFns kPreset{
    [] { return 4; }, preset_current, preset_set,
    [](int i, char* b, size_t n) { fmt(b, n, i >= 0 && i < 4 ? kPresetNames[i] : "Custom"); }};

// A size for the output key. With a label, that is shown; without one, the aspect and the size
// are, so 1080p reads 16:9 1920x1080.
struct OutputSize {
    const char* value;
    const char* aspect;
    int w, h;
    const char* label;
};
constexpr OutputSize kOutputs[12] = {
    {"console", nullptr, 0, 0, "Console"},      {"720p", "16:9", 1280, 720, nullptr},
    {"1080p", "16:9", 1920, 1080, nullptr},     {"1440p", "16:9", 2560, 1440, nullptr},
    {"2160p", "16:9", 3840, 2160, nullptr},     {"2560x1080", "21:9", 2560, 1080, nullptr},
    {"3440x1440", "21:9", 3440, 1440, nullptr}, {"3840x1600", "21:9", 3840, 1600, nullptr},
    {"5120x2160", "21:9", 5120, 2160, nullptr}, {"3840x1080", "32:9", 3840, 1080, nullptr},
    {"5120x1440", "32:9", 5120, 1440, nullptr}, {"window", nullptr, 0, 0, "Window Size"}};

std::string output_value() {
    std::string v = to_lower_ascii(get_string("qorn", "output", "console"));
    return v == "4k" ? "2160p" : v;
}
// The 13th choice, "Monitor <w>x<h>", while the window's monitor size is known.
std::string monitor_output_value() {
    int32_t w = 0, h = 0;
    // Empty when the size is not known or not positive; output_count, output_current and the
    // setter all take that as no 13th choice.
    if (!play::monitor_pixel_size(&w, &h) || w <= 0 || h <= 0) return {};
    return std::to_string(w) + "x" + std::to_string(h);
}
int output_count() {
    return monitor_output_value().empty() ? 12 : 13;
}
// Values are compared as text, the twelve fixed ones first. The monitor entry is worked out again
// on each call, so after a move to another display a value stored for the old one may give -1.
int output_current() {
    const std::string v = output_value();
    for (int i = 0; i < 12; ++i)
        if (v == kOutputs[i].value) return i;
    const std::string monitor = monitor_output_value();
    return !monitor.empty() && v == monitor ? 12 : -1;
}
const RowFns kOutput{
    output_count, output_current,
    [](int i) {
        // A monitor size that has become unknown, or an index out of range, gives an empty string
        // and nothing is written.
        const std::string v = i == 12 ? monitor_output_value() : i >= 0 && i < 12 ? kOutputs[i].value : "";
        if (!v.empty()) write_option("qorn", "output", v.c_str());
    },
    [](int i, char* b, size_t n) {
        if (i == 12 && !monitor_output_value().empty())
            std::snprintf(b, n, "Monitor %s", monitor_output_value().c_str());
        else if (i < 0 || i >= 12)
            std::snprintf(b, n, "%.24s", output_value().c_str());
        else if (kOutputs[i].label)
            fmt(b, n, kOutputs[i].label);
        else
            std::snprintf(b, n, "%s  %dx%d", kOutputs[i].aspect, kOutputs[i].w, kOutputs[i].h);
    }};

// Takes the number and the name for each kind, 1 or dlss and 3 or fsr3, while the row itself
// writes 0 or the name. Another value gives -1 and is shown as stored.
int frame_gen_current() {
    const std::string v = to_lower_ascii(get_string("dlss", "frame_gen", "0"));
    if (v == "0") return 0;
    if (v == "1" || v == "dlss") return 1;
    if (v == "3" || v == "fsr3") return 2;
    return -1;
}
constexpr const char* kFrameGen[3] = {"Off", "DLSS", "FSR 3"};
constexpr const char* kFrameGenValues[3] = {"0", "dlss", "fsr3"};
const RowFns kFrameGenRow{[] { return 3; }, frame_gen_current,
                          [](int i) { write_option("dlss", "frame_gen", kFrameGenValues[i]); },
                          [](int i, char* b, size_t n) {
                              if (i >= 0 && i < 3)
                                  fmt(b, n, kFrameGen[i]);
                              else
                                  std::snprintf(b, n, "%.24s", get_string("dlss", "frame_gen", "0").c_str());
                          }};

// fps120 wins over fps60, so both can be set and the row still shows 120.
int frame_rate_current() {
    if (get_bool("qorn", "fps120", false)) return 2;
    return get_bool("qorn", "fps60", false) ? 1 : 0;
}
// Choosing 120 leaves fps60 as it is, while 30 or 60 has to clear fps120, or frame_rate_current
// would go on reporting 120. From 120 to 60 this writes fps60 = 1 and fps120 = 0 and passes 60 to
// the live action. A set fps240 is cleared whatever the choice.
void frame_rate_set(int i) {
    if (get_bool("qorn", "fps240", false)) write_option("qorn", "fps240", "0");
    if (i == 2) {
        write_option("qorn", "fps120", "1");
    } else {
        write_option("qorn", "fps60", i == 1 ? "1" : "0");
        if (get_bool("qorn", "fps120", false)) write_option("qorn", "fps120", "0");
    }
    run_live(LiveAction::FrameRate, i == 2 ? 120 : i == 1 ? 60 : 30);
}
constexpr const char* kFrameRates[3] = {"30 fps", "60 fps", "120 fps"};
const RowFns kFrameRate{[] { return 3; }, frame_rate_current, frame_rate_set,
                        [](int i, char* b, size_t n) { fmt(b, n, kFrameRates[std::clamp(i, 0, 2)]); }};

// The filter has no stored field in the play settings yet: the row shows the console's
// bilinear output and cannot change it.
const RowFns kFilter{[] { return 3; }, [] { return 0; }, [](int) {},
                     [](int i, char* b, size_t n) {
                         fmt(b, n, i == 0 ? "Bilinear" : i == 1 ? "FSR 1" : i == 2 ? "NIS" : "Other");
                     }};

using C = std::vector<Choice>;
// Empty functions for key rows; calling one would be a null call, so callers test key_row first.
constexpr RowFns kNoFns{};
const OptionRow& row_at(int row);

// Builds the rows in an order that other code depends on: kHelp runs beside it, and option_row_tab
// and option_row_moves_others name rows by number. Inserting or moving a row means changing those
// too. The first field is the tab, 0 to 3. For a key row def is both the fallback when the key is
// read and what reset_to_defaults writes, so it has to be one of the choices.
std::vector<OptionRow> make_rows() {
    const C off_on01{{"Off", "0"}, {"On", "1"}};
    return {
        {0, "Window Mode", "", "", "", {}, LiveAction::PlaySettingsApplied, kWindowMode},
        {0, "Monitor", "", "", "", {}, LiveAction::PlaySettingsApplied, kMonitor},
        {0, "Window Size", "", "", "", {}, LiveAction::PlaySettingsApplied, kWindowSize},
        {0, "Keep 16:9", "", "", "", {}, LiveAction::PlaySettingsApplied, kKeepAspect},
        {0, "Filter", "", "", "", {}, LiveAction::PlaySettingsApplied, kFilter},
        {1, "Graphics Preset", "", "", "", {}, LiveAction::None, kPreset},
        {1, "Output Size", "", "", "", {}, LiveAction::None, kOutput},
        {1,
         "Ultrawide",
         "qorn",
         "ultrawide",
         "auto",
         {{"Auto", "auto"}, {"Off", "off"}},
         LiveAction::None,
         kNoFns},
        {1,
         "Render Scale",
         "qorn",
         "render_ratio",
         "0",
         {{"Game default", "0"},
          {"33%", "0.33"},
          {"50%", "0.5"},
          {"59%", "0.59"},
          {"67%", "0.67"},
          {"75%", "0.75"},
          {"85%", "0.85"},
          {"100%", "1.0"}},
         LiveAction::RenderSize,
         kNoFns},
        {1, "Dynamic Resolution", "nvn", "dynres", "0", off_on01, LiveAction::DynamicResolution, kNoFns},
        {1,
         "Dynamic Target",
         "nvn",
         "dynres_target",
         "0",
         {{"Paused", "0"},
          {"60 fps", "60"},
          {"72 fps", "72"},
          {"80 fps", "80"},
          {"90 fps", "90"},
          {"100 fps", "100"},
          {"110 fps", "110"},
          {"120 fps", "120"},
          {"144 fps", "144"}},
         LiveAction::DynamicTargets,
         kNoFns},
        {1,
         "Dynamic Lowest Scale",
         "nvn",
         "dynres_min",
         "0.7",
         {{"50%", "0.5"},
          {"60%", "0.6"},
          {"67%", "0.67"},
          {"70%", "0.7"},
          {"75%", "0.75"},
          {"80%", "0.8"},
          {"85%", "0.85"}},
         LiveAction::DynamicTargets,
         kNoFns},
        {1,
         "Dynamic Least Gain",
         "nvn",
         "dynres_gain",
         "3",
         {{"Off", "0"}, {"1%", "1"}, {"2%", "2"}, {"3%", "3"}, {"5%", "5"}},
         LiveAction::DynamicTargets,
         kNoFns},
        {1,
         "Shadow Resolution",
         "qorn",
         "shadow_size",
         "0",
         {{"Game default", "0"},
          {"1024", "1024"},
          {"1536", "1536"},
          {"2048", "2048"},
          {"3072", "3072"},
          {"4096", "4096"},
          {"6144", "6144"},
          {"8192", "8192"}},
         LiveAction::RenderSizeTwoPauses,
         kNoFns},
        {1,
         "Quality",
         "qorn",
         "quality",
         "console",
         {{"Console", "console"}, {"Docked", "docked"}, {"Handheld", "handheld"}},
         LiveAction::RenderSizeTwoPauses,
         kNoFns},
        {1,
         "Reflections",
         "qorn",
         "reflections",
         "full",
         {{"Full", "full"}, {"Reduced", "reduced"}, {"Off", "off"}},
         LiveAction::None,
         kNoFns},
        {1,
         "Ambient Occlusion",
         "qorn",
         "ambient_occlusion",
         "1",
         {{"On", "1"}, {"Off", "0"}},
         LiveAction::None,
         kNoFns},
        {1,
         "Crowd Detail",
         "qorn",
         "crowd_detail",
         "full",
         {{"Full", "full"}, {"Reduced", "reduced"}},
         LiveAction::None,
         kNoFns},
        {1,
         "Scenery Detail",
         "qorn",
         "scenery_detail",
         "full",
         {{"Full", "full"}, {"Reduced", "reduced"}},
         LiveAction::None,
         kNoFns},
        {1,
         "NPC Limit",
         "qorn",
         "npc_distance",
         "1",
         {{"0.5x (fewer)", "0.5"},
          {"0.75x (fewer)", "0.75"},
          {"Console", "1"},
          {"1.5x", "1.5"},
          {"2x", "2"},
          {"3x", "3"},
          {"4x", "4"}},
         LiveAction::None,
         kNoFns},
        {1,
         "Upscaler",
         "dlss",
         "upscaler",
         "taau",
         {{"TAAU", "taau"},
          {"DLSS", "dlss"},
          {"FSR 3", "fsr3"},
          {"XeSS", "xess"},
          {"Bilinear", "bilinear"},
          {"Auto", "auto"}},
         LiveAction::Upscaler,
         kNoFns},
        {1,
         "DLSS Model",
         "dlss",
         "preset",
         "default",
         {{"Default", "default"}, {"K", "k"}, {"J", "j"}, {"L", "l"}, {"M", "m"}, {"E", "e"}, {"F", "f"}},
         LiveAction::DlssModel,
         kNoFns},
        {1,
         "Scene Shading Rate",
         "nvn",
         "shading_rate",
         "off",
         {{"Off", "off"}, {"2x1", "scene:2x1"}, {"1x2", "scene:1x2"}, {"2x2", "scene:2x2"}},
         LiveAction::ShadingRate,
         kNoFns},
        {1,
         "FSR 3 Sharpening",
         "dlss",
         "sharpness",
         "0",
         {{"Off", "0"}, {"0.25", "0.25"}, {"0.5", "0.5"}, {"0.75", "0.75"}, {"1", "1"}},
         LiveAction::Temporal,
         kNoFns},
        {1,
         "TAAU History",
         "dlss",
         "history_weight",
         "12",
         {{"6", "6"}, {"8", "8"}, {"12", "12"}, {"16", "16"}, {"24", "24"}},
         LiveAction::Temporal,
         kNoFns},
        {1, "Frame Generation", "", "", "", {}, LiveAction::None, kFrameGenRow},
        {2, "Gameplay Frame Rate", "", "", "", {}, LiveAction::None, kFrameRate},
        {2,
         "Smooth Time Step",
         "qorn",
         "smooth_step",
         "auto",
         {{"Auto", "auto"}, {"On", "1"}, {"Off", "0"}},
         LiveAction::SmoothStep,
         kNoFns},
        {2, "Frame-Rate Fixes", "qorn", "frame_fixes", "1", off_on01, LiveAction::FrameFixes, kNoFns},
        {2, "Vsync", "", "", "", {}, LiveAction::PlaySettingsApplied, kVsync},
        {2, "Frame Limit", "", "", "", {}, LiveAction::PlaySettingsApplied, kFrameLimit},
        {2, "Low Latency", "", "", "", {}, LiveAction::PlaySettingsApplied, kLowLatency},
        {3, "Master Volume", "", "", "", {}, LiveAction::PlaySettingsApplied, kVolume},
        {3, "Mute in Background", "", "", "", {}, LiveAction::PlaySettingsApplied, kMute},
        {3, "Output Device", "", "", "", {}, LiveAction::PlaySettingsApplied, kDevice},
        {3, "Speakers", "", "", "", {}, LiveAction::PlaySettingsApplied, kSpeakers},
    };
}

const std::vector<OptionRow>& rows() {
    static const std::vector<OptionRow> table = make_rows();
    return table;
}
// No range check: callers test the number with valid first. valid goes by kOptionRowCount, so the
// table must have at least that many rows.
const OptionRow& row_at(int row) {
    return rows()[static_cast<size_t>(row)];
}
bool valid(int row) {
    return row >= 0 && row < kOptionRowCount;
}
// Tells the two kinds apart by the section, which make_rows leaves empty for function rows.
bool key_row(const OptionRow& r) {
    return r.section[0] != 0;
}

// Help text by row number, in the order of make_rows. The array has kOptionRowCount entries
// whatever the list holds, so a row added without a text would leave a null pointer for
// option_row_help to return.
const char* const kHelp[kOptionRowCount] = {
    "Borderless keeps the desktop resolution. Exclusive takes over the display.",
    "The display the window moves to. The fullscreen modes use it.",
    "The window's size in windowed mode.",
    "On letterboxes the picture. Off stretches it to the window.",
    "How the game's output is scaled to the window. FSR 1 and NIS sharpen as they enlarge.",
    "Sets Render Scale, Shadow Resolution and Quality together. Medium is the console's picture. Applies at "
    "once.",
    "What the game draws at, not the window. Ultrawide monitor: pick 21:9, 32:9 or Monitor. Applies on "
    "restart.",
    "Auto widens the 3D view for a 21:9 or 32:9 Output Size; the UI stays centred. Off stretches. Applies on "
    "restart.",
    "The 3D render size per side as a share of the output. Applies at once, with a short pause.",
    "Lowers the 3D render size in 10% steps under the target frame rate. Needs an Output Size.",
    "The frame rate dynamic resolution works towards. Set it at or under the frame limit.",
    "Dynamic resolution never goes under this share of the render size.",
    "What a step down has to add to the frame rate to be kept. Off keeps every step.",
    "The shadow map's base size. Larger is sharper and costs GPU time. Applies with two short pauses.",
    "Docked: the docked shadows and effects always. Handheld: the lighter handheld ones, for frame rate. "
    "Applies with two short pauses.",
    "Reflections on floors and water. Reduced takes 8 rays instead of 32 and helps in the hubs. Applies on "
    "restart.",
    "The soft shading in corners. Off saves GPU time everywhere, with flatter lighting. Applies on restart.",
    "Reduced: crowds switch to simpler models twice as soon, for busy towns and battles. Applies on restart.",
    "Reduced: scenery switches to simpler versions at 60% of the distance. Applies on restart.",
    "Townspeople a town shows. Fewer saves CPU and GPU time; more stops pop-in but costs both. Console is "
    "the game's own. Applies on restart.",
    "Applies at once. DLSS and XeSS only when the game started with them; otherwise TAAU until the next "
    "start.",
    "K, J, L and M are the transformer models. E and F are older and lighter. Used with DLSS.",
    "Shades 3D surfaces once per 2 or 4 pixels. Edges and the UI stay sharp.",
    "Used with the FSR 3 upscaler. Applies at once.",
    "Used with TAAU. Higher is smoother and slower to follow change. Applies at once.",
    "One generated frame per rendered frame. Keep vsync and low latency off. Applies on restart.",
    "30 is the game's own. 120 needs a frame limit of 120 or more. Applies at once.",
    "Keeps the game clock exact when frames are uneven. Auto is on above 30 fps. Applies at once.",
    "Keeps physics, capes, cutscene shakes, map markers and dialogue typing at their real speed at 60 and "
    "120 fps. Applies at once.",
    "Off works with G-Sync and FreeSync and the frame limit. On lets the display pace.",
    "Refresh rate follows the display. The gameplay frame rate still holds under it.",
    "NVIDIA Reflex or AMD Anti-Lag 2. Keep it off with frame generation. Applies on restart.",
    "Everything the game plays. Above 100% is a boost with a limiter.",
    "Silent while the window is not in focus.",
    "Where the sound plays. A change opens the new device within a second.",
    "Stereo, or 5.1 surround for a receiver or surround headset. Applies on restart.",
};

// The index of the key row's default among its choices.
int default_choice(const OptionRow& r) {
    // Gives -1 when def is none of the choices, and reset_to_defaults then skips the row.
    const std::string d = normalize_value(r.def);
    for (size_t i = 0; i < r.choices.size(); ++i)
        if (normalize_value(r.choices[i].value) == d) return static_cast<int>(i);
    return -1;
}

// Stores the choice, then makes it live. index must be a real choice, as step_option_row and
// reset_to_defaults make sure.
void apply_choice(const OptionRow& r, int index) {
    if (key_row(r)) {
        // If saving fails the live action is not run, so the running game does not take on a value
        // the file lacks.
        if (!write_option(r.section, r.key, r.choices[static_cast<size_t>(index)].value)) return;
    } else {
        r.fns.set(index);
    }
    // The two render size actions pass 0 or 1 as their argument, and the others use run_live's
    // default of 0.
    if (r.after == LiveAction::RenderSize)
        run_live(r.after, 0);
    else if (r.after == LiveAction::RenderSizeTwoPauses)
        run_live(r.after, 1);
    else
        run_live(r.after);
}

std::string upscaler_in_use() {
    std::string u = to_lower_ascii(get_string("dlss", "upscaler", "taau"));
    return u == "fsr" ? "fsr3" : u;
}

} // namespace

// Ignores None, which run_live never looks up, and Count, which lies past the array. An empty
// handler takes an action back to the log line in run_live.
void set_live_action_handler(LiveAction action, LiveActionFn handler) {
    if (action > LiveAction::None && action < LiveAction::Count)
        g_live[static_cast<size_t>(action)] = handler;
}

// Brings stored text into one form so that spellings of the same value compare equal: Yes gives 1,
// 0.50 gives 0.5 and 1.0 gives 1. off stays as it is; rows such as Ultrawide and Reflections use
// it as a value of its own.
std::string normalize_value(const std::string& text) {
    const std::string t = to_lower_ascii(text);
    if (t == "true" || t == "yes" || t == "on") return "1";
    if (t == "false" || t == "no") return "0";
    if (!t.empty()) {
        char* end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        // Only text that is a number to its last character counts, so 1080p and 2x1 stay words.
        // strtod skips leading blanks, and the test on the first character keeps such text out.
        if (end && *end == 0 && !std::isspace(static_cast<unsigned char>(t[0]))) {
            char b[32];
            std::snprintf(b, sizeof b, "%g", v);
            return b;
        }
    }
    return t;
}

int option_row_tab(int row) {
    if (!valid(row)) return -1;
    // Rows 21, 23 and 24 are DLSS Model, FSR 3 Sharpening and TAAU History. Each belongs to one
    // upscaler and gets its tab only while that one or auto is chosen; with xess, all three give
    // -1.
    const char* only = row == 21 ? "dlss" : row == 23 ? "fsr3" : row == 24 ? "taau" : nullptr;
    if (only) {
        const std::string u = upscaler_in_use();
        if (u != only && u != "auto") return -1;
    }
    return row_at(row).tab;
}
const char* option_row_label(int row) {
    return valid(row) ? row_at(row).label : "";
}
const char* option_row_help(int row) {
    return valid(row) ? kHelp[row] : "";
}

int choice_count(int row) {
    if (!valid(row)) return 0;
    const OptionRow& r = row_at(row);
    return key_row(r) ? static_cast<int>(r.choices.size()) : r.fns.count();
}

int current_choice(int row) {
    if (!valid(row)) return -1;
    const OptionRow& r = row_at(row);
    if (!key_row(r)) return r.fns.current();
    // -1 means that the stored text matches no choice, for example a render_ratio of 0.6.
    const std::string v = normalize_value(get_string(r.section, r.key, r.def));
    for (size_t i = 0; i < r.choices.size(); ++i)
        if (normalize_value(r.choices[i].value) == v) return static_cast<int>(i);
    return -1;
}

void choice_label(int row, int index, char* buffer, size_t capacity) {
    if (!capacity) return;
    // Leaves a valid empty string for a row out of range. With no room at all not even the
    // terminator can be written, so capacity 0 returns first.
    buffer[0] = 0;
    if (!valid(row)) return;
    const OptionRow& r = row_at(row);
    if (!key_row(r)) return r.fns.label(index, buffer, capacity);
    // An index outside the choices shows the stored text itself, up to 24 bytes, so a value typed
    // into the file stays visible.
    if (index >= 0 && index < static_cast<int>(r.choices.size()))
        fmt(buffer, capacity, r.choices[static_cast<size_t>(index)].label);
    else
        std::snprintf(buffer, capacity, "%.24s", get_string(r.section, r.key, r.def).c_str());
}

// Works out the next index, or -1 when there is nothing to move to. With 4 choices, a step up from
// 3 gives 0 with wrap and -1 without. From an unlisted value, -1, a step up starts at 0 and a step
// down at 3. A single choice wraps onto itself and gives -1.
int stepped_choice(int count, int current, int direction, bool wrap) {
    if (count <= 0) return -1;
    int next = current < 0 ? (direction > 0 ? 0 : count - 1) : current + direction;
    if (next < 0 || next >= count) {
        if (!wrap) return -1;
        next = next < 0 ? count - 1 : 0;
    }
    return next == current ? -1 : next;
}

// True once a new choice has gone to apply_choice; whether the save worked is seen only in the
// log.
bool step_option_row(int row, int direction, bool wrap) {
    if (!valid(row)) return false;
    const int next = stepped_choice(choice_count(row), current_choice(row), direction, wrap);
    if (next < 0) return false;
    apply_choice(row_at(row), next);
    return true;
}

// Row 5, the preset, writes the keys that rows 8 and 13 to 18 read. Rows 8, 13 and 14 are among
// the values preset_current compares, so a step there can change what row 5 shows.
bool option_row_moves_others(int row) {
    return row == 5 || row == 8 || row == 13 || row == 14;
}

// The key writes in this code all go through here, so each leaves a log line whether it worked or
// not.
bool write_option(const char* section, const char* key, const std::string& value) {
    std::string error;
    if (save_setting(section, key, value, &error)) {
        log_message(LOG_INFO, kCat, "[%s] %s = %s written to %s", section, key, value.c_str(),
                    ini_path_in_use().c_str());
        return true;
    }
    log_message(LOG_WARN, kCat, "cannot write [%s] %s: %s", section, key, error.c_str());
    return false;
}

// Puts key rows back one by one, then the three function rows that keep keys of their own, then
// the play settings in one go. Only the first two groups are counted in the result. The preset
// needs no step, since its seven keys belong to key rows and their defaults make it Medium.
int reset_to_defaults() {
    int changed = 0;
    for (const OptionRow& r : rows()) {
        if (!key_row(r)) continue;
        const int d = default_choice(r);
        // The row number is the distance from the table's start, so r must stay a reference; a
        // copy would give a meaningless number. Rows at their default are skipped, which spares
        // the write and the live action.
        if (d < 0 || current_choice(static_cast<int>(&r - rows().data())) == d) continue;
        apply_choice(r, d);
        ++changed;
    }
    if (output_current() != 0 && write_option("qorn", "output", "console")) ++changed;
    if (frame_gen_current() != 0 && write_option("dlss", "frame_gen", "0")) ++changed;
    // frame_rate_set is used in place of plain writes so that the live action runs too.
    if (frame_rate_current() != 0) {
        frame_rate_set(0);
        ++changed;
    }
    audio::set_audio_volume(1.0);
    change_settings([](hid::PlaySettings& s) {
        s.display.window_mode = "windowed";
        s.display.monitor = 0;
        s.display.width = 1280;
        s.display.height = 720;
        s.display.keep_aspect = true;
        s.display.vsync = false;
        s.display.fps_limit = 60;
        s.latency.mode = 0;
        s.audio.volume = 1.0;
        s.audio.mute_unfocused = false;
        s.audio.device = "default";
        s.audio.channels = 2;
    });
    log_message(LOG_INFO, kCat,
                "Recomp Options reset to the defaults (%d Tervalis.ini rows changed, the display, frame rate "
                "and audio settings put back)",
                changed);
    return changed;
}

// Wraps the functions for the port layer, which passes a buffer and its size; fmt cuts longer text
// to fit. The value shown is the label of the current choice, -1 included, and the count from
// reset_to_defaults is dropped.
void install_option_rows() {
    port::OptionRowsProvider p;
    p.tab_of_row = option_row_tab;
    p.text = [](int row, char* b, size_t n) { fmt(b, n, option_row_label(row)); };
    p.value = [](int row, char* b, size_t n) { choice_label(row, current_choice(row), b, n); };
    p.help = [](int row, char* b, size_t n) { fmt(b, n, option_row_help(row)); };
    p.step = step_option_row;
    p.moves_others = option_row_moves_others;
    p.reset_to_defaults = [] { reset_to_defaults(); };
    port::set_option_rows_provider(p);
}

} // namespace zelk::ui
