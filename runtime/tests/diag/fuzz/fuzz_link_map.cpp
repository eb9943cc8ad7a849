// libFuzzer target over the linker-map parser: any text parses without a fault, parsing is
// repeatable, the symbol table is sorted by offset and holds only names the map gave, and the
// time-stamp check reads no further than the text.
#include "diag/link_map.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size); // a copy of exactly size bytes
    const zelk::ParsedLinkMap a = zelk::parse_linker_map(text);
    const zelk::ParsedLinkMap b = zelk::parse_linker_map(text);
    check(a.preferred_load_address == b.preferred_load_address && a.symbols.size() == b.symbols.size() &&
          a.section_classes == b.section_classes);
    std::set<std::string> names;
    for (const zelk::MapSymbolLine& s : a.symbols)
        names.insert(s.name);
    const auto table = zelk::build_symbol_table(a);
    for (size_t i = 0; i < table.size(); ++i) {
        check(names.count(table[i].name) == 1);
        if (i) check(table[i - 1].offset <= table[i].offset);
    }
    (void)zelk::map_matches_executable(
        text, size >= 4 ? data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24 : 0);
    return 0;
}
