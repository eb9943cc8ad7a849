// Settings writer (an INI editor that keeps the player's file as written) and the two reports.
#include "core/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

#include "core/bounded_file.h"
#include "core/config.h"
#include "core/known_settings.h"
#include "core/log.h"
#include "platform/process.h"

namespace zelk {
namespace {

// The editor trims fewer bytes than the reader: space, tab, line feed, carriage return.
bool is_edit_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The result is a view into the caller's buffer, valid only as long as that buffer; a text of
// nothing but blanks gives an empty view.
std::string_view edit_trim(std::string_view t) {
    size_t b = 0, e = t.size();
    while (b < e && is_edit_space(t[b]))
        ++b;
    while (e > b && is_edit_space(t[e - 1]))
        --e;
    return t.substr(b, e - b);
}

std::string lower(std::string_view t) {
    return lowercase_copy(std::string(t));
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// What the editor needs to know of one line. Other covers blank lines, comments and text that is
// neither a header nor a key; the merge copies such lines unchanged unless their section is being
// replaced.
struct EditLine {
    enum Kind { Header, Key, Other } kind = Other;
    std::string name;     // Header: section name, lower case
    std::string key;      // Key: lower case
    std::string key_text; // Key: as written, trimmed
};

// `first` marks a document's first line, whose UTF-8 byte-order mark is not part of its text.
EditLine classify(std::string_view line, bool first) {
    if (first && line.substr(0, kUtf8Bom.size()) == kUtf8Bom) line.remove_prefix(kUtf8Bom.size());
    EditLine out;
    std::string_view t = edit_trim(line);
    if (t.empty()) return out;
    // A line that opens with "[" is never taken as a key, even with "=" in it. Without a closing
    // "]" it stays Other, so the section before it goes on.
    if (t[0] == '[') {
        size_t close = t.find(']');
        if (close != std::string_view::npos) {
            out.kind = EditLine::Header;
            out.name = lower(edit_trim(t.substr(1, close - 1)));
        }
        return out;
    }
    if (t[0] == '#' || t[0] == ';') return out;
    // The first "=" divides the line: "a = b = c" has the key "a" and the rest belongs to the
    // value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return out;
    std::string_view key_text = edit_trim(line.substr(0, eq));
    if (key_text.empty()) return out;
    out.kind = EditLine::Key;
    out.key_text = std::string(key_text);
    out.key = lower(key_text);
    return out;
}

// Cut at every line feed, one carriage return off each piece; a final line feed starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. Blank lines are kept, so indexes match
    // the file's lines: "a\r\n\nb\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view piece = text.substr(pos, end - pos);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        lines.push_back(piece);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// One key to be set. `written` turns true once the merge has put the value into the output, which
// keeps it from being added a second time as a new key.
struct PatchEntry {
    std::string key_text;
    std::string value;
    bool written = false;
};

// The changes for one section, held in two forms: `lines` has the patch's non-blank lines as
// written, for replacing a whole section, while `order` and `entries` have the parsed keys, for
// merging key by key.
struct PatchSection {
    std::string name;
    std::string header;
    std::vector<std::string> lines;
    // Lower-case keys in order of first appearance; the map sorts by name and would lose that
    // order when new keys are added.
    std::vector<std::string> order;
    std::map<std::string, PatchEntry> entries;
    // Set when the whole body went out through `lines`, so that a second section of the same name,
    // or the closing pass, does not write it again.
    bool written = false;

    bool has_unwritten() const {
        for (const auto& [k, e] : entries)
            if (!e.written) return true;
        return false;
    }
};

struct Patch {
    std::vector<PatchSection> sections;

    PatchSection* find(const std::string& name) {
        for (auto& s : sections)
            if (s.name == name) return &s;
        return nullptr;
    }
    // The returned reference points into the vector, so a later call that adds a section may leave
    // it dangling: use it before the next get. The name must be lower case, as classify gives it.
    PatchSection& get(const std::string& name) {
        if (PatchSection* s = find(name)) return *s;
        sections.push_back({});
        sections.back().name = name;
        sections.back().header = name.empty() ? "" : "[" + name + "]";
        return sections.back();
    }
};

// Sections are gathered by name, so one that appears twice in the patch becomes one entry. Keys
// before any header go to the section with the empty name, and comment lines are kept in `lines`
// only.
Patch parse_patch(std::string_view text) {
    Patch patch;
    std::string current;
    std::vector<std::string_view> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        EditLine c = classify(line, i == 0);
        if (c.kind == EditLine::Header) {
            current = c.name;
            patch.get(current).header = std::string(edit_trim(line));
            continue;
        }
        if (edit_trim(line).empty()) continue;
        PatchSection& s = patch.get(current);
        s.lines.emplace_back(line);
        if (c.kind != EditLine::Key) continue;
        std::string value(edit_trim(line.substr(line.find('=') + 1)));
        // For a key given twice the last value wins, but its place in `order` stays that of the
        // first.
        auto [it, inserted] = s.entries.try_emplace(c.key);
        if (inserted) s.order.push_back(c.key);
        it->second.key_text = c.key_text;
        it->second.value = std::move(value);
        it->second.written = false;
    }
    return patch;
}

// The inline comment of a key line's text after "=", with the white space before it.
std::string_view inline_comment(std::string_view after) {
    size_t start = 1;
    size_t first = after.find_first_not_of(" \t");
    if (first != std::string_view::npos && after[first] == '"') {
        size_t close = after.find('"', first + 1);
        if (close == std::string_view::npos) return {};
        start = close + 1;
    }
    // A comment mark counts only after white space, so "a;b" is all value while "a ;b" has a
    // comment. The search starts past a closing quote, so marks inside a quoted value are left
    // alone; it starts at 1 at the earliest because it looks at the byte before.
    for (size_t j = std::max<size_t>(start, 1); j < after.size(); ++j) {
        if ((after[j] == ';' || after[j] == '#') && is_edit_space(after[j - 1])) {
            size_t k = j;
            while (k > start && is_edit_space(after[k - 1]))
                --k;
            return after.substr(k);
        }
    }
    return {};
}

// Swaps only the value and keeps the key's spelling, the blanks after "=" and the inline comment.
// "vol = 5  ; loud" with the value 7 becomes "vol = 7  ; loud". The line must contain "=", which
// classify has established for a Key line.
std::string rewrite_key_line(std::string_view line, const std::string& value) {
    size_t eq = line.find('=');
    std::string_view after = line.substr(eq + 1);
    size_t lead = after.find_first_not_of(" \t");
    std::string out(line.substr(0, eq + 1));
    if (lead == std::string_view::npos)
        out += ' ';
    else
        out += after.substr(0, lead);
    out += value;
    std::string_view comment = inline_comment(after);
    // A comment that kept no blank before it ("key = ;x") would otherwise join the new value.
    if (!comment.empty() && !value.empty() && comment[0] != ' ' && comment[0] != '\t') out += ' ';
    out += comment;
    return out;
}

// Only the list's names are lowered here; `name` must already be lower case.
bool is_replaced(const std::vector<std::string>& replaced, const std::string& name) {
    for (const auto& r : replaced)
        if (lower(r) == name) return true;
    return false;
}

} // namespace

void set_error(std::string* destination, std::string message) {
    if (destination) *destination = std::move(message);
}

// Merges the patch into the old text in one pass over its lines. Keys found in the patch get their
// new value in place, new keys follow the last header or key line of their section, and sections
// the old text lacks go to the end. A section named in `replaced` keeps its header and blank lines
// but takes its other lines from the patch. The `written` flags carry what is done from one step
// to the next.
std::string merge_ini_text(const std::string& old_text, const std::string& patch_text,
                           const std::vector<std::string>& replaced) {
    if (edit_trim(old_text).empty()) return patch_text;
    Patch patch = parse_patch(patch_text);
    // One CRLF anywhere in the old text makes every merged line end in CRLF; split_lines has taken
    // the old line ends off, so emit must put them back, on a last line that had none as well.
    const std::string eol = old_text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::vector<std::string_view> lines = split_lines(old_text);

    // Last content line (header or key line) of every section, over all its occurrences.
    std::map<std::string, size_t> last_content;
    // lines.size() stands for "no header found", an index the main loop never reaches.
    size_t first_header = lines.size();
    {
        std::string current;
        for (size_t i = 0; i < lines.size(); ++i) {
            EditLine c = classify(lines[i], i == 0);
            if (c.kind == EditLine::Header) {
                current = c.name;
                if (first_header == lines.size()) first_header = i;
            }
            // Comments and blank lines do not move the mark, so new keys land right after the
            // section's last key and before trailing comments that may belong to the next header.
            // Using the last occurrence gives keys in a repeated section the chance to be
            // rewritten in place first.
            if (c.kind != EditLine::Other) last_content[current] = i;
        }
    }

    std::string out;
    auto emit = [&](std::string_view line) {
        out.append(line);
        out += eol;
    };
    auto emit_unwritten = [&](PatchSection& s) {
        for (const auto& k : s.order) {
            PatchEntry& e = s.entries[k];
            if (e.written) continue;
            emit(e.key_text + " = " + e.value);
            e.written = true;
        }
    };

    std::string current;
    bool skipping = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        EditLine c = classify(line, i == 0);
        if (c.kind == EditLine::Header) {
            // New keys of the unnamed section go before the first header: appended at the end
            // they would be read as keys of the last section.
            if (i == first_header && !last_content.count("") && !is_replaced(replaced, "")) {
                PatchSection* s = patch.find("");
                if (s && s->has_unwritten()) {
                    // A byte-order mark must stay the file's first bytes.
                    if (i == 0 && line.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
                        out.append(kUtf8Bom);
                        line.remove_prefix(kUtf8Bom.size());
                    }
                    emit_unwritten(*s);
                }
            }
            current = c.name;
            emit(line);
            // The patch's lines go out under the first occurrence only. Later occurrences keep
            // just their header, and a section the patch does not have ends up without keys. The
            // entries are marked too, so has_unwritten is false for this section from here on.
            if (is_replaced(replaced, current)) {
                PatchSection* s = patch.find(current);
                if (s && !s->written) {
                    for (const auto& l : s->lines)
                        emit(l);
                    s->written = true;
                    for (auto& [k, e] : s->entries)
                        e.written = true;
                }
                skipping = true;
                continue;
            }
            skipping = false;
        } else if (skipping) {
            // Blank lines of a replaced section survive, which keeps the spacing before the next
            // header.
            if (edit_trim(line).empty()) emit(line);
            continue;
        } else if (c.kind == EditLine::Key) {
            PatchSection* s = patch.find(current);
            PatchEntry* entry = nullptr;
            if (s) {
                auto it = s->entries.find(c.key);
                if (it != s->entries.end()) entry = &it->second;
            }
            // A key that stands in the section several times is rewritten at each place, so the
            // new value holds whichever of them a reader takes.
            if (entry) {
                emit(rewrite_key_line(line, entry->value));
                entry->written = true;
            } else {
                emit(line);
            }
        } else {
            emit(line);
        }
        // This runs after the line itself was emitted, and for a header too, so a section with a
        // header and no keys gets its new ones right below it.
        auto last = last_content.find(current);
        if (last != last_content.end() && last->second == i) {
            if (PatchSection* s = patch.find(current)) emit_unwritten(*s);
        }
    }

