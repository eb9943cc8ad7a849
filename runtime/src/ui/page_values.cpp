/*
 * Turns stored play settings into what the settings pages show, and some choices back into stored
 * values, without drawing anything. The index functions match a stored value against a fixed table
 * or a passed list, and padmap_value goes the other way. The size functions build on one another:
 * output_size_preview settles the output that a text gives, and next_start_line works out the
 * render size from it. Results come from the arguments and constant tables alone, except in
 * build_output_size_list, which updates a list its caller owns and keeps between calls.
 */
#include "ui/page_values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "hid/play_settings_tables.h"

namespace zelk::ui {

// The row number is the index that window_size_index returns, so reordering the rows changes which
// entry a page selects.
const int32_t kWindowSizeList[kWindowSizes][2] = {
    {1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
// Runs parallel to kLanguageLabels: the value at an index is what gets stored, the label at the
// same index is what gets shown. Add or move entries in both.
const char* const kLanguageValues[kLanguages] = {"",
                                                 "AmericanEnglish",
                                                 "BritishEnglish",
                                                 "Japanese",
                                                 "French",
                                                 "CanadianFrench",
                                                 "German",
                                                 "Italian",
                                                 "Spanish",
                                                 "LatinAmericanSpanish",
                                                 "Korean",
                                                 "SimplifiedChinese",
                                                 "TraditionalChinese"};
const char* const kLanguageLabels[kLanguages] = {"Automatic (system language)",
                                                 "English (US)",
                                                 "English (UK)",
                                                 "Japanese",
                                                 "French",
                                                 "French (Canada)",
                                                 "German",
                                                 "Italian",
                                                 "Spanish (Spain)",
                                                 "Spanish (Latin America)",
                                                 "Korean",
                                                 "Chinese (Simplified)",
                                                 "Chinese (Traditional)"};

// Entries 2 to 17 follow the order of kPadMapBits, shifted by two for "Default" and "Nothing".
const char* const kPadMapChoices[18] = {"Default",
                                        "Nothing",
                                        "A",
                                        "B",
                                        "X",
                                        "Y",
                                        "L",
                                        "R",
                                        "ZL",
                                        "ZR",
                                        "Plus",
                                        "Minus",
                                        "D-pad up",
                                        "D-pad down",
                                        "D-pad left",
                                        "D-pad right",
                                        "Left stick click",
                                        "Right stick click"};
// The index is the slot in the settings' padmap array, so this order is tied to the stored layout.
const char* const kHostButtons[hid::kPadMapButtons] = {"A / Cross (bottom)",
                                                       "B / Circle (right)",
                                                       "X / Square (left)",
                                                       "Y / Triangle (top)",
                                                       "LB / L1",
                                                       "RB / R1",
                                                       "LT / L2",
                                                       "RT / R2",
                                                       "Menu / Options",
                                                       "View / Create",
                                                       "Left stick click",
                                                       "Right stick click",
                                                       "D-pad up",
                                                       "D-pad down",
                                                       "D-pad left",
                                                       "D-pad right"};

namespace {

// Pad-map choices 2..17: the console button bit each stands for.
constexpr int kPadMapBits[16] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 13, 15, 12, 14, 4, 5};

// Clears the lowest bit, so 1081 becomes 1080 and even numbers stay as they are.
int32_t even(int32_t v) {
    return v & ~1;
}

} // namespace

int window_mode_index(const std::string& mode) {
    if (mode == "borderless") return 1;
    if (mode == "exclusive") return 2;
    return 0;
}

// The upper bound is inclusive: with two displays 0, 1 and 2 are accepted, and 3 gives -1.
int monitor_index(int32_t monitor, int display_count) {
    return monitor >= 0 && monitor <= display_count ? monitor : -1;
}

int window_size_index(int32_t width, int32_t height) {
    for (int i = 0; i < kWindowSizes; ++i)
        if (kWindowSizeList[i][0] == width && kWindowSizeList[i][1] == height) return i;
    return -1;
}

int filter_index(uint8_t code) {
    return code == 5 ? 2 : code == 1 ? 1 : code == 0 ? 0 : -1;
}

// Accepts both the word and the number for a choice, the words in any case. Other texts give -1,
// so a page can tell them from "0".
int frame_gen_index(const std::string& value) {
    const std::string v = to_lower_ascii(value);
    if (v == "fsr3" || v == "3") return 2;
    if (v == "dlss" || v == "1") return 1;
    if (v == "0") return 0;
    return -1;
}

// Matches only values with exactly one known bit. A value that combines buttons, such as 0x3 for A
// and B, gives -1, which the pad table shows as its custom entry.
int padmap_choice(uint64_t value) {
    if (value == hid::kPadMapDefault) return 0;
    if (value == 0) return 1;
    for (int i = 0; i < 16; ++i)
        if (value == (1ull << kPadMapBits[i])) return i + 2;
    return -1;
}

// Choice 12, "D-pad up", reads kPadMapBits[10], which is 13, and gives 0x2000. Choices outside
// 0..17 fall to the nearest end, so the table is not read out of bounds.
uint64_t padmap_value(int choice) {
    if (choice <= 0) return hid::kPadMapDefault;
    if (choice == 1) return 0;
    return 1ull << kPadMapBits[std::min(choice, 17) - 2];
}

// Clamped while still unsigned: a huge value becomes 3 instead of turning negative in the cast.
int haptic_index(uint32_t haptic) {
    return int(std::min<uint32_t>(haptic, 3));
}

int language_index(const std::string& language) {
    const std::string l = to_lower_ascii(language);
    for (int i = 0; i < kLanguages; ++i)
        if (to_lower_ascii(kLanguageValues[i]) == l) return i;
    return -1;
}

// Entry 0 is the default device, so a name at position i of the list is entry i + 1. The loop runs
// to the end, so among duplicate names the last one wins.
int device_index(const std::string& device, const std::vector<std::string>& names) {
    if (device.empty() || device == "default") return 0;
    int found = -1;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == device) found = int(i) + 1;
    return found;
}

// A preset counts as selected when contrast, saturation, black and gamma all match its values.
// Moving one slider off them gives -1, and so does a preset name without values.
int picture_preset_index(const hid::PlaySettings::Picture& p) {
    // A slider nudge of 0.05 lands on 1.1500000000000001, not 1.15: compare within 1e-6.
    auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-6; };
    auto is = [&](const char* name) {
        const auto v = hid::picture_preset_values(name);
        return v && near(p.contrast, v->contrast) && near(p.saturation, v->saturation) &&
               near(p.black, v->black) && near(p.gamma, v->gamma);
    };
    if (is("neutral")) return 0;
    if (is("vivid")) return 1;
    return -1;
}

