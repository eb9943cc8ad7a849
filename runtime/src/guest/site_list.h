#pragma once
// ".sites" hook-site lists: one "kind address" pair per line (the kinds the system writes are
// "inline", "midhook" and "entryhook"; addresses in hexadecimal), "#" comments, and an
// "@nsobid <hex>" line naming the module build the list belongs to.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace zelk {

struct SitesList {
    bool loaded = false;
    std::string build_id; // upper-cased; empty when the file names none
    std::set<std::pair<std::string, uint64_t>> sites;
};

// Adds the file's pairs to out; false (out unchanged) when the file cannot be opened.
bool read_sites_file(const std::filesystem::path& path, SitesList& out);
// The same reading over text already in memory.
void parse_sites_text(const std::string& text, SitesList& out);

} // namespace zelk
