// The title record: the language choice with its fallbacks and sources, the language list,
// region, uid, operation mode and the desktop locale mapping.
#include "guest/title_info.h"
#include "hooks_support.h"
#include "support/scratch_dir.h"

#include "core/title_profile.h"
#include "hid/play_settings_file.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

using namespace zelk;

namespace {

// Sets the locale variables so that the desktop names no language: LC_ALL and LC_MESSAGES would
// outrank LANG, so they are removed, and a C locale maps to -1. The change is to the whole process
// and is not undone here.
void no_desktop_language() {
    zelk::platform::unset_env("LC_ALL");
    zelk::platform::unset_env("LC_MESSAGES");
    zelk::platform::set_env("LANG", "C.UTF-8");
}

// Stores each pair as a setting, then loads a new record from whatever is set at that point.
// Nothing is cleared first, so a caller that needs a setting to be empty must see to that itself.
TitleInfo load_with(std::initializer_list<std::pair<const char*, const char*>> settings) {
    for (auto [key, value] : settings) {
        std::string k(key);
        // The first slash parts section from name: "title/supported_languages" becomes "title" and
        // "supported_languages". Without a slash, npos + 1 wraps to 0 and the whole key serves as
        // both.
        size_t slash = k.find('/');
        set_setting(k.substr(0, slash).c_str(), k.substr(slash + 1).c_str(), value);
    }
    TitleInfo r;
    load_title_info(r);
    return r;
}

} // namespace

// The wanted language is taken if supported, else its partner, else en-US. A language's number is
// also its bit in the supported mask: 0x1000 is bit 12, so BritishEnglish gives 12. With only "pt"
// supported, pt-BR (17) falls to its partner 9; with only "de", fr finds neither and gives 1.
TEST(TitleLanguage, ChoiceAgainstWhatTheTitleSupports) {
    struct Case {
        const char* supported; // [title] supported_languages
        const char* language;  // [system] language
        int want;
    } cases[] = {
        {"fr, fr-CA, en-US", "FR-ca", 13}, // a code in any letter case
        {"fr, en-US", "fr-CA", 2},         // the partner when the title lacks it
        {"", "en-GB", 1},                  // the default mask 2 (en-US): en-GB's partner
        {"", "German", 1},                 // no partner: en-US
        {"", "en-US", 1},
        {"ja, en-US", "japanese", 0}, // names work as well as codes
        {"0x1000", "BritishEnglish", 12},
        {"pt", "pt-BR", 9}, // supported partner in the other direction
        {"en-GB", "en-US", 12},
        {"de", "fr", 1}, // neither it nor a partner: en-US even if unsupported
    };
    no_desktop_language();
    for (const Case& c : cases) {
        TitleInfo r =
            load_with({{"title/supported_languages", c.supported}, {"system/language", c.language}});
        EXPECT_EQ(r.language, c.want) << c.supported << " / " << c.language;
    }
}

// Auto hands the choice to the play settings file. Only the language under [tweaks] counts, with
// the spaces and the trailing comment stripped, so the French under [display] must not win. With
// no desktop language, 0 can come only from the file, as the default would give 1.
TEST(TitleLanguage, AutoReadsThePlaySettingsFile) {
    zelk::set_play_language_reader(zelk::hid::read_play_language); // as the title profile installs it
    hooktest::LogCapture log;
    no_desktop_language();
    const std::string path = (qorn_test::scratch_dir("title_") / "controls.ini").string();
    {
        // The inner scope closes the stream, which flushes the text to disk before load_with has
        // the file read.
        std::ofstream out(path);
        out << "[display]\nlanguage = French\n[tweaks]\n  language =  Japanese  ; the player's pick\n";
    }
    TitleInfo r = load_with({{"play/controls", path.c_str()},
                             {"system/language", "Auto"},
                             {"title/supported_languages", "ja, en-US"}});
    EXPECT_EQ(r.language, 0);
    EXPECT_TRUE(log.has("services: language ja (from controls.ini [tweaks] language)")) << log.text();
}

