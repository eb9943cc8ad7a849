// The ".sites" reader.
#include "guest/site_list.h"

#include "core/config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zelk {
namespace {

// Cuts the comment first, then needs two words; a shorter line is skipped and words after the
// second are ignored.
void parse_line(std::string line, SitesList& out) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    char kind[32] = {};
    char value[80] = {};
    // The widths leave room for the terminating zero in both buffers.
    if (std::sscanf(line.c_str(), "%31s %79s", kind, value) != 2) return;
    // Only this keyword ignores case; site kinds are stored as written, and the set drops repeated
    // pairs.
    if (to_lower_ascii(kind) == "@nsobid") {
        out.build_id = to_upper_ascii(value);
        return;
    }
    // strtoull with base 16 takes an optional "0x" and reads text that is no number as 0.
    out.sites.emplace(kind, std::strtoull(value, nullptr, 16));
}

} // namespace

void parse_sites_text(const std::string& text, SitesList& out) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        parse_line(line, out);
    // Set even when the text held no pairs.
    out.loaded = true;
}

bool read_sites_file(const std::filesystem::path& path, SitesList& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    parse_sites_text(text.str(), out);
    return true;
}

} // namespace zelk
