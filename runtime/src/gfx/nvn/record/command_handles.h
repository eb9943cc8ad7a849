#pragma once
// Command handles: the process-wide registry from the u64 handles EndRecording returns to the
// recorded lists, with the address regions those lists stand for. A newly registered region
// displaces older handles whose regions it overlaps, as rewriting command memory would.
#include "gfx/nvn/record/cmd_list.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::nvn {

class CommandBuffer;

inline constexpr uint64_t kFirstHandle = 0x1000;
inline constexpr uint64_t kSyntheticRegionBase = 0xFF00000000000000ull;
inline constexpr uint64_t kSyntheticWindowShift = 36;
inline constexpr uint64_t kSyntheticWindows = 1ull << 20;
inline constexpr uint64_t kMinSyntheticWindow = 1ull << 20;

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

// The handle region EndRecording gives the list, under the buffer's lock (before registration).
void compute_handle_region(CommandBuffer& cb, CmdList& list);
// A command buffer's synthetic window number goes back to the pool when it is destroyed.
void release_synthetic_window(uint64_t number);

// Gauge readings (under the registry mutex).
struct HandleCounts {
    int64_t handles, regions, unbacked, finalized;
};
HandleCounts handle_counts();

} // namespace zelk::nvn
