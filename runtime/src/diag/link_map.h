#pragma once
// The linker's text map ("/map" of the PE linker): its preferred load address, section classes
// and public symbols, and the symbol table built from them (offsets from the load address).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

struct MapSymbolLine {
    uint32_t section = 0;
    uint64_t address = 0;
    std::string name;
};

struct ParsedLinkMap {
    uint64_t preferred_load_address = 0x140000000ull;
    bool has_section_table = false;
    std::map<uint32_t, std::string> section_classes;
    std::vector<MapSymbolLine> symbols;
};

struct HostSymbolEntry {
    uint64_t offset = 0; // from the preferred load address
    std::string name;
};

ParsedLinkMap parse_linker_map(std::string_view text);
// Code symbols above the load address, sorted by offset. Decorated names ("?...") stay as
// they are where the system has no undecorator.
std::vector<HostSymbolEntry> build_symbol_table(const ParsedLinkMap& map);
// "Timestamp is " within the first 4096 bytes, followed by exactly 8 hex digits equal to stamp.
bool map_matches_executable(std::string_view text, uint32_t stamp);

} // namespace zelk
