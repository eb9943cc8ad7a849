#pragma once
// The settings pages' value rules, apart from drawing: which entry a stored value selects, the
// output sizes and their names, the render share's quality word, the next start's render size,
// the frame-time figures of the Debug tab and the variable-refresh frame cap.
#include <cstdint>
#include <string>
#include <vector>

#include "hid/play_settings.h"

namespace zelk::ui {

// Selected entry of a row from the stored value; -1 when none stands for it.
int window_mode_index(const std::string& mode);        // "borderless" 1, "exclusive" 2, else 0
int monitor_index(int32_t monitor, int display_count); // the number, or -1 beyond the list
int window_size_index(int32_t width, int32_t height);  // one of the five sizes, else -1
int filter_index(uint8_t code);                        // 0 -> 0, 1 -> 1, 5 -> 2, else -1
int frame_gen_index(const std::string& value);         // "0" 0, "dlss"/"1" 1, "fsr3"/"3" 2
int padmap_choice(uint64_t value);                     // -1 0, 0 1, one known bit its row
uint64_t padmap_value(int choice);                     // the inverse for 0..17
int haptic_index(uint32_t haptic);                     // clamped to 0..3
int language_index(const std::string& language);       // ignoring case; empty selects 0
int device_index(const std::string& device, const std::vector<std::string>& names); // exact
int picture_preset_index(const hid::PlaySettings::Picture& p); // 0 neutral, 1 vivid (within 1e-6)

extern const char* const kPadMapChoices[18];
extern const char* const kHostButtons[hid::kPadMapButtons];
inline constexpr int kWindowSizes = 5;
extern const int32_t kWindowSizeList[kWindowSizes][2];
inline constexpr int kLanguages = 13;
extern const char* const kLanguageValues[kLanguages];
extern const char* const kLanguageLabels[kLanguages];

bool wider_than_16_9(int32_t width, int32_t height);
std::string aspect_name(int32_t width, int32_t height);
// The output an [qorn] output text gives (0 x 0 when it names none); window_w/h is the window's
// size in pixels for "window".
void output_size_preview(const std::string& text, bool allow_wide, int32_t window_w, int32_t window_h,
                         int32_t* out_w, int32_t* out_h);
// "%dx%d" rounded down to even; empty for an unknown size.
std::string display_size_text(int32_t width, int32_t height);

// The Output size list: values, labels and the "This monitor" entry, kept while the monitor's
// size text stays the same.
struct OutputSizeList {
    std::string built_for;
    std::vector<std::string> values, labels;
    std::vector<const char*> label_ptrs;
    int this_monitor = -1;
    uint64_t rebuilds = 0;
};
void build_output_size_list(OutputSizeList& list, int32_t monitor_w, int32_t monitor_h);
std::string output_size_label(const char* aspect, const char* size, const char* note);

// The quality word of a render share in percent.
const char* share_word(int32_t share);
// "Next start: ..." from the output text, the render ratio text and the two facts.
std::string next_start_line(const std::string& output, const std::string& ultrawide, const std::string& ratio,
                            bool pool_overflow, int32_t window_w, int32_t window_h);

double vrr_frame_cap(double refresh_hz);

struct FrameTimeFigures {
    double average = 0, fps = 0, p99 = 0, worst = 0;
    float scale_top = 34.0f;
};
FrameTimeFigures frame_time_figures(const std::vector<float>& ms);

} // namespace zelk::ui