// An unknown name is warned about and then passed over for the next source. The source in the log
// is where the wish came from, even when that wish is not met: de_DE asks for 3, which the title
// lacks, so the result is 1 but the line still says desktop.
TEST(TitleLanguage, UnknownNameWarnsAndNamesTheSourceUsed) {
    struct Case {
        const char* lang_env;
        const char* source;
        int want;
    } cases[] = {
        {"C", "default", 1},
        {"fr_CA.UTF-8", "desktop", 13},
        {"de_DE.UTF-8", "desktop", 1}, // German is not supported and has no partner
    };
    for (const Case& c : cases) {
        hooktest::LogCapture log;
        // LANG decides only while the two stronger variables are unset; otherwise the locale of
        // the machine running the test would pick the language.
        zelk::platform::unset_env("LC_ALL");
        zelk::platform::unset_env("LC_MESSAGES");
        zelk::platform::set_env("LANG", c.lang_env);
        TitleInfo r =
            load_with({{"system/language", "Klingon"}, {"title/supported_languages", "fr-CA, en-US"}});
        EXPECT_EQ(r.language, c.want) << c.lang_env;
        EXPECT_TRUE(log.has(std::string("language 'Klingon' is not a language name; using ") + c.source))
            << c.lang_env;
    }
}

// An empty language setting and a missing controls file both pass quietly to the desktop, without
// the warning an unknown name gets. LANG can stay as it is because LC_MESSAGES outranks it, but
// LC_ALL would win and has to go.
TEST(TitleLanguage, EmptySettingWithoutPlaySettingsFallsToTheDesktop) {
    hooktest::LogCapture log;
    zelk::platform::set_env("LC_MESSAGES", "pt_BR");
    zelk::platform::unset_env("LC_ALL");
    TitleInfo r =
        load_with({{"play/controls", "/nonexistent/controls.ini"}, {"title/supported_languages", "pt-BR"}});
    EXPECT_EQ(r.language, 17);
    EXPECT_TRUE(log.has("language pt-BR (from desktop)"));
    EXPECT_FALSE(log.has("is not a language name"));
}

// The first non-empty value of LC_ALL, LC_MESSAGES and LANG decides. The codeset and any @ part
// are ignored, and the territory matters only where a language has variants: en_AU gives 12 and
// en_CA 1, while nl_BE is plain Dutch, 8. A locale with no match gives -1.
TEST(TitleLanguage, DesktopLocaleMapping) {
    struct Case {
        const char *all, *messages, *lang;
        int want;
    } cases[] = {
        {nullptr, nullptr, "zh_TW.UTF-8", 16},
        {nullptr, nullptr, "zh_HK", 16},
        {nullptr, nullptr, "zh_CN", 15},
        {nullptr, nullptr, "zh", 15},
        {nullptr, nullptr, "en_US", 1},
        {nullptr, nullptr, "en_CA", 1},
        {nullptr, nullptr, "en_AU.UTF-8", 12},
        {nullptr, nullptr, "en_GB", 12},
        {nullptr, nullptr, "en", 1},
        {nullptr, nullptr, "es_ES", 5},
        {nullptr, nullptr, "es_MX", 14},
        {nullptr, nullptr, "fr_CA", 13},
        {nullptr, nullptr, "fr_BE", 2},
        {nullptr, nullptr, "pt_BR", 17},
        {nullptr, nullptr, "pt_PT", 9},
        {nullptr, nullptr, "de_AT@euro", 3},
        {nullptr, nullptr, "ru_RU", 10},
        {nullptr, nullptr, "nl_BE", 8},
        {nullptr, nullptr, "ja_JP", 0},
        {nullptr, nullptr, "ko_KR", 7},
        {nullptr, nullptr, "it_CH", 4},
        {nullptr, nullptr, "C", -1},
        {nullptr, nullptr, "sv_SE", -1},
        {nullptr, nullptr, nullptr, -1},
        {"ja_JP", "fr_FR", "de_DE", 0}, // LC_ALL wins
        {"", "fr_FR", "de_DE", 2},      // an empty variable counts as unset
        {nullptr, nullptr, "", -1},
    };
    // Null pointers are printed as "-" because streaming a null const char* is undefined
    // behaviour.
    for (const Case& c : cases)
        EXPECT_EQ(desktop_ui_language(c.all, c.messages, c.lang), c.want)
            << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " "
            << (c.lang ? c.lang : "-");
}

