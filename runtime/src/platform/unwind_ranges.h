#pragma once
// The function ranges of the program's own executable, from its unwind tables, as one sorted
// table built once at start. Fault handlers use it to tell whether an instruction lies in the
// recompiled code without asking the loader (which would take locks inside a signal handler).
#include <cstddef>
#include <cstdint>

namespace zelk::platform {

struct CodeRange {
    uint64_t begin = 0;
    uint64_t end = 0; // one past the last byte
};

// Builds the table once (later calls return at once); false when the executable has no
// usable unwind table.
bool load_executable_code_ranges();
// The ranges, ascending by begin; null and 0 until loaded. Async-signal-safe.
const CodeRange* executable_code_ranges(size_t* count);
// The executable's code segment bounds [begin, end); 0, 0 until loaded.
void executable_code_bounds(uint64_t* begin, uint64_t* end);

} // namespace zelk::platform
