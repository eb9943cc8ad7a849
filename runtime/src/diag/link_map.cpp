/*
 * Turns the text of a PE linker map into code symbols sorted by their offset from the load
 * address. Parsing goes line by line and tells rows apart by their shape alone, so headings and
 * blank lines drop out. Choosing the code symbols waits for a second step, because a section's
 * class is certain only once the whole text is read. The timestamp check works on the raw text and
 * needs no parse.
 */
#include "diag/link_map.h"
#include "core/hex_digit.h"

#include <algorithm>

namespace zelk {
namespace {

bool all_hex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return hex_digit(c) >= 0; });
}

uint64_t hex_value(std::string_view s) {
    uint64_t v = 0;
    for (char c : s)
        v = v * 16 + static_cast<uint64_t>(hex_digit(c));
    return v;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

struct Token {
    size_t begin, end;
};

// Gives positions rather than texts, so that parse_line can cut a name with blanks in it out of
// the line in one piece.
std::vector<Token> tokens_of(std::string_view line) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        size_t b = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        if (i > b) out.push_back({b, i});
    }
    return out;
}

// Both kinds of row start with section:offset, 4 and 8 hex digits. "0001:00000010 foo
// 0000000140001010 a.obj" becomes section 1, address 0x140001010, name "foo".
void parse_line(std::string_view line, ParsedLinkMap& map) {
    std::vector<Token> t = tokens_of(line);
    if (t.size() < 4) return;
    auto tok = [&](size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
    std::string_view first = tok(0);
    if (first.size() != 13 || first[4] != ':' || !all_hex(first.substr(0, 4)) || !all_hex(first.substr(5)))
        return;
    uint32_t section = static_cast<uint32_t>(hex_value(first.substr(0, 4)));
    std::string_view addr = tok(t.size() - 2);
    if (addr.size() == 16 && all_hex(addr)) {
        // The name is all that stands between the first token and the address, inner blanks
        // included.
        std::string_view name = line.substr(t[0].end, t[t.size() - 2].begin - t[0].end);
        while (!name.empty() && is_blank(name.front()))
            name.remove_prefix(1);
        while (!name.empty() && is_blank(name.back()))
            name.remove_suffix(1);
        if (!name.empty()) map.symbols.push_back({section, hex_value(addr), std::string(name)});
        return;
    }
    std::string_view length = tok(1);
    // A section row such as "0001:00000000 00001000H .text CODE"; when a section has several rows,
    // the last class stays.
    if (t.size() == 4 && length.size() == 9 && length[8] == 'H' && all_hex(length.substr(0, 8))) {
        map.section_classes[section] = std::string(tok(3));
        map.has_section_table = true;
    }
}

} // namespace

ParsedLinkMap parse_linker_map(std::string_view text) {
    ParsedLinkMap map;
    size_t p = text.find("Preferred load address is ");
    if (p != std::string_view::npos) {
        std::string_view rest = text.substr(p + 26);
        size_t n = 0;
        // At most 16 digits, so the value fits 64 bits; with no digit the default address stays.
        while (n < rest.size() && n < 16 && hex_digit(rest[n]) >= 0)
            ++n;
        if (n) map.preferred_load_address = hex_value(rest.substr(0, n));
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        parse_line(text.substr(start, end - start), map);
        start = end + 1;
    }
    return map;
}

std::vector<HostSymbolEntry> build_symbol_table(const ParsedLinkMap& map) {
    std::vector<HostSymbolEntry> out;
    for (const MapSymbolLine& s : map.symbols) {
        if (s.section == 0) continue;
        if (map.has_section_table) {
            auto c = map.section_classes.find(s.section);
            if (c == map.section_classes.end() || c->second != "CODE") continue;
        }
        // Addresses at or below the base are dropped, so the subtraction cannot wrap: 0x140001010
        // gives offset 0x1010.
        if (s.address <= map.preferred_load_address) continue;
        out.push_back({s.address - map.preferred_load_address, s.name});
    }
    // Stable, so symbols that share an offset keep the map's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const HostSymbolEntry& a, const HostSymbolEntry& b) { return a.offset < b.offset; });
    return out;
}

bool map_matches_executable(std::string_view text, uint32_t stamp) {
    size_t p = text.find("Timestamp is ");
    if (p == std::string_view::npos || p > 4096) return false;
    std::string_view digits = text.substr(p + 13);
    if (digits.size() < 8 || !all_hex(digits.substr(0, 8))) return false;
    // A ninth hex digit would mean a longer number, whose first eight digits must not pass as the
    // stamp.
    if (digits.size() > 8 && hex_digit(digits[8]) >= 0) return false;
    return hex_value(digits.substr(0, 8)) == stamp;
}

} // namespace zelk
