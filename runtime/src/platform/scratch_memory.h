#pragma once
// Private read-write memory placed wherever the system likes, for per-thread scratch buffers
// that fault handlers make on first use. Async-signal-safe; never freed.
#include <cstdint>

namespace zelk::platform {

// Returns the address of size bytes of zeroed read-write memory, or 0.
uint64_t map_scratch_memory(uint64_t size);

} // namespace zelk::platform