// The 1.01 leaves one percent of slack for panels that are only nominally 16:9. For 1366 x 768,
// 12294 is compared with about 12411, so it does not count as wide; 3440 x 1440 does.
bool wider_than_16_9(int32_t width, int32_t height) {
    return width > 0 && height > 0 && double(width) * 9 > double(height) * 16 * 1.01;
}

// The ranges take in sizes that only come near the named shape: 3440 x 1440 is 2.39 and 2560 x
// 1080 is 2.37, both "21:9". Ratios between the ranges are printed as numbers, so 1024 x 768 gives
// "1.33:1".
std::string aspect_name(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return "";
    const double r = double(width) / height;
    if (r > 1.76 && r < 1.8) return "16:9";
    if (r > 1.58 && r < 1.62) return "16:10";
    if (r >= 2.2 && r < 2.5) return "21:9";
    if (r >= 3.4 && r < 3.7) return "32:9";
    char buf[24];
    std::snprintf(buf, sizeof buf, "%.2f:1", r);
    return buf;
}

// Works in two stages: the text gives a first size, then the wide rules may shorten or scale it.
// With allow_wide off the second stage is skipped.
void output_size_preview(const std::string& text, bool allow_wide, int32_t window_w, int32_t window_h,
                         int32_t* out_w, int32_t* out_h) {
    int32_t w = 0, h = 0;
    const std::string t = to_lower_ascii(text);
    if (t == "720p")
        w = 1280, h = 720;
    else if (t == "1080p")
        w = 1920, h = 1080;
    else if (t == "1440p")
        w = 2560, h = 1440;
    else if (t == "2160p" || t == "4k")
        w = 3840, h = 2160;
    else if (t == "window") {
        if (window_w > 0 && window_h > 0) {
            if (allow_wide && wider_than_16_9(window_w, window_h))
                w = window_w, h = window_h;
            else {
                // Fits the largest 16:9 area into the window. A 3440 x 1440 window gives min(2560,
                // 3440), so 2560 x 1440; a 1600 x 1200 window is limited by its width and gives
                // 1600 x 900.
                const int32_t e = std::min(window_h * 16 / 9, window_w);
                w = even(e);
                h = even(e * 9 / 16);
            }
        }
    } else {
        int a = 0, b = 0;
        // Texts such as "3440x1440" are read as numbers. One that does not start with a number,
        // such as "console", leaves 0 x 0, and a lone number sets the width while the height stays
        // 0.
        const int n = std::sscanf(t.c_str(), "%dx%d", &a, &b);
        if (n >= 1) w = a;
        if (n >= 2) h = b;
    }
    if (allow_wide && w > 0 && h > 0) {
        // A shape taller than 16:9 by more than one percent loses height: 1920 x 1200 becomes 1920
        // x 1080.
        if (double(w) * 9 * 1.01 < double(h) * 16) h = even(w * 9 / 16);
        if (wider_than_16_9(w, h) && (w > 3840 || h > 2160)) {
            // Wide outputs are scaled to fit 3840 x 2160 with their shape kept. For 5120 x 1440
            // the factor is min(1.5, 0.75), which gives 3840 x 1080. Halving before the rounding
            // and doubling after it keeps both sides even.
            const double s = std::min(2160.0 / h, 3840.0 / w);
            const int32_t nw = 2 * int32_t(std::lround(w * s / 2)), nh = 2 * int32_t(std::lround(h * s / 2));
            w = nw, h = nh;
        }
    }
    *out_w = w;
    *out_h = h;
}

