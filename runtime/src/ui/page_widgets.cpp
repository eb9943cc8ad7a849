/*
 * Draws the small text pieces that settings pages share, straight into the current ImGui window.
 * The formats go through printf-style varargs, so a looked-up text must keep the same placeholders
 * as its key.
 */
#include "ui/page_widgets.h"

#include <cstdarg>

#include "ui/menu_text.h"
#include "ui/setting_rows.h"

namespace zelk::ui {

void warning_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ImGui::PushStyleColor(ImGuiCol_Text, kWarningColour);
    ImGui::TextWrappedV(menu_text(format), args);
    ImGui::PopStyleColor();
    va_end(args);
}

// A null running text is as good as an empty one.
void restart_note(bool flag, const char* running) {
    if (!flag) return;
    ImGui::TextColored(kWarningColour, menu_text("Applies on restart (running: %s)"),
                       running && *running ? running : menu_text("default"));
}

void text_row(const char* label, const char* format, ...) {
    row_label(label, 0, nullptr);
    va_list args;
    va_start(args, format);
    ImGui::TextV(format, args);
    va_end(args);
}

} // namespace zelk::ui
