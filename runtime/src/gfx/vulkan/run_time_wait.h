#pragma once
// GPU waits whose time limit counts the time the process ran, not the wall clock: a process
// stopped for 22 s (SIGSTOP, Ctrl+Z, a debugger's pause) found its one bounded wait timed out on
// resuming and took the GPU for lost, though every frame had completed.
#include <algorithm>
#include <cstdint>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

inline constexpr uint64_t kWaitSliceNs = 250000000ull;

// Calls wait_slice(slice_ns) until it answers something else than VK_TIMEOUT, or until the slices
// that timed out add up to limit_ns. Each counts the time it asked for, however long it took: a
// slice stretched by a pause of the whole process waited for no GPU work meanwhile. A GPU that
// stays busy while the process runs still reaches the limit.
template <class Slice> VkResult wait_in_run_time(uint64_t limit_ns, Slice&& wait_slice) {
    uint64_t ran = 0;
    for (;;) {
        const uint64_t slice = std::max<uint64_t>(std::min(kWaitSliceNs, limit_ns - ran), 1);
        const VkResult r = wait_slice(slice);
        if (r != VK_TIMEOUT) return r;
        ran += slice;
        if (ran >= limit_ns) return VK_TIMEOUT;
    }
}

} // namespace zelk::gfx