    // What is left now are sections with keys that found no place in the old text, and replaced
    // sections it never had. The latter are written even if their patch lines hold no key, only
    // comments.
    for (PatchSection& s : patch.sections) {
        if (s.written) continue;
        bool replace = is_replaced(replaced, s.name);
        if (!s.has_unwritten() && !(replace && !last_content.count(s.name))) continue;
        // One blank line separates an added section from the text above, unless the output already
        // ends in two line ends.
        if (!out.empty() && !(out.size() >= 2 * eol.size() &&
                              out.compare(out.size() - 2 * eol.size(), 2 * eol.size(), eol + eol) == 0))
            out += eol;
        if (!s.header.empty()) emit(s.header);
        if (replace) {
            for (const auto& l : s.lines)
                emit(l);
            s.written = true;
            for (auto& [k, e] : s.entries)
                e.written = true;
        } else {
            emit_unwritten(s);
        }
    }
    return out;
}

// Writes the whole text to a temporary beside the target and renames it over the target only when
// every byte went out. A failure at any step removes the temporary and leaves the old file as it
// was. Being in the same folder keeps the rename within one file system.
bool replace_file_text(const std::string& path, const std::string& text, std::string* error) {
    const std::string tmp = path + ".tmp";
    // A leftover temporary goes; a link planted as the temporary, then or in between, is never
    // written through (its target could be any file of the player's): the file is made new.
    std::error_code gone;
    std::filesystem::remove(tmp, gone);
    std::FILE* f = platform::create_new_file(tmp);
    if (!f) {
        set_error(error, "cannot write " + tmp);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The call stands left of && so that it runs even after a failed write; in the other order the
    // next line would skip fclose and leak the handle. Buffered data may fail to reach the disk
    // only here, hence the checks.
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::remove(tmp.c_str());
        set_error(error, "cannot write " + tmp);
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::remove(tmp.c_str());
        set_error(error, "cannot replace " + path + ": " + ec.message());
        return false;
    }
    return true;
}