// Numbers follow C notation, so "010" is octal 8. Names set bits: ja is bit 0 and en-US bit 1,
// giving 3, and a list with no known name gives 2. An unknown region becomes 1 and an unknown mode
// stays docked. A uid is 32 hex digits, dashes ignored, with the first 16 as the high half; one
// with 31 digits yields the fixed default.
TEST(TitleInfoSettings, LanguageListRegionUidAndMode) {
    no_desktop_language();
    // The rows look at different fields, so each carries its own check; std::function gives the
    // differing lambda types one member type.
    struct Case {
        const char* key;
        const char* value;
        std::function<bool(const TitleInfo&)> check;
    } cases[] = {
        {"title/supported_languages", "ja, en-US", [](auto& r) { return r.supported_languages == 3; }},
        {"title/supported_languages", "0x7", [](auto& r) { return r.supported_languages == 7; }},
        {"title/supported_languages", "010", [](auto& r) { return r.supported_languages == 8; }},
        {"title/supported_languages", "klingon, vulcan", [](auto& r) { return r.supported_languages == 2; }},
        {"system/region", "us", [](auto& r) { return r.region == 1; }},
        {"system/region", " KoReA ", [](auto& r) { return r.region == 4; }},
        {"system/region", "Europe", [](auto& r) { return r.region == 2; }},
        {"system/region", "0x5", [](auto& r) { return r.region == 5; }},
        {"system/region", "mars", [](auto& r) { return r.region == 1; }},
        {"am/operation_mode", "HandHeld", [](auto& r) { return !r.docked; }},
        {"am/operation_mode", "portable", [](auto& r) { return r.docked; }},
        {"account/uid", "01234567-89abcdef-FEDCBA98-76543210",
         [](auto& r) { return r.uid_high == 0x0123456789ABCDEFull && r.uid_low == 0xFEDCBA9876543210ull; }},
        {"account/uid", "0123456789abcdef0123456789abcde",
         [](auto& r) { return r.uid_high == 1 && r.uid_low == 0x7A656C6B75736572ull; }},
    };
    for (const Case& c : cases) {
        TitleInfo r = load_with({{c.key, c.value}});
        EXPECT_TRUE(c.check(r)) << c.key << " = " << c.value;
        set_setting(c.key, "", ""); // harmless: the next case sets its own key
    }
}

namespace {
// Profile callback that fills the record before the settings are applied. It leaves save_owner_id
// alone so the test can see that field follow program_id.
void profile_values(TitleInfo* r) {
    r->program_id = 0x0100ABCD00000000ull;
    r->supported_languages = 0; // still 0: becomes 2
    r->main_thread_priority = 40;
}
} // namespace

TEST(TitleInfoSettings, ProfileValuesThenSettingsAndTheProcessOverride) {
    no_desktop_language();
    // Static because its address is published and not withdrawn, so it has to outlive this test
    // body.
    static TitleProfile profile;
    profile.title_callback = profile_values;
    publish_title_profile(&profile);
    TitleInfo r = load_with({{"title/main_thread_stack", "0x40000"}});
    EXPECT_EQ(r.program_id, 0x0100ABCD00000000ull);
    EXPECT_EQ(r.save_owner_id, r.program_id); // the profile gave none
    EXPECT_EQ(r.supported_languages, 2u);
    EXPECT_EQ(r.main_thread_priority, 40);
    EXPECT_EQ(r.main_thread_stack, 0x40000u);
    EXPECT_EQ(r.firmware, "12.1.0");

    // The process setting beats the profile's program_id, and save_owner_id is derived after that:
    // it takes the overriding id, not the profile's.
    TitleInfo p = load_with({{"process/program_id", "0x0100000000001000"}});
    EXPECT_EQ(p.program_id, 0x0100000000001000ull);
    EXPECT_EQ(p.save_owner_id, 0x0100000000001000ull);
    // The process-wide record is built once and then stays.
    const TitleInfo& once = title_info();
    set_setting("title", "name", "changed later");
    EXPECT_EQ(&title_info(), &once);
    EXPECT_EQ(title_info().name, once.name);
}
