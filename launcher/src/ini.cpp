/*
 * Edits INI text as a plain list of lines, with no parsed tree beside it. ini_parse splits the
 * text and ini_render joins it; in between, each lookup walks the lines from the top, asking
 * ini_section_name and ini_key_split what a line is. ini_set puts each line it builds through the
 * same reading path that ini_get uses before it touches the document. ini_write_text takes
 * finished bytes, so an edited document has to go through ini_render first.
 */
#include "ini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "file_io.h"
#include "text.h"

namespace tervalis {
namespace {

bool is_blank(std::string_view line) {
    return trim(line).empty();
}

// A marker opens a comment only after a space or tab: "a;b" holds none, while "a ;b" would be cut
// to "a" if written without quotes.
bool has_comment_marker(std::string_view v) {
    for (std::string_view m : {" ;", " #", "\t;", "\t#"})
        if (v.find(m) != std::string_view::npos) return true;
    return false;
}

// The value a key line holds, read as ini_get reads it.
std::string read_line_value(std::string_view line, size_t eq) {
    const std::string_view text = trim_start(line.substr(eq + 1));
    return ini_unquote(ini_value_text(text).value);
}

std::string quoted(std::string_view v) {
    return "\"" + std::string(v) + "\"";
}

// The forms a value may take on its line, the preferred one first.
std::vector<std::string> written_forms(std::string_view value) {
    if (value.empty()) return {""};
    const bool needs_quotes = trim(value).size() != value.size() || has_comment_marker(value);
    // Quotes come first for a value such as "a #1" or one with an edge blank, which the bare form
    // would lose. A value holding a double quote tries the bare form first, since the reader ends
    // a quoted value at the next quote.
    if (value.find('"') == std::string_view::npos && needs_quotes) return {quoted(value), std::string(value)};
    return {std::string(value), quoted(value)};
}

std::string describe(std::string_view section, std::string_view key) {
    return std::string(section) + "." + std::string(key);
}

// Refuses names the reader would see differently: "]" ends a section name early, "=" ends a key
// early, and edge blanks are trimmed on reading, so the name would not be found again.
Status check_names(std::string_view section, std::string_view key) {
    if (section.find_first_of("\r\n]") != std::string_view::npos || trim(section).size() != section.size())
        return Status::failure("cannot set " + describe(section, key) +
                               ": a section name must not hold a line break or \"]\", nor start or "
                               "end with a blank.");
    const bool bad_start = !key.empty() && (key[0] == '#' || key[0] == ';' || key[0] == '[');
    if (key.empty() || key.find_first_of("\r\n=") != std::string_view::npos || bad_start ||
        trim(key).size() != key.size())
        return Status::failure("cannot set " + describe(section, key) +
                               ": a key must not be empty, hold a line break or \"=\", start with "
                               "\"#\", \";\" or \"[\", nor start or end with a blank.");
    return {};
}

} // namespace

IniDoc ini_parse(std::string_view text) {
    IniDoc doc;
    // One CR LF pair anywhere makes the whole document CR LF, so mixed line ends come out uniform
    // after ini_render.
    doc.newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    // "a\nb\n" gives two lines and this flag, not a third empty line.
    doc.trailing_newline = !text.empty() && text.back() == '\n';
    size_t start = 0;
    while (start < text.size()) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            doc.lines.emplace_back(text.substr(start));
            break;
        }
        std::string_view piece = text.substr(start, lf - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        doc.lines.emplace_back(piece);
        start = lf + 1;
    }
    return doc;
}

std::string ini_render(const IniDoc& doc) {
    std::string out;
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        if (i) out += doc.newline;
        out += doc.lines[i];
    }
    if (doc.trailing_newline) out += doc.newline;
    return out;
}

// Text after the "]" is ignored: "[ FS ] ; note" gives "fs". A header without "]" gives none, and
// ini_key_split refuses it too, so the section before it stays in force.
std::optional<std::string> ini_section_name(std::string_view line) {
    const std::string_view t = trim(line);
    if (t.empty() || t[0] != '[') return std::nullopt;
    const size_t close = t.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return fold_ascii(trim(t.substr(1, close - 1)));
}

std::optional<size_t> ini_key_split(std::string_view line) {
    const std::string_view t = trim_start(line);
    if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') return std::nullopt;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return eq;
}

std::optional<size_t> ini_find(const std::vector<std::string>& lines, std::string_view section,
                               std::string_view key) {
    const std::string want_section = fold_ascii(section);
    const std::string want_key = fold_ascii(key);
    std::string current;
    std::optional<size_t> match;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (auto name = ini_section_name(lines[i])) {
            current = std::move(*name);
            continue;
        }
        if (current != want_section) continue;
        if (auto eq = ini_key_split(lines[i])) {
            // The scan goes on after a hit: of repeated keys the last one counts, even when its
            // section is opened a second time further down.
            if (fold_ascii(trim(std::string_view(lines[i]).substr(0, *eq))) == want_key) match = i;
        }
    }
    return match;
}

