/*
 * Keeps one table from English menu text to translation and answers lookups from it, falling back
 * to the caller's own pointer.
 */
#include "ui/menu_text.h"

#include <unordered_map>

namespace zelk::ui {

namespace {

std::unordered_map<std::string, std::string>& table() {
    static std::unordered_map<std::string, std::string> t;
    return t;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::string trim_text(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b]))
        ++b;
    while (e > b && is_blank(text[e - 1]))
        --e;
    return std::string(text.substr(b, e - b));
}

// A returned translation points into the table, so it must not be kept past a clear or a new value
// for its key.
const char* menu_text(const char* text) {
    if (!text || !*text) return text;
    auto& t = table();
    if (t.empty()) return text;
    const std::string key(text);
    auto it = t.find(key);
    if (it != t.end()) return it->second.c_str();
    const std::string trimmed = trim_text(key);
    // " Apply " finds the entry "Apply" this way, and the result then lacks the surrounding
    // blanks.
    if (trimmed != key) {
        it = t.find(trimmed);
        if (it != t.end()) return it->second.c_str();
    }
    return text;
}

void clear_menu_text_table() {
    table().clear();
}
void set_menu_text(const std::string& key, const std::string& value) {
    table()[key] = value;
}

} // namespace zelk::ui
