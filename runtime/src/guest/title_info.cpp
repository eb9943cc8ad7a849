// The title record and the system language choice.
#include "guest/title_info.h"

#include "core/config.h"
#include "core/log.h"
#include "core/title_profile.h"
#include "platform/process.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace zelk {
namespace {

// The play settings' [tweaks] language, read by the input room that owns controls.ini.
std::string (*g_play_language)() = nullptr;

// One system language. partner is the index of the other variant of the same language, or -1 if
// there is none, and the links run both ways: 1 names 12 and 12 names 1.
struct LanguageRow {
    const char* name;
    const char* code;
    int partner;
};
// The position in this table is the language number. The partner fields, kLocales and the bits of
// supported_languages all use it, so rows must not be reordered.
constexpr LanguageRow kLanguages[kLanguageCount] = {
    {"Japanese", "ja", -1},
    {"AmericanEnglish", "en-US", 12},
    {"French", "fr", 13},
    {"German", "de", -1},
    {"Italian", "it", -1},
    {"Spanish", "es", 14},
    {"Chinese", "zh-CN", 15},
    {"Korean", "ko", -1},
    {"Dutch", "nl", -1},
    {"Portuguese", "pt", 17},
    {"Russian", "ru", -1},
    {"Taiwanese", "zh-TW", 16},
    {"BritishEnglish", "en-GB", 1},
    {"CanadianFrench", "fr-CA", 2},
    {"LatinAmericanSpanish", "es-419", 5},
    {"SimplifiedChinese", "zh-Hans", 6},
    {"TraditionalChinese", "zh-Hant", 11},
    {"BrazilianPortuguese", "pt-BR", 9},
};

// Desktop locale language -> console language; the territory picks among variants. A locale
// without a territory takes the language's neutral form, as the system's neutral sub-language
// does (English and Spanish: the first variant).
struct LocaleRow {
    const char* language;
    int bare;                // no territory
    int other;               // a territory not listed
    const char* territories; // space-separated territories that give `listed`
    int listed;
};
constexpr LocaleRow kLocales[] = {
    {"zh", 15, 15, "TW HK MO", 16},
    {"de", 3, 3, "", 3},
    {"en", 1, 12, "US CA", 1},
    {"es", 5, 14, "ES", 5},
    {"fr", 2, 2, "CA", 13},
    {"it", 4, 4, "", 4},
    {"ja", 0, 0, "", 0},
    {"ko", 7, 7, "", 7},
    {"nl", 8, 8, "", 8},
    {"pt", 9, 9, "BR", 17},
    {"ru", 10, 10, "", 10},
};

// The bounds test keeps the shift valid and lets callers pass -1, such as a missing partner, and
// get false.
bool supports(uint32_t mask, int index) {
    return index >= 0 && index < 32 && (mask >> index) & 1u;
}

// The default goes through int64_t and back, which keeps all 64 bits.
uint64_t get_u64(const char* section, const char* key, uint64_t current) {
    return static_cast<uint64_t>(get_int(section, key, static_cast<int64_t>(current)));
}

// Takes the first usable choice from the [system] setting, the play settings, the desktop and
// finally American English, then fits it to what the title supports. With "en-GB" (12) and a mask
// of 2, language 12 is not supported but its partner 1 is, so 1 is used. The read of
// supported_languages must come earlier.
void pick_language(TitleInfo& r) {
    const char* source = "[system] language";
    std::string text = trim_copy(get_string("system", "language", ""));
    auto is_auto = [](const std::string& t) { return t.empty() || to_lower_ascii(t) == "auto"; };
    if (is_auto(text)) {
        text = g_play_language ? g_play_language() : std::string();
        source = "controls.ini [tweaks] language";
    }
    int candidate = -1;
    // Kept so that the warning below appears only for a name that was given but not recognised,
    // not for "auto".
    bool named = !is_auto(text);
    if (named) candidate = language_index(text);
    if (candidate < 0) {
        int desktop = desktop_ui_language();
        if (desktop >= 0) {
            candidate = desktop;
            source = "desktop";
        } else {
            candidate = 1;
            source = "default";
        }
        if (named)
            log_message(LOG_WARN, "services", "language '%s' is not a language name; using %s", text.c_str(),
                        source);
    }
    int partner = language_partner(candidate);
    if (supports(r.supported_languages, candidate))
        r.language = candidate;
    else if (supports(r.supported_languages, partner))
        r.language = partner;
    else
        r.language = 1;
    // The source tells where the candidate came from, even if the partner or the fallback replaced
    // it.
    log_message(LOG_INFO, "services", "language %s (from %s)", language_code_name(r.language), source);
}

// Accepts a number that is the mask itself or a comma-separated list of names and codes.
void read_supported_languages(TitleInfo& r) {
    std::string text = trim_copy(get_string("title", "supported_languages", ""));
    if (text.empty()) return;
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        // Base 0 reads "0x" as hexadecimal and a leading 0 as octal.
        r.supported_languages = static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 0));
        return;
    }
    // "ja, en-US" sets bits 0 and 1, giving 3. Unknown items are skipped, and if none is known the
    // earlier mask stays.
    uint32_t mask = 0;
    std::stringstream items(text);
    std::string item;
    // Items are trimmed, so "ja, en-US" names two languages.
    while (std::getline(items, item, ','))
        if (int i = language_index(trim_copy(item)); i >= 0) mask |= 1u << i;
    if (mask) r.supported_languages = mask;
}

