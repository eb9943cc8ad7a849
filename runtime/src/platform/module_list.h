#pragma once
// The code modules loaded into the process (the executable first) and the loader's own
// address lookup, for symbol tables and their checks. Not signal-safe: take a copy early.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::platform {

struct LoadedModule {
    uint64_t base = 0; // the load address of the file's first byte
    uint64_t end = 0;  // one past its highest mapped segment
    uint64_t bias = 0; // added to the file's virtual addresses (its symbol values)
    std::string path;  // the executable's full path for the first entry
};

std::vector<LoadedModule> list_loaded_modules();

// The loader's answer for an address: module path and base, nearest exported symbol.
struct LoaderAddress {
    std::string module;
    uint64_t module_base = 0;
    std::string symbol;
    uint64_t symbol_address = 0;
};
bool loader_describe_address(uint64_t address, LoaderAddress* out);

} // namespace zelk::platform
