#pragma once
// The runtime's one configuration: the INI file in memory, overlaid by ZELK_* environment
// variables. Readers name their key and default where they read it; a read is recorded with
// its value and source (for the configuration dump and the settings check) the first time a
// thread makes it. The typed getters answer from a per-thread cache that INI reloads,
// set_setting, saves and invalidate_setting_cache() make stale; the environment is read again
// after each of those.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk {

struct SettingLookup {
    bool found = false;
    std::string value;
    const char* source = "default"; // "env", "ini" or "default" (static texts)
};

bool get_bool(const char* section, const char* key, bool def);
int64_t get_int(const char* section, const char* key, int64_t def);
double get_double(const char* section, const char* key, double def);
std::string get_string(const char* section, const char* key, const char* def = nullptr);
bool has_setting(const char* section, const char* key);
const char* setting_source(const char* section, const char* key);

SettingLookup lookup_setting(const char* section, const char* key);
std::string env_name_for(const char* section, const char* key);
std::string setting_key(const char* section, const char* key);
void note_setting(const char* section, const char* key, const std::string& value, const char* source);
void set_setting(const char* section, const char* key, const std::string& value);
// Every thread reads the store and the environment again at its next read (after a change of
// ZELK_* variables, for example).
void invalidate_setting_cache();
bool load_ini(const char* path);
// Why the INI given to load_ini was there but not read ("is a folder", "is a device", ...); empty
// when it was read or is missing.
std::string ini_refusal();
std::string ini_path_in_use();

std::string normalize_setting_value(int kind, const std::string& text);
bool setting_is_on(const char* section, const char* key, const char* def, int kind);

std::string lowercase_copy(const std::string& text);
std::string to_lower_ascii(const std::string& text);
std::string to_upper_ascii(const std::string& text);
bool less_ignoring_case(const char* a, const char* b);

// --- The INI grammar, shared with the settings writer and the settings-file check ---

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool is_ini_space(char c);
std::string_view trim_ini(std::string_view text);

// One line of an INI file, read by the grammar (the line without its line feed).
struct IniLine {
    enum Kind { Blank, Comment, Section, Pair, Ignored } kind = Blank;
    std::string section;   // Section: the name, trimmed and lower-cased
    std::string key;       // Pair: the key, trimmed and lower-cased
    std::string value;     // Pair: the value as the getters see it
    bool quoted = false;   // Pair: the value was written between double quotes
    bool unclosed = false; // Section: "[" without "]"; Pair: quote without its closing quote
};
IniLine parse_ini_line(std::string_view line);

using IniStore = std::unordered_map<std::string, std::string>;
// The whole text as load_ini reads it: setting key -> value, later lines winning. A UTF-8
// byte-order mark at the start is skipped (editors on Windows write one).
IniStore parse_ini_text(std::string_view text);

// The used-key records, in setting-key order (section first, then key).
struct SettingUse {
    std::string section;
    std::string key;
    std::string value;
    std::string source;
};
std::vector<std::pair<std::string, SettingUse>> snapshot_setting_uses();
// The INI store as it stands (unordered).
IniStore snapshot_ini_store();

// Path, store and records taken together under one hold of the configuration mutex.
struct ConfigSnapshot {
    std::string path;
    IniStore ini;
    std::vector<std::pair<std::string, SettingUse>> uses;
};
ConfigSnapshot snapshot_config();

} // namespace zelk