std::string display_size_text(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%dx%d", even(width), even(height));
    return buf;
}

// The double space sets the shape apart from the size, as in "21:9 ultrawide  3440 x 1440". Aspect
// and note may be null, but size may not, since it is appended unchecked.
std::string output_size_label(const char* aspect, const char* size, const char* note) {
    std::string label;
    if (aspect && !std::strcmp(aspect, "16:9"))
        label = "16:9  ";
    else if (aspect && !std::strcmp(aspect, "21:9"))
        label = "21:9 ultrawide  ";
    else if (aspect && !std::strcmp(aspect, "32:9"))
        label = "32:9 super ultrawide  ";
    label += size;
    if (note && *note) label += std::string(" (") + note + ")";
    return label;
}

// Rebuilds the list only when the monitor's size text changes, so a page can call it at every
// draw. The entries of kFixed come first and the monitor's own size, if known, comes last.
void build_output_size_list(OutputSizeList& list, int32_t monitor_w, int32_t monitor_h) {
    struct Fixed {
        const char *value, *aspect, *size, *note;
    };
    static constexpr Fixed kFixed[] = {
        {"console", nullptr, "Console", "the game's choice: 1440p docked"},
        {"720p", "16:9", "1280 x 720", nullptr},
        {"1080p", "16:9", "1920 x 1080", nullptr},
        {"1440p", "16:9", "2560 x 1440", nullptr},
        {"2160p", "16:9", "3840 x 2160", nullptr},
        {"2560x1080", "21:9", "2560 x 1080", nullptr},
        {"3440x1440", "21:9", "3440 x 1440", nullptr},
        {"3840x1600", "21:9", "3840 x 1600", nullptr},
        {"5120x2160", "21:9", "5120 x 2160", "drawn at 3840 x 1620"},
        {"3840x1080", "32:9", "3840 x 1080", nullptr},
        {"5120x1440", "32:9", "5120 x 1440", "drawn at 3840 x 1080"},
        {"window", nullptr, "The window's size", "at start, any shape"},
    };
    const std::string key = display_size_text(monitor_w, monitor_h);
    // A fresh list has an empty built_for, the same as the key of an unknown monitor. The test on
    // values makes sure that such a list is still filled the first time.
    if (key == list.built_for && !list.values.empty()) return;
    ++list.rebuilds;
    list.built_for = key;
    list.values.clear();
    list.labels.clear();
    list.this_monitor = -1;
    for (const Fixed& f : kFixed) {
        list.values.emplace_back(f.value);
        list.labels.push_back(output_size_label(f.aspect, f.size, f.note));
    }
    if (!key.empty()) {
        // Taken before the push, so it is the index the new entry gets: 12, after the twelve fixed
        // ones.
        list.this_monitor = int(list.values.size());
        list.values.push_back(key);
        list.labels.push_back("This monitor: " + std::to_string(monitor_w) + " x " +
                              std::to_string(monitor_h) + " (" + aspect_name(monitor_w, monitor_h) + ")");
    }
    // The pointers are taken once labels is complete, because growing the vector can move its
    // strings. They stay valid until the next rebuild, and in a copy of the list they would still
    // point into the original's labels.
    list.label_ptrs.clear();
    for (const std::string& l : list.labels)
        list.label_ptrs.push_back(l.c_str());
}

