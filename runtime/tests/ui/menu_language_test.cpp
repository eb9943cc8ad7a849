/*
 * Checks how a language setting becomes the path of a locale file, first through the pure path
 * function, then through the choice that reads the setting from the environment and hands the path
 * to a loader. The loader is replaced by one that records each path.
 */
#include "ui/menu_language.h"

#include "platform/process.h"
#include "ui/menu_slots.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::ui {
namespace {

TEST(MenuLanguage, FileForEachSetting) {
    const std::string exe = "/opt/game/Tervalis";
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"   ", ""},
        {"auto", ""},
        {"en", ""},
        {"en-US", ""},
        {" fr ", "/opt/game/locales/fr.ini"},
        {"EN", "/opt/game/locales/EN.ini"},
        {"de-DE\t", "/opt/game/locales/de-DE.ini"},
    };
    for (const auto& [setting, file] : cases)
        EXPECT_EQ(menu_language_file(setting, exe), file) << '"' << setting << '"';
    EXPECT_EQ(menu_language_file("fr", ""), "") << "no executable path";
    // Only the part after the last backslash is cut off; the rest is joined with forward slashes.
    EXPECT_EQ(menu_language_file("fr", "C:\\Games\\Tervalis.exe"), "C:\\Games/locales/fr.ini");
}

TEST(MenuLanguage, ChoiceHandsTheFileBesideTheExecutableToTheLoader) {
    std::vector<std::string> loaded;
    set_menu_translation_loader([&](const std::string& path) { loaded.push_back(path); });
    platform::set_env("ZELK_GFX_UI_LANGUAGE", " fr ");
    choose_menu_language();
    std::string exe = platform::executable_path();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], exe.substr(0, exe.rfind('/')) + "/locales/fr.ini");
    platform::set_env("ZELK_GFX_UI_LANGUAGE", "en-US");
    choose_menu_language();
    // "en-US" names no file, so the count stays at one.
    EXPECT_EQ(loaded.size(), 1u);
    // The loader holds a reference to the local `loaded`, so it must go before the test returns.
    set_menu_translation_loader(nullptr);
}

} // namespace
} // namespace zelk::ui
