#pragma once
// Calls of newer Dear ImGui versions the menus are written against, built on the 1.86 that
// the system ships: a labelled separator, a tooltip for the last item, the pad's face-right
// and shoulder buttons read as one-shot Cancel / FocusPrev / FocusNext presses, and showing
// the navigation cursor.
#include <imgui.h>

namespace zelk::ui {

// A separator line with a label on its left, the way newer versions draw SeparatorText.
void separator_text(const char* label);
// A tooltip on the last item while it is hovered (or focused by the pad).
void set_item_tooltip(const char* format, ...) IM_FMTARGS(1);

enum class PadPress { Cancel, FocusPrev, FocusNext };
// True in the one frame the button went down (held buttons do not repeat).
bool pad_pressed(PadPress which);
// Shows the navigation highlight (after pad or key input) and keeps the mouse from taking it.
void show_nav_cursor();

} // namespace zelk::ui
