#pragma once
// What the code range table (unwind_ranges.cpp) asks of each system's part: the executable's
// functions and code bounds as its image lists them. Inside the platform layer only.
#include "platform/unwind_ranges.h"

#include <vector>

namespace zelk::platform::unwind_ranges_os {

struct ExecutableCode {
    std::vector<CodeRange> ranges; // in any order
    uint64_t text_begin = 0, text_end = 0;
};

// Reads them once, at the table's first load.
void read_executable_code(ExecutableCode* out);

} // namespace zelk::platform::unwind_ranges_os
