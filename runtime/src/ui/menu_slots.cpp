/*
 * Joins the menu pages to the text table, the translation loader and a timed status line. The
 * loader and the status live in one Slots object behind one mutex, while the text lookups pass
 * straight to the menu text table, which that mutex does not cover.
 */
#include "ui/menu_slots.h"

#include "core/log.h"
#include "ui/menu_text.h"
#include "ui/menu_translations.h"

#include <imgui.h>

#include <mutex>

namespace zelk::ui {
namespace {

struct Slots {
    std::mutex lock;
    std::function<void(const std::string&)> loader;
    std::string status;
    double status_until = 0;
};
Slots& slots() {
    static Slots s;
    return s;
}

} // namespace

const char* translate(const char* text) {
    return menu_text(text);
}

void clear_menu_translations() {
    clear_menu_text_table();
}

void load_menu_translations(const std::string& path) {
    std::function<void(const std::string&)> loader;
    {
        // The loader is copied under the lock and run after its release, so it may call functions
        // here that take the same lock without a deadlock.
        std::lock_guard<std::mutex> lock(slots().lock);
        loader = slots().loader;
    }
    if (loader) {
        // An installed loader replaces the file reader entirely; load_translations runs only when
        // none is set.
        loader(path);
        return;
    }
    load_translations(path);
}

void set_menu_translation_loader(std::function<void(const std::string&)> loader) {
    std::lock_guard<std::mutex> lock(slots().lock);
    slots().loader = std::move(loader);
}

bool action_row(const char* label, const char* help) {
    bool activated = ImGui::Selectable(label);
    if (help && *help && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", help);
    return activated;
}

void show_menu_status(const std::string& text, double seconds) {
    std::lock_guard<std::mutex> lock(slots().lock);
    slots().status = text;
    // The deadline is in ImGui's clock, so a context must exist. A new text replaces the old one
    // at once.
    slots().status_until = ImGui::GetTime() + seconds;
}

std::string menu_status_text() {
    std::lock_guard<std::mutex> lock(slots().lock);
    return ImGui::GetTime() < slots().status_until ? slots().status : std::string();
}

} // namespace zelk::ui
