/*
 * Reads a table of named regions, each a world GUID with an optional area GUID, and finds a region
 * by name. Loading reads the file and hands its text to the parser, which splits lines on tabs and
 * converts the GUIDs. In the table GUIDs are in memory order, while parsing and formatting swap to
 * and from the text order.
 */
#include "tt/region_table.h"

#include "core/hex_digit.h"
#include "tt/frame_step.h"
#include "tt/text_file.h"

#include <cstdio>

namespace zelk::tt {
namespace {

// Text order <-> memory order: the same swap both ways.
Guid swap_layout(const Guid& g) {
    // Reverses the first group of four bytes and the next two pairs: 00 11 22 33 44 55 66 77
    // becomes 33 22 11 00 55 44 77 66. The last eight bytes stay.
    Guid out = g;
    for (int i = 0; i < 4; ++i)
        out[i] = g[3 - i];
    out[4] = g[5], out[5] = g[4], out[6] = g[7], out[7] = g[6];
    return out;
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool is_trim_char(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && is_trim_char(text[b]))
        ++b;
    while (e > b && is_trim_char(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

std::optional<Guid> parse_guid(const std::string& text) {
    // 32 hex digits and 4 dashes; braces or surrounding blanks are refused, so callers trim first.
    if (text.size() != 36) return std::nullopt;
    Guid g{};
    int n = 0;
    for (size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int d = hex_digit(text[i]);
        if (d < 0) return std::nullopt;
        // Two digits fill a byte, high one first: "a3" gives 0x0a and then 0xa3.
        g[n / 2] = uint8_t((g[n / 2] << 4) | d);
        ++n;
    }
    return swap_layout(g);
}

std::string format_guid(const Guid& guid) {
    std::string hex = hex16(swap_layout(guid).data());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

bool parse_region_table(RegionTable& table, const std::string& text_in, std::string* error) {
    std::string text = text_in;
    // Drops a UTF-8 byte order mark, which would otherwise join the first name or hide a leading
    // '#'.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    RegionTable rows;
    size_t pos = 0, line_no = 0;
    auto fail = [&](const std::string& message) {
        if (error) *error = "line " + std::to_string(line_no) + ": " + message;
        return false;
    };
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Trimming comes before the split, so a trailing tab adds no empty third field.
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        // Keeps empty fields: two tabs in a row leave an empty world field, which then fails as a
        // bad GUID.
        for (size_t b = 0;;) {
            size_t t = line.find('\t', b);
            fields.push_back(line.substr(b, t == std::string::npos ? std::string::npos : t - b));
            if (t == std::string::npos) break;
            b = t + 1;
        }
        if (fields.size() < 2 || fields.size() > 3) return fail("expected name<TAB>world-guid<TAB>area-guid");
        Region r;
        r.name = trim(fields[0]);
        if (r.name.empty()) return fail("empty region name");
        std::string world = trim(fields[1]);
        std::optional<Guid> w = parse_guid(world);
        if (!w) return fail("bad world GUID '" + world + "'");
        r.world = *w;
        if (fields.size() == 3) {
            std::string area = trim(fields[2]);
            if (!area.empty()) {
                std::optional<Guid> a = parse_guid(area);
                if (!a) return fail("bad area GUID '" + area + "'");
                r.area = *a;
                r.has_area = true;
            }
        }
        rows.push_back(std::move(r));
    }
    // Replaces the old rows only after every line has parsed, which ends the life of pointers
    // find_region gave out earlier.
    table = std::move(rows);
    return true;
}

bool load_region_table(RegionTable& table, const std::string& path, std::string* error) {
    std::string text, reason;
    if (!read_text_file(path, text, reason)) {
        if (error) *error = reason;
        return false;
    }
    return parse_region_table(table, text, error);
}

// Ignores case and returns the first match when names repeat, or null. The pointer refers into the
// table.
const Region* find_region(const RegionTable& table, const std::string& name) {
    std::string want = lower(name);
    for (const Region& r : table)
        if (lower(r.name) == want) return &r;
    return nullptr;
}

} // namespace zelk::tt
