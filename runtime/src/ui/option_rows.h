#pragma once
// The 36 Recomp Options rows shown inside the game's own Options screen: key rows bound to one
// Tervalis.ini key with a fixed list of choices, and function rows over the play settings or a
// computed choice. Stepping a row writes its setting and runs its live action; the reset
// prompt puts every row back to its default.
#include <cstddef>
#include <string>

namespace zelk::ui {

inline constexpr int kOptionRowCount = 36;

enum class LiveAction : int {
    None = 0,
    RenderSize,          // the render size again
    RenderSizeTwoPauses, // the render size again, with the shadow maps (two short pauses)
    Upscaler,
    SmoothStep,
    FrameFixes,
    DynamicResolution,
    DynamicTargets,
    DlssModel,
    ShadingRate,
    Temporal,
    FrameRate, // the gameplay frame rate (30, 60 or 120, as an argument)
    PlaySettingsApplied,
    Count
};
// The owners of the live changes register their handlers; an action without one logs that it
// is not in this build and the change applies at the next start.
using LiveActionFn = void (*)(int argument);
void set_live_action_handler(LiveAction action, LiveActionFn handler);

// Lower case; "true", "yes", "on" -> "1"; "false", "no" -> "0"; a whole number text -> "%g".
std::string normalize_value(const std::string& text);

int option_row_tab(int row); // 0..3; -1 for a row hidden by the upscaler in use
const char* option_row_label(int row);
const char* option_row_help(int row);
int choice_count(int row);
int current_choice(int row); // -1 when the setting matches no choice
void choice_label(int row, int index, char* buffer, size_t capacity);
// The new index of a step from `current` (-1: none) over `count` choices, or -1 for no change.
int stepped_choice(int count, int current, int direction, bool wrap);
// Steps the row; true when its setting changed.
bool step_option_row(int row, int direction, bool wrap);
// Whether a change of the row changes what other rows show (the render-size rows).
bool option_row_moves_others(int row);
bool write_option(const char* section, const char* key, const std::string& value);
// The reset prompt's Yes: every row to its default; returns the INI rows changed.
int reset_to_defaults();

// Hands the rows to the Options-screen patch.
void install_option_rows();

} // namespace zelk::ui