// Tested from the top down, so each bound is the lowest share that earns its word: 67 is
// "quality", 66 already "balanced" and 58 "performance".
const char* share_word(int32_t share) {
    if (share <= 0) return "unknown";
    if (share >= 99) return "native (DLAA)";
    if (share >= 67) return "quality";
    if (share >= 59) return "balanced";
    if (share >= 50) return "performance";
    if (share >= 33) return "ultra performance";
    return "below ultra performance";
}

// Gives an empty line when the output text names no size, as with "console".
std::string next_start_line(const std::string& output, const std::string& ultrawide,
                            const std::string& ratio_text, bool pool_overflow, int32_t window_w,
                            int32_t window_h) {
    const bool off = to_lower_ascii(ultrawide) == "off";
    int32_t w = 0, h = 0;
    output_size_preview(output, !off, window_w, window_h, &w, &h);
    if (w <= 0 || h <= 0) return "";
    // Text without a leading number reads as 0, which takes the branch that renders half of each
    // side, rounded up.
    const double ratio = std::strtod(ratio_text.c_str(), nullptr);
    int32_t rw, rh;
    if (ratio > 0) {
        // A ratio of 0.67 on 3840 x 2160 gives 2572 x 1448: each side is rounded to the nearest
        // even number.
        const double v = std::clamp(ratio, 0.25, 1.0);
        rw = 2 * int32_t(std::lround(w * v / 2));
        rh = 2 * int32_t(std::lround(h * v / 2));
    } else {
        rw = (w + 1) / 2;
        rh = (h + 1) / 2;
    }
    std::string pool_note, wide_note;
    // 3686400 is 2560 x 1440, so the limit starts one pixel above that. Without pool_overflow the
    // 2572 x 1448 of a 2160p output is cut to 1920 x 1080 and the note says why. A render size at
    // or below half per side is left alone.
    if (!pool_overflow && int64_t(w) * h >= 3686401 && (rw > (w + 1) / 2 || rh > (h + 1) / 2)) {
        rw = (w + 1) / 2;
        rh = (h + 1) / 2;
        pool_note = " (above 1440p the game's render-target pool holds half per side at most)";
    }
    if (!off && wider_than_16_9(w, h)) wide_note = ", ultrawide";
    char buf[256];
    std::snprintf(buf, sizeof buf, "Next start: %d x %d rendered into %d x %d%s%s", rw, rh, w, h,
                  pool_note.c_str(), wide_note.c_str());
    return buf;
}

// The margin below the refresh rate is at least 3 and grows with the square of the rate from about
// 104 Hz on. 60 Hz gives 57, and 144 Hz gives 144 - 5.76 = 138.24. The outer max keeps the cap at
// 1 or more.
double vrr_frame_cap(double r) {
    return std::max(1.0, r - std::max(r * r / 3600.0, 3.0));
}

// No samples return the defaults, which also avoids dividing by zero below.
FrameTimeFigures frame_time_figures(const std::vector<float>& ms) {
    FrameTimeFigures f;
    const size_t n = ms.size();
    if (n == 0) return f;
    double sum = 0;
    for (float v : ms) {
        sum += v;
        f.worst = std::max(f.worst, double(v));
    }
    f.average = sum / double(n);
    f.fps = f.average > 0 ? 1000.0 / f.average : 0;
    // Sorted in a copy, so the caller's samples keep their order in time.
    std::vector<float> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // With up to 100 samples this index is the last one, so p99 equals the worst time; with 200 it
    // is 198, the second largest.
    f.p99 = sorted[std::min(n - 1, size_t(std::floor(double(n) * 0.99)))];
    // The top of the scale goes up in steps of 8.33 ms, half a frame at 60 Hz, so it does not move
    // with every small change. A worst time of 40 ms gives 5 steps, 41.65; anything up to 33.32
    // stays at 34.
    f.scale_top = std::max(34.0f, std::ceil(float(f.worst) / 8.33f) * 8.33f);
    return f;
}

} // namespace zelk::ui
