/*
 * Reads a locale file line by line and puts a pair into the menu text table only when key and
 * translation consume the same printf arguments. format_signature reduces each text to a string of
 * its conversions, with read_conversion parsing one at a time, and load_translations compares the
 * two. This check matters because menu code passes translated texts to printf-style calls as the
 * format.
 */
#include "ui/menu_translations.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "platform/process.h"
#include "ui/menu_text.h"

namespace zelk::ui {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads one conversion after its "%"; returns the index after it.
size_t read_conversion(const std::string& t, size_t i, FormatSignature& sig) {
    // A positional argument ("%1$s") reads arguments out of order: never safe to accept.
    size_t d = i;
    // For "1$s" the scan stops at the "$". For "05d" it finds none, and parsing starts again from
    // i.
    while (d < t.size() && is_digit(t[d]))
        ++d;
    if (d > i && d < t.size() && t[d] == '$') {
        sig.unsafe = true;
        return d + 1;
    }
    // Flags, the space, the grouping quote and glibc's "I" among them: they read no argument.
    while (i < t.size() && std::strchr("#+-0 'I", t[i]) && t[i])
        ++i;
    // Only what changes the arguments is recorded: "%-*.2f" gives "w:f;", while "%.2f" and "%5.1f"
    // both give ":f;" and so match.
    std::string entry;
    if (i < t.size() && t[i] == '*') {
        entry += 'w';
        ++i;
    } else {
        while (i < t.size() && is_digit(t[i]))
            ++i;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (i < t.size() && t[i] == '*') {
            entry += 'p';
            ++i;
        } else {
            while (i < t.size() && is_digit(t[i]))
                ++i;
        }
    }
    entry += ':';
    // strchr also finds the terminating zero of its list, so the extra test keeps an embedded zero
    // byte from counting as a modifier.
    while (i < t.size() && std::strchr("hlLjzt", t[i]) && t[i])
        entry += t[i++];
    // The text ended inside a conversion, as in "50% ", where the space is read as a flag.
    if (i >= t.size()) {
        sig.unsafe = true;
        return i;
    }
    const char c = t[i];
    if (c == 'n') {
        sig.uses_n = true;
        sig.entries += "n;";
    } else if (c && std::strchr("diouxXeEfFgGaAcsp", c)) {
        sig.entries += entry + c + ';';
    } else {
        // "%S", "%C", "%m" and the like: printf reads (or may read) them in ways the key does not.
        sig.unsafe = true;
    }
    return i + 1;
}

} // namespace

FormatSignature format_signature(const std::string& t) {
    FormatSignature sig;
    for (size_t i = 0; i < t.size();) {
        if (t[i] != '%') {
            ++i;
            continue;
        }
        if (i + 1 >= t.size()) break;
        if (t[i + 1] == '%') {
            i += 2;
            continue;
        }
        // The returned index lies past the "%", so the loop moves forward every time.
        i = read_conversion(t, i + 1, sig);
    }
    return sig;
}

void load_translations(const std::string& path) {
    std::FILE* f = platform::open_text_file(path, "r");
    if (!f) return;
    size_t loaded = 0, dropped = 0;
    std::string line;
    auto take = [&](std::string raw) {
        // fgets in text mode may leave the carriage return of a CRLF file.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // A UTF-8 byte order mark would otherwise become part of the first key or hide a comment
        // sign.
        if (raw.size() > 2 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
        const std::string text = trim_text(raw);
        if (text.empty() || text[0] == '#' || text[0] == ';') return;
        // A tab wins over "=", so a key can contain an equals sign: "A = B", a tab and "C" give
        // the key "A = B".
        size_t cut = text.find('\t');
        if (cut == std::string::npos) cut = text.find('=');
        if (cut == std::string::npos) return;
        const std::string key = trim_text(std::string_view(text).substr(0, cut));
        const std::string value = trim_text(std::string_view(text).substr(cut + 1));
        if (key.empty() || value.empty()) return;
        const FormatSignature k = format_signature(key), v = format_signature(value);
        // This is tested first so that %n gets its own message, whatever else is wrong with the
        // pair.
        if (v.uses_n) {
            log_message(LOG_WARN, "menu-i18n",
                        "dropping the translation of \"%s\": it uses %%n, which writes to memory",
                        key.c_str());
            ++dropped;
        } else if (k.unsafe || v.unsafe) {
            log_message(
                LOG_WARN, "menu-i18n",
                "dropping the translation of \"%s\": it uses a positional or unknown format specifier",
                key.c_str());
            ++dropped;
        } else if (k.entries == v.entries && !k.uses_n) {
            // "%d of %d" and "%d / %d" both give ":d;:d;" and load, while "%s" against "%d" does
            // not. A repeated key overwrites the earlier value, and both count as loaded.
            set_menu_text(key, value);
            ++loaded;
        } else {
            log_message(LOG_WARN, "menu-i18n",
                        "dropping the translation of \"%s\": its format specifiers differ from the key",
                        key.c_str());
            ++dropped;
        }
    };
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, f)) {
        // A line longer than 4095 bytes arrives in pieces, which are joined until the newline
        // shows up.
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            take(line);
            line.clear();
        }
    }
    // The last line may have no newline.
    if (!line.empty()) take(line);
    std::fclose(f);
    log_message(LOG_INFO, "menu-i18n", "loaded %zu translations from %s", loaded, path.c_str());
    if (dropped)
        log_message(LOG_WARN, "menu-i18n", "dropped %zu translations whose format specifiers did not match",
                    dropped);
}

std::string exe_folder() {
    const std::string exe = platform::executable_path();
    if (exe.empty() || exe.size() >= 260) return {};
    const size_t cut = exe.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : exe.substr(0, cut);
}

} // namespace zelk::ui