struct RegionName {
    const char* name;
    int region;
};
constexpr RegionName kRegions[] = {
    {"japan", 0},
    {"usa", 1},
    {"us", 1},
    {"europe", 2},
    {"australia", 3},
    {"china", 5},
    {"hongkongtaiwankorea", 4},
    {"korea", 4},
    {"taiwan", 4},
    {"hongkong", 4},
};

// A leading digit means a region number, taken without a range check. Otherwise the name must
// match a row of kRegions, and an unknown name leaves the region as it was.
void read_region(TitleInfo& r) {
    std::string text = to_lower_ascii(trim_copy(get_string("system", "region", "")));
    if (text.empty()) return;
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        r.region = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0));
        return;
    }
    for (const RegionName& row : kRegions)
        if (text == row.name) r.region = row.region;
}

// Characters that are not hexadecimal digits are dropped, so a uid written with dashes works.
// Unless exactly 32 digits remain, the record keeps its uid. The first 16 digits form the high
// half.
void read_uid(TitleInfo& r) {
    std::string digits;
    for (char c : get_string("account", "uid", ""))
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() != 32) return;
    r.uid_high = std::strtoull(digits.substr(0, 16).c_str(), nullptr, 16);
    r.uid_low = std::strtoull(digits.substr(16).c_str(), nullptr, 16);
}

} // namespace

// Must be called before the first title_info(), which builds the record once and does not ask the
// reader again.
void set_play_language_reader(std::string (*reader)()) {
    g_play_language = reader;
}

// Text of spaces alone gives an empty string. The casts matter because isspace is undefined for
// negative char values.
std::string trim_copy(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return text.substr(b, e - b);
}

const char* language_code_name(int index) {
    return index >= 0 && index < kLanguageCount ? kLanguages[index].code : "en-US";
}

// Ignores case but not surrounding spaces, so callers trim first where needed. "AmericanEnglish"
// and "en-us" both give 1; an unknown text gives -1.
int language_index(const std::string& text) {
    std::string t = to_lower_ascii(text);
    for (int i = 0; i < kLanguageCount; ++i)
        if (t == to_lower_ascii(kLanguages[i].name) || t == to_lower_ascii(kLanguages[i].code)) return i;
    return -1;
}

int language_partner(int index) {
    return index >= 0 && index < kLanguageCount ? kLanguages[index].partner : -1;
}

