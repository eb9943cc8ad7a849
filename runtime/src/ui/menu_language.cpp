/*
 * Turns the language setting into a locale file path and refills the menu text table from it,
 * clearing the table first so that a switch back to English leaves no old entries.
 */
#include "ui/menu_language.h"

#include "core/config.h"
#include "platform/process.h"
#include "ui/menu_slots.h"

namespace zelk::ui {

std::string menu_language_file(const std::string& setting, const std::string& exe_path) {
    const char* blanks = " \t\r\n";
    size_t b = setting.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    std::string lang = setting.substr(b, setting.find_last_not_of(blanks) - b + 1);
    if (lang == "auto" || lang == "en" || lang == "en-US") return {};
    size_t cut = exe_path.find_last_of("/\\");
    if (exe_path.empty() || exe_path.size() >= 260 || cut == std::string::npos) return {};
    // With "/opt/zelk/run" and " de " the result is "/opt/zelk/locales/de.ini".
    return exe_path.substr(0, cut) + "/locales/" + lang + ".ini";
}

void choose_menu_language() {
    clear_menu_translations();
    std::string path =
        menu_language_file(get_string("gfx", "ui_language", "auto"), platform::executable_path());
    if (!path.empty()) load_menu_translations(path);
}

} // namespace zelk::ui
