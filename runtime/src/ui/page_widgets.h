#pragma once
// Small drawing helpers the settings pages share: the warning and grey lines, the restart
// note, a label-only row and the window's working copy of the play settings.
#include <imgui.h>

namespace zelk::hid {
struct PlaySettings;
}

namespace zelk::ui {

inline const ImVec4 kWarningColour(1.0f, 0.66f, 0.26f, 1.0f);

// Wrapped, in the warning colour; the format is looked up.
void warning_line(const char* format, ...) IM_FMTARGS(1);
// "Applies on restart (running: %s)" when flag is set; "default" for an empty running text.
void restart_note(bool flag, const char* running);
// A label-only row (no restart mark, no help) and its value cell.
void text_row(const char* label, const char* format, ...) IM_FMTARGS(2);

} // namespace zelk::ui