namespace {

// One save at a time: each is a read-modify-write of the whole file.
std::mutex& save_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// True for a value that, written bare, would lose its outer blanks, be taken for a quoted one or
// be cut at a comment mark. "a ;b" needs quotes, "a;b" does not. Quotes inside the value are not
// handled here: save_setting finds out by reading the result back.
bool needs_quotes(const std::string& v) {
    if (v.empty()) return false;
    if (is_ini_space(v.front()) || is_ini_space(v.back()) || v.front() == '"') return true;
    // Written after " = ", a leading ";" or "#" would follow a blank and start a comment.
    if (v.front() == ';' || v.front() == '#') return true;
    for (size_t i = 1; i < v.size(); ++i)
        if ((v[i] == ';' || v[i] == '#') && is_ini_space(v[i - 1])) return true;
    return false;
}

enum class ReadResult { Ok, Missing, Failed };

// Settings files are a few KiB; anything past this is not one.
constexpr uint64_t kSettingsFileLimit = 16ull << 20;

// A file that is not there reads as the empty text; one that is there but cannot be read (or is
// not a regular file, or is too large) is a failure, so a save never replaces a player's file it
// could not read.
ReadResult read_whole_file(const std::string& path, std::string* text, std::string* why) {
    // `why` must not be null: the refused case puts "it " before the reason.
    switch (read_bounded_file(path, kSettingsFileLimit, text, why)) {
    case BoundedRead::ok:
        return ReadResult::Ok;
    case BoundedRead::missing:
        return ReadResult::Missing;
    case BoundedRead::refused:
        break;
    }
    *why = "it " + *why; // "it is a folder", "it is larger than ..."
    return ReadResult::Failed;
}

// Makes a raw line fit for a log message: control bytes masked, outer blanks trimmed, and at most
// 120 bytes kept before "...".
std::string shown_line(std::string_view raw) {
    constexpr size_t kShown = 120;
    // Control bytes (a NUL would end the log line) are shown as '?'.
    std::string printable(raw);
    for (char& ch : printable)
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\r') ch = '?';
    std::string_view line = printable;
    std::string_view t = trim_ini(line);
    if (t.size() <= kShown) return std::string(t);
    size_t cut = kShown; // never inside a UTF-8 character
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to its first byte. If
    // a three-byte character fills bytes 119 to 121, the cut goes from 120 to 119 and the whole
    // character is dropped.
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(t.substr(0, cut)) + "...";
}

} // namespace