IniValueText ini_value_text(std::string_view text) {
    // Markers inside quotes are plain text, and whatever follows the closing quote goes to rest.
    // An opening quote without a partner falls through and is read as bare text.
    if (!text.empty() && text[0] == '"') {
        const size_t close = text.find('"', 1);
        if (close != std::string_view::npos) return {text.substr(0, close + 1), text.substr(close + 1)};
    }
    // Starts at 1 because a marker needs a blank before it, so "#fff" is a whole value. In "abc  ;
    // note" the marker is at 5 and cut moves back to 3, leaving "abc" and "  ; note".
    for (size_t i = 1; i < text.size(); ++i) {
        if ((text[i] == '#' || text[i] == ';') && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
            size_t cut = i;
            while (cut > 0 && (text[cut - 1] == ' ' || text[cut - 1] == '\t'))
                --cut;
            return {text.substr(0, cut), text.substr(cut)};
        }
    }
    const std::string_view value = trim_end(text);
    return {value, text.substr(value.size())};
}

std::string ini_unquote(std::string_view value) {
    const std::string_view t = trim(value);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return std::string(t.substr(1, t.size() - 2));
    return std::string(t);
}

std::optional<std::string> ini_get(const IniDoc& doc, std::string_view section, std::string_view key) {
    const auto index = ini_find(doc.lines, section, key);
    if (!index) return std::nullopt;
    const std::string& line = doc.lines[*index];
    return read_line_value(line, *ini_key_split(line));
}

Status ini_set(IniDoc& doc, std::string_view section, std::string_view key, std::string_view raw_value) {
    if (Status names = check_names(section, key); !names) return names;
    std::string value;
    // Line breaks are dropped, not refused: "a\nb" goes on as "ab".
    for (char c : raw_value)
        if (c != '\r' && c != '\n') value.push_back(c);

    // Build the new line in each allowed form and keep the first one that reads
    // back as the value: a value with a double quote and an edge blank has none.
    const auto index = ini_find(doc.lines, section, key);
    std::optional<std::string> line;
    for (const std::string& written : written_forms(value)) {
        std::string candidate;
        size_t eq = 0;
        if (index) {
            const std::string_view old = doc.lines[*index];
            eq = *ini_key_split(old);
            const std::string_view after = old.substr(eq + 1);
            const std::string_view text = trim_start(after);
            const std::string_view gap = after.substr(0, after.size() - text.size());
            // Only the value text changes: "Key =  old ; note" set to new becomes "Key =  new ;
            // note".
            candidate = std::string(old.substr(0, eq + 1)) + std::string(gap) + written +
                        std::string(ini_value_text(text).rest);
        } else {
            candidate = std::string(key) + " = " + written;
            eq = key.size() + 1;
        }
        // The test covers the whole line, kept comment included, because the comment can change
        // the reading: a value that starts with a quote would run on to a quote inside the
        // comment.
        if (read_line_value(candidate, eq) == value) {
            line = std::move(candidate);
            break;
        }
    }
    if (!line)
        return Status::failure("cannot set " + describe(section, key) +
                               ": the value cannot be written so that it reads back unchanged.");

    if (index) {
        doc.lines[*index] = std::move(*line);
        return {};
    }
    const std::string want = fold_ascii(section);
    std::string current;
    // Ends on the section's header or its last non-blank line, so a new key lands above the blank
    // lines before the next header. For "[a]", "x = 1", "", "[b]" it is 1 and the key goes in at
    // index 2. If the section is opened twice, the later one gets the key.
    std::optional<size_t> last;
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        if (auto name = ini_section_name(doc.lines[i])) {
            current = std::move(*name);
            if (current == want) last = i;
        } else if (current == want && last && !is_blank(doc.lines[i])) {
            last = i;
        }
    }
    if (last) {
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(*last + 1), std::move(*line));
        return {};
    }
    if (!doc.lines.empty() && !is_blank(doc.lines.back())) doc.lines.emplace_back();
    doc.lines.push_back("[" + std::string(section) + "]");
    doc.lines.push_back(std::move(*line));
    return {};
}

bool ini_value_storable(std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos) return false;
    for (const std::string& written : written_forms(value))
        if (read_line_value("k = " + written, 2) == value) return true;
    return false;
}

std::optional<IniDoc> ini_read_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return ini_parse(sanitize_utf8(bytes.value()));
}

Status ini_write_text(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return Status::failure("cannot create " + parent.string() + ": " + ec.message());
    }
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        // Cleared so that a leftover value from an earlier call is not reported as the cause.
        errno = 0;
        std::FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) return Status::failure("cannot write " + tmp.string() + ": " + std::strerror(errno));
        const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // Saved before fclose, which may change errno. The result of the close counts too, because
        // buffered bytes may be written only then.
        const int write_errno = errno;
        const bool closed = std::fclose(f) == 0;
        if (!wrote || !closed)
            return Status::failure("cannot write " + tmp.string() + ": " +
                                   std::strerror(write_errno ? write_errno
                                                 : errno     ? errno
                                                             : EIO));
    }
    // The temporary file lies in the target's own folder, so the rename does not have to cross
    // file systems, and the target is not replaced until the new text is complete.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return Status::failure("cannot replace " + path.string() + ": " + ec.message());
    }
    return {};
}

std::map<std::string, std::string> ini_to_map(const std::optional<IniDoc>& doc) {
    std::map<std::string, std::string> map;
    if (!doc) return map;
    std::string current;
    for (const std::string& line : doc->lines) {
        if (auto name = ini_section_name(line)) {
            current = std::move(*name);
            continue;
        }
        if (current.empty()) continue;
        if (auto eq = ini_key_split(line)) {
            const std::string key = fold_ascii(trim(std::string_view(line).substr(0, *eq)));
            // A later repeat overwrites the earlier value, in line with ini_find.
            map[current + "." + key] = read_line_value(line, *eq);
        }
    }
    return map;
}

} // namespace tervalis
