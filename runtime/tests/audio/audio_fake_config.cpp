// The configuration getters the sinks and the logger read, answering from the environment or
// their defaults: lets the sanitizer builds compile the sinks alone, without the rest of the
// runtime.
#include "core/config.h"

#include <algorithm>
#include <cstdlib>

namespace zelk {
namespace {
const char* env(const char* section, const char* key) {
    return std::getenv(env_name_for(section, key).c_str());
}
} // namespace

std::string to_lower_ascii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}
std::string env_name_for(const char* section, const char* key) {
    std::string name = std::string("ZELK_") + section + "_" + key;
    for (char& c : name)
        c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A')
                                   : (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name;
}
bool get_bool(const char*, const char*, bool def) {
    return def;
}
int64_t get_int(const char* s, const char* k, int64_t def) {
    const char* v = env(s, k);
    return v ? std::strtoll(v, nullptr, 0) : def;
}
double get_double(const char* s, const char* k, double def) {
    const char* v = env(s, k);
    return v ? std::strtod(v, nullptr) : def;
}
std::string get_string(const char* s, const char* k, const char* def) {
    const char* v = env(s, k);
    return v ? v : def ? def : "";
}
bool has_setting(const char* s, const char* k) {
    return env(s, k) != nullptr;
}
const char* setting_source(const char* s, const char* k) {
    return env(s, k) ? "env" : "default";
}
void set_setting(const char*, const char*, const std::string&) {}

} // namespace zelk
