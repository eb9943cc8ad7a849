#pragma once
// The fixed NVN proc table: every entry point the game may ask for by name, with the classes
// of its result and arguments (letters v i l p S f d, "?" for an open signature).
#include <cstddef>
#include <cstdint>

namespace zelk::nvn {

struct NvnProcRow {
    const char* name;
    char ret;         // 'v' no result, 'i' 32-bit, 'l' 64-bit, 'p' pointer, 'S' handle, 'f' float, '?' open
    const char* args; // one letter per argument; "?" for an open signature
    uint8_t origin;   // kept with the rows; nothing reads it
};

inline constexpr size_t kNvnProcCount = 544;

// The row index of a name, -1 for a null name or a name outside the table.
int32_t nvn_proc_index(const char* name);
// The row of an index; an index past the table gives row 0.
const NvnProcRow& nvn_proc_row(size_t index);
inline constexpr size_t nvn_proc_count() {
    return kNvnProcCount;
}

} // namespace zelk::nvn