// A missing file counts as success, with `*missing` set to tell it from an empty one; false means
// the file is there but could not be read. Both `missing` and `why` must be valid pointers.
bool read_settings_text(const std::string& path, std::string* text, bool* missing, std::string* why) {
    const ReadResult r = read_whole_file(path, text, why);
    *missing = r == ReadResult::Missing;
    return r != ReadResult::Failed;
}

// Sets one key in the settings file and then in memory. The new value goes through merge_ini_text
// as a one-key patch, and the merged text is parsed again before anything touches the disk. Every
// failure returns before set_setting, so the running settings change only once the file holds the
// value. A null section or key counts as empty.
bool save_setting(const char* section, const char* key, const std::string& value, std::string* error) {
    // Held from the read to the rename: two saves that both read the old text would otherwise lose
    // the change of the one that finishes first.
    std::lock_guard<std::mutex> lock(save_mutex());
    const std::string path = ini_path_in_use();
    if (path.empty()) {
        set_error(error, "no ini file in use");
        return false;
    }
    const std::string sec = section ? section : "";
    const std::string k = key ? key : "";
    const std::string written = needs_quotes(value) ? "\"" + value + "\"" : value;
    std::string patch;
    if (!sec.empty()) patch = "[" + sec + "]\n";
    patch += k + " = " + written + "\n";

    std::string old_text, why;
    if (read_whole_file(path, &old_text, &why) == ReadResult::Failed) {
        set_error(error, "cannot read " + path + ": " + why + " (the file is unchanged)");
        return false;
    }
    const std::string merged = merge_ini_text(old_text, patch, {});

    // The grammar has no escapes: refuse what the file would read back as something else.
    IniStore reread = parse_ini_text(merged);
    // The lookup uses the unquoted value, so this also proves that the added quotes come off
    // again. A key with "=" in it fails here too, since the reader would split it elsewhere.
    auto found = reread.find(setting_key(sec.c_str(), k.c_str()));
    if (found == reread.end() || found->second != value) {
        std::string what = sec.empty() ? k : "[" + sec + "] " + k;
        std::string reason;
        if (value.find('\n') != std::string::npos)
            reason = "a value cannot hold a line break";
        else if (value.find('"') != std::string::npos)
            reason = "the value's double quote would end it early and it would read back differently";
        else
            reason = "the section, key or value cannot be written in a form that reads back the same";
        set_error(error, "cannot save " + what + ": " + reason + " (the file is unchanged)");
        return false;
    }

    if (!replace_file_text(path, merged, error)) return false;
    set_setting(sec.c_str(), k.c_str(), value);
    return true;
}

