#pragma once
// Host symbols from the linker map next to the executable, for crash and freeze reports.
#include <cstddef>
#include <string>

namespace zelk {

// The number of symbols loaded (0 when there is no map).
size_t load_host_symbols();
std::string host_map_path();

} // namespace zelk
