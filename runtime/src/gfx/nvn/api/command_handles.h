#pragma once
// Command handles: the process-wide registry from the u64 handles EndRecording returns to the
// recorded lists, with the address regions those lists stand for. A newly registered region
// displaces older handles whose regions it overlaps, as rewriting command memory would. The
// region a list stands for is given by its command buffer (record/command_buffer).
#include "gfx/nvn/api/cmd_list.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::nvn {

inline constexpr uint64_t kFirstHandle = 0x1000;
// Regions from here up stand for commands that never reached the game's memory.
inline constexpr uint64_t kSyntheticRegionBase = 0xFF00000000000000ull;

// Registers the finished list (the registry takes over the reference); gives its handle.
uint64_t register_handle(Ref<CmdList>&& list);
// A new reference to the list, or null (counted as a failed lookup).
Ref<CmdList> lookup_handle(uint64_t handle);
std::mutex& handle_registry_mutex();
// Caller holds the registry mutex.
void forget_command_handle(uint64_t handle);
// Takes the mutex: forgets the handle when it is registered and unbacked.
void forget_if_unbacked(uint64_t handle);
// Caller holds the registry mutex: handles whose non-empty region starts in [begin, end).
std::vector<uint64_t> handles_starting_in(uint64_t begin, uint64_t end);
// nvnDeviceFinalizeCommandHandle's count.
void count_handle_finalized();

bool region_unbacked(uint64_t start, uint64_t end);
uint64_t failed_handle_lookups();

// Gauge readings (under the registry mutex).
struct HandleCounts {
    int64_t handles, regions, unbacked, finalized;
};
HandleCounts handle_counts();

} // namespace zelk::nvn