// Logs a warning for each line the reader would ignore or probably take differently than meant,
// and returns how many there were. No file in use or a missing file gives 0; an unreadable one
// counts as a single problem.
size_t report_ini_problems() {
    const std::string path = ini_path_in_use();
    if (path.empty()) return 0;
    std::string text, why;
    ReadResult r = read_whole_file(path, &text, &why);
    if (r == ReadResult::Missing) return 0;
    if (r == ReadResult::Failed) {
        log_message(LOG_WARN, "config",
                    "%s: cannot read the settings file (%s): every setting keeps its default", path.c_str(),
                    why.c_str());
        return 1;
    }
    size_t count = 0;
    size_t number = 0;
    std::string_view rest = text;
    if (rest.substr(0, kUtf8Bom.size()) == kUtf8Bom) rest.remove_prefix(kUtf8Bom.size());
    for (std::string_view line : split_lines(rest)) {
        // Counted before any test, blank and comment lines included, so the number matches what a
        // text editor shows.
        ++number;
        IniLine parsed = parse_ini_line(line);
        const char* problem = nullptr;
        if (parsed.kind == IniLine::Ignored) {
            std::string_view t = trim_ini(line);
            // t[0] needs a non-empty text, so this relies on parse_ini_line giving blank lines a
            // kind other than Ignored.
            if (t[0] == '[')
                problem = "a [section] header without its closing \"]\": ignored, the keys after it stay in "
                          "the section before";
            else if (t.find('=') == std::string_view::npos)
                problem = "no \"=\" in it: ignored (it has no effect)";
            else
                problem = "no key before \"=\": ignored (it has no effect)";
        } else if (parsed.kind == IniLine::Pair && parsed.unclosed) {
            problem = "a double quote without its closing quote: the value runs to the end of the line";
        } else if (parsed.kind == IniLine::Section &&
                   std::any_of(parsed.section.begin(), parsed.section.end(),
                               [](char ch) { return static_cast<unsigned char>(ch) < 0x20; })) {
            // A NUL or other control byte in the name: no setting is ever read from that section.
            problem = "a [section] name with a control character in it: no setting reads that section, its "
                      "keys have no effect";
        }
        if (!problem) continue;
        ++count;
        log_message(LOG_WARN, "config", "%s line %zu: %s: %s", path.c_str(), number, shown_line(line).c_str(),
                    problem);
    }
    return count;
}

