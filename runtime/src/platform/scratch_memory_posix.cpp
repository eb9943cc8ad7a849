#include "platform/scratch_memory.h"

#include <sys/mman.h>

namespace zelk::platform {

uint64_t map_scratch_memory(uint64_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 0 : reinterpret_cast<uint64_t>(p);
}

} // namespace zelk::platform