// The first variable that is set and not empty decides alone, even if its language is unknown.
// "en_AU.UTF-8" becomes "en" and "AU"; AU is not among "US CA", so the result is 12. "en_US" and
// plain "en" give 1, and "C" gives -1.
int desktop_ui_language(const char* lc_all, const char* lc_messages, const char* lang) {
    const char* value = nullptr;
    for (const char* v : {lc_all, lc_messages, lang})
        if (v && *v) {
            value = v;
            break;
        }
    if (!value) return -1;
    // language[_TERRITORY][.codeset][@modifier]
    std::string text(value);
    text = text.substr(0, text.find_first_of(".@"));
    std::string language = to_lower_ascii(text.substr(0, text.find('_')));
    std::string territory;
    if (size_t us = text.find('_'); us != std::string::npos) territory = to_upper_ascii(text.substr(us + 1));
    for (const LocaleRow& row : kLocales) {
        if (language != row.language) continue;
        if (territory.empty()) return row.bare;
        std::stringstream list(row.territories);
        std::string t;
        while (list >> t)
            if (t == territory) return row.listed;
        return row.other;
    }
    return -1;
}

int desktop_ui_language() {
    // The optionals stay in local variables because the pointers passed below point into their
    // strings.
    const std::optional<std::string> all = platform::get_env("LC_ALL"),
                                     messages = platform::get_env("LC_MESSAGES"),
                                     lang = platform::get_env("LANG");
    return desktop_ui_language(all ? all->c_str() : nullptr, messages ? messages->c_str() : nullptr,
                               lang ? lang->c_str() : nullptr);
}

// Builds the record in layers: the title profile's callback fills it first, then settings override
// it, mostly with the current value as their default. The order of the steps matters where one
// reads the result of another.
void load_title_info(TitleInfo& r) {
    if (title_profile_published() && title_profile().title_callback) title_profile().title_callback(&r);
    // Bit 1 alone, AmericanEnglish, so there is a supported language when the profile names none.
    if (r.supported_languages == 0) r.supported_languages = 2;
    uint64_t profile_owner = r.save_owner_id;

    r.program_id = get_u64("title", "program_id", r.program_id);
    // The [process] setting wins over the [title] one.
    if (has_setting("process", "program_id")) r.program_id = get_u64("process", "program_id", 0);
    r.name = get_string("title", "name", r.name.c_str());
    r.display_version = get_string("title", "display_version", r.display_version.c_str());
    read_supported_languages(r);

    // Without an owner from the profile the default is the program id, so this must follow both
    // overrides of that id.
    r.save_owner_id = get_u64("title", "save_owner_id", profile_owner ? profile_owner : r.program_id);
    r.account_save_size = get_u64("title", "account_save_size", r.account_save_size);
    r.account_save_journal = get_u64("title", "account_save_journal", r.account_save_journal);
    r.device_save_size = get_u64("title", "device_save_size", r.device_save_size);
    r.device_save_journal = get_u64("title", "device_save_journal", r.device_save_journal);
    r.cache_save_size = get_u64("title", "cache_save_size", r.cache_save_size);
    r.cache_save_journal = get_u64("title", "cache_save_journal", r.cache_save_journal);
    r.main_thread_stack = get_u64("title", "main_thread_stack", r.main_thread_stack);
    r.main_thread_priority =
        static_cast<int32_t>(get_int("title", "main_thread_priority", r.main_thread_priority));
    r.main_thread_core = static_cast<int32_t>(get_int("title", "main_thread_core", r.main_thread_core));
    r.system_resource_size = get_u64("title", "system_resource_size", r.system_resource_size);

    pick_language(r);
    read_region(r);
    r.firmware = get_string("system", "firmware", r.firmware.c_str());
    r.nickname = get_string("system", "nickname", r.nickname.c_str());
    // Any value but "handheld" counts as docked.
    r.docked = to_lower_ascii(get_string("am", "operation_mode", "docked")) != "handheld";
    r.account_nickname = get_string("account", "nickname", r.account_nickname.c_str());
    read_uid(r);
}

// The first caller builds the record under the lock while others wait, and later calls return the
// same object. The profile callback and the language reader run with the lock held, so they must
// not call title_info() themselves.
const TitleInfo& title_info() {
    static std::mutex mutex;
    static bool built = false;
    static TitleInfo* record = new TitleInfo(); // never destroyed: services may ask at exit
    std::lock_guard<std::mutex> lock(mutex);
    if (!built) {
        // Loaded into a local first, so an exception on the way leaves the shared record untouched
        // and the next call tries again.
        TitleInfo local;
        load_title_info(local);
        *record = std::move(local);
        built = true;
    }
    return *record;
}

} // namespace zelk
