#pragma once
// The running title and the console it pretends to be: one record, built on first use from
// the title profile's values and the [title], [process], [system], [am], [account] settings and
// [tweaks] language of the play settings, then unchanged for the run.
#include <cstdint>
#include <string>

namespace zelk {

struct TitleInfo {
    uint64_t program_id = 0;
    std::string name;
    std::string display_version;
    uint32_t supported_languages = 0; // bit i = language index i
    uint64_t save_owner_id = 0;
    uint64_t account_save_size = 0;
    uint64_t account_save_journal = 0;
    uint64_t device_save_size = 0;
    uint64_t device_save_journal = 0;
    uint64_t cache_save_size = 0;
    uint64_t cache_save_journal = 0;
    uint64_t main_thread_stack = 0x100000;
    int32_t main_thread_priority = 44;
    int32_t main_thread_core = 0;
    uint64_t system_resource_size = 0;
    int32_t language = 1; // en-US
    int32_t region = 1;
    std::string firmware = "12.1.0";
    std::string nickname = "zelk";
    bool docked = true;
    std::string account_nickname = "Player";
    uint64_t uid_high = 1;
    uint64_t uid_low = 0x7A656C6B75736572ull;
};

// The process-wide record; the first call builds it.
const TitleInfo& title_info();
// Builds a record from the defaults, the profile and the settings (title_info's first call).
void load_title_info(TitleInfo& record);
// Where "auto" languages look next: controls.ini [tweaks] language (set by the input room).
void set_play_language_reader(std::string (*reader)());

inline constexpr int kLanguageCount = 18;
// The language's code ("en-US" for any index outside 0..17).
const char* language_code_name(int index);
// The index of a language name or code (any letter case), or -1.
int language_index(const std::string& text);
// The partner language tried when the title lacks one (en-US and en-GB, ...), or -1.
int language_partner(int index);
// The desktop's interface language from the locale variables (LC_ALL, then LC_MESSAGES, then
// LANG, the first one set and not empty), or -1 when it names no console language.
int desktop_ui_language(const char* lc_all, const char* lc_messages, const char* lang);
int desktop_ui_language();

std::string trim_copy(const std::string& text);

} // namespace zelk
