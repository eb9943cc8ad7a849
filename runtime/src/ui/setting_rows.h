#pragma once
// The settings window's row widgets (section headings, two-column rows tables, label cells with
// the restart mark, choice, checkbox, slider and button rows with their pad nudges and help
// line) and the tracked INI keys: their value at start, restart rule and apply action.
#include <cstdint>
#include <functional>
#include <string>

namespace zelk::ui {

enum class LiveOp : uint8_t {
    None,
    RenderSize0,
    RenderSize1,
    FrameRate,
    SmoothStep,
    FrameFixes,
    Upscaler,
    DynamicResolution,
    TaauLive,
    HitchLog,
};

struct TrackedKey {
    const char* section;
    const char* key;
    const char* def;
    uint32_t kind; // 0 text, 1 bool, 2 number
    bool restart;
    const char* label;
    LiveOp apply;
};

// The 33 tracked keys, in restart-list order.
const TrackedKey* tracked_keys(size_t* count);
const TrackedKey* find_tracked_key(const char* section, const char* key);
std::string value_at_start(const TrackedKey& row);
bool changed_since_start(const TrackedKey& row);
bool tracked_is_on(const TrackedKey& row);
// Saves, runs the apply action on success when asked, and sets the footer's save message.
bool save_tracked_key(const TrackedKey& row, const std::string& value, bool run_apply);

// The port layer's live operations; until it installs them a call is logged and does nothing.
void set_live_op(LiveOp op, std::function<void(const TrackedKey&)> fn);
void run_live_op(const TrackedKey& row);

// The window state the rows share (kept with the settings window).
struct RowState {
    std::string help_line, row_help;
    bool focus_first = false;
    int32_t remembered_tab = -1, current_tab = 0;
    std::string save_message;
    bool save_error = false;
    double save_until = 0;
};
RowState& row_state();

void append_listed(std::string& list, const std::string& item);

// Widgets.
void section_heading(const char* text);
bool begin_rows_table(const char* id);
void row_label(const char* label, int restart, const char* help);
bool choice_row(const char* id, int* index, const char* const* labels, int count, const char* none_text,
                bool keep_none_text = false);
bool checkbox_row(const char* id, bool* flag);
bool slider_row(const char* id, double* value, double min, double max, double step, const char* format,
                bool* edited = nullptr);
bool button_row(const char* label, const char* help);
void tracked_choice_row(const TrackedKey& row, const char* label, const char* help, const char* const* labels,
                        const char* const* values, int count, const char* none_text);
// "%s (set by %s)" for a key the environment sets; true then.
bool env_override_text(const TrackedKey& row);
int row_nudge();
void after_row();

} // namespace zelk::ui
