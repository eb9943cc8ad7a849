#include "platform/scratch_memory.h"

#include <windows.h>

namespace zelk::platform {

uint64_t map_scratch_memory(uint64_t size) {
    return reinterpret_cast<uint64_t>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

} // namespace zelk::platform
