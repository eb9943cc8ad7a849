#pragma once
// Host symbols: the executable's own symbol table (or the linker map next to it, where the
// build writes one), the loaded modules, and address texts for crash and freeze reports.
// Lookups read an immutable table published once loaded, so they are async-signal-safe.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk {

// Loads the table; returns the number of symbols (0 when none could be read). Logs the result.
size_t load_host_symbols();
// The file the symbols came from, empty when none.
std::string host_map_path();

// "module+0x<offset>", with " (<symbol>+0x<displacement>)" when the address lies within 1 MiB
// above a function symbol of its module; a module loaded after the table (a code mod) is asked
// of the system at the call and shows its name and offset; "0x<address>" outside every module. Writes at most
// size - 1 bytes and a NUL; returns the length written. Async-signal-safe.
size_t describe_host_address(uint64_t address, char* out, size_t size);
std::string describe_host_address(uint64_t address);

struct HostModuleHit {
    const char* module = "?";     // file name, "?" when no module holds the address
    uint64_t offset = 0;          // from the module's base
    const char* symbol = nullptr; // null when no function symbol of the module is near
    uint64_t displacement = 0;
};
// Async-signal-safe; the texts live as long as the process. Only modules of the table: a module
// loaded after it reads "?" here.
HostModuleHit lookup_host_module(uint64_t address);

// The guest function address of a host address inside lifted code (a symbol "f_<hex>"), 0
// outside. Async-signal-safe.
uint64_t guest_function_of_host(uint64_t address);

} // namespace zelk
