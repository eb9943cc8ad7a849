#pragma once
// The region table ("regions.tsv": name, world GUID, optional area GUID) and the GUID texts.
// GUID bytes are kept in the in-memory GUID layout: the first three groups least significant
// byte first, the last eight bytes in text order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::tt {

using Guid = std::array<uint8_t, 16>;

struct Region {
    std::string name;
    Guid world{}, area{};
    bool has_area = false;
};
using RegionTable = std::vector<Region>;

bool load_region_table(RegionTable& table, const std::string& path, std::string* error);
// Only a fully parsed text replaces the table.
bool parse_region_table(RegionTable& table, const std::string& text, std::string* error);
// ASCII case-insensitive; the first matching row wins.
const Region* find_region(const RegionTable& table, const std::string& name);

std::optional<Guid> parse_guid(const std::string& text);
std::string format_guid(const Guid& guid);
std::string trim(const std::string& text);

} // namespace zelk::tt