// Lists the settings recorded as used, each with its value and the source it came from; a key
// without a section is shown without brackets.
void dump_settings() {
    for (const auto& [skey, use] : snapshot_setting_uses()) {
        if (use.section.empty())
            log_message(LOG_INFO, "config", "%s = %s (%s)", use.key.c_str(), use.value.c_str(),
                        use.source.c_str());
        else
            log_message(LOG_INFO, "config", "[%s] %s = %s (%s)", use.section.c_str(), use.key.c_str(),
                        use.value.c_str(), use.source.c_str());
    }
}

// Reports settings in the file that are neither in the known list nor read so far, and returns
// their number. `seconds` only appears in the message, so the caller must pass the time that has
// really gone by. A key known under another section gets a hint where to move it: "volume" in
// [video], with a known row "audio/volume", is reported as read in [audio].
size_t check_settings_file(double seconds) {
    struct Report {
        std::string section, key, value, where;
    };
    std::unordered_set<std::string> known;
    std::map<std::string, std::vector<std::string>> sections_of_key;
    for (const char* row : known_settings()) {
        std::string_view r(row);
        // Rows have the form "section/key" and are split at the first slash; a key outside any
        // section has nothing before it.
        size_t slash = r.find('/');
        std::string sec(r.substr(0, slash)), k(r.substr(slash + 1));
        known.insert(setting_key(sec.c_str(), k.c_str()));
        sections_of_key[k].push_back(sec);
    }

    // The uses and the file's values come from one snapshot, so both loops below work on the same
    // state.
    ConfigSnapshot snap = snapshot_config();
    std::unordered_set<std::string> used;
    for (const auto& [skey, use] : snap.uses) {
        used.insert(skey);
        // A combined key is the section, the byte 0x1F and the key name; this takes it apart
        // again. Settings read by the game but absent from the known list thereby also serve as
        // hints.
        size_t sep = skey.find('\x1f');
        sections_of_key[skey.substr(sep + 1)].push_back(skey.substr(0, sep));
    }

    std::vector<Report> reports;
    for (const auto& [skey, value] : snap.ini) {
        if (used.count(skey) || known.count(skey)) continue;
        size_t sep = skey.find('\x1f');
        Report r{skey.substr(0, sep), skey.substr(sep + 1), value, {}};
        auto it = sections_of_key.find(r.key);
        if (it != sections_of_key.end()) {
            std::vector<std::string> secs = it->second;
            // A section is listed twice when its key is both known and already used; unique drops
            // only neighbours, so the sort must come first.
            std::sort(secs.begin(), secs.end());
            secs.erase(std::unique(secs.begin(), secs.end()), secs.end());
            for (const auto& s : secs) {
                if (!r.where.empty()) r.where += " or ";
                r.where += s.empty() ? "no section" : "[" + s + "]";
            }
        }
        reports.push_back(std::move(r));
    }
    // Sorted by section, then key, so the order of the warnings does not depend on how the
    // snapshot stores its entries.
    std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
        return a.section != b.section ? a.section < b.section : a.key < b.key;
    });

    for (const Report& r : reports) {
        std::string place = r.section.empty() ? "before any [section]" : "in [" + r.section + "]";
        std::string line = (r.section.empty() ? "" : "[" + r.section + "] ") + r.key + " = " + r.value;
        if (!r.where.empty())
            log_message(LOG_WARN, "config",
                        "%s: %s is not a setting %s: the game reads %s in %s. Move the line there "
                        "(it has no effect now)",
                        snap.path.c_str(), line.c_str(), place.c_str(), r.key.c_str(), r.where.c_str());
        else
            log_message(LOG_WARN, "config",
                        "%s: %s is not a known setting and was not read in the first %.0f s: a "
                        "misspelt key? See docs/CONFIG.md for the keys (it has no effect now)",
                        snap.path.c_str(), line.c_str(), seconds);
    }
    if (!reports.empty())
        log_message(LOG_INFO, "config",
                    "%zu ini line(s) with no effect (listed above); every other line of %s is a known "
                    "setting",
                    reports.size(), snap.path.c_str());
    return reports.size();
}

} // namespace zelk
