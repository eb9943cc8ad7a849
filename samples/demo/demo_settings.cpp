/*
 * Each lookup starts afresh: an environment variable whose name is built from section and key wins
 * outright, and otherwise the INI is opened and read to its end. The command line is boiled down
 * to two file-level variables, so demo_keep_command_line has to run before any lookup that should
 * honour --ini. A file that can't be opened yields no lines and therefore an empty value.
 */
#include "demo_settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::string g_ini_option; // --ini's value, empty without one
bool g_headless = false;

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
    // A string of nothing but blanks has no first match, so it must return before substr, which
    // would throw on npos.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ZELK_ + section + _ + key, upper case, other bytes as '_' (as the runtime names overrides).
std::string override_name(const char* section, const char* key) {
    std::string name = std::string(section) + "_" + key;
    for (char& c : name) {
        const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        c = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ? u : '_';
    }
    return "ZELK_" + name;
}

std::string ini_path() {
    if (!g_ini_option.empty()) return g_ini_option;
    // A variable that is set but empty counts as absent here.
    if (const char* env = std::getenv("ZELK_INI"); env && *env) return env;
    return "Tervalis.ini";
}

} // namespace

void demo_keep_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        if (std::strcmp(argv[i], "--headless") == 0) g_headless = true;
        if (i + 1 < argc && argv[i + 1] && std::strcmp(argv[i], "--ini") == 0) g_ini_option = argv[i + 1];
    }
}

bool demo_headless_argument() {
    return g_headless;
}

std::string demo_run_setting(const char* section, const char* key) {
    // Unlike the INI path, a set but empty override is returned as it is, hiding the file's value.
    if (const char* env = std::getenv(override_name(section, key).c_str())) return env;
    std::ifstream in(ini_path());
    const std::string want_section = lower(section), want_key = lower(key);
    std::string current, value;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            current = lower(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || current != want_section) continue;
        // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c".
        if (lower(trim(line.substr(0, eq))) == want_key) value = trim(line.substr(eq + 1)); // the last wins
    }
    return value;
}
