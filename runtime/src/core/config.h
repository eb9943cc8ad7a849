#pragma once
// The runtime's one configuration: the INI file in memory, overlaid by ZELK_* environment
// variables on every read. Readers name their key and default where they read it; every read
// is recorded with its value and source for the configuration dump and the settings check.
#include <cstdint>
#include <string>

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
bool load_ini(const char* path);
std::string ini_path_in_use();

std::string normalize_setting_value(int kind, const std::string& text);
bool setting_is_on(const char* section, const char* key, const char* def, int kind);

std::string lowercase_copy(const std::string& text);
std::string to_lower_ascii(const std::string& text);
std::string to_upper_ascii(const std::string& text);
bool less_ignoring_case(const char* a, const char* b);

} // namespace zelk
