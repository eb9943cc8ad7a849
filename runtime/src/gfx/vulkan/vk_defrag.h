#pragma once
// The device's defragmentation of its movable-texture pools, one pool at a time, in passes:
// a pass names the moves (source, destination place, the source's owner); the caller copies
// and marks the moves it did not make; ending the pass hands the places over and frees the
// images whose free was held back while they were moving.
#include <cstdint>
#include <vector>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

struct Allocation;
struct Device;

struct DeviceDefragMove {
    Allocation* source = nullptr;
    Allocation* destination = nullptr;
    void* owner = nullptr; // the source allocation's user data
    uint64_t size = 0;
    uint8_t ignore = 0;
};

// Moved, bytes moved, not moved, passes, blocks freed, bytes freed.
struct DeviceDefragCounts {
    uint64_t moved = 0, bytes_moved = 0, not_moved = 0, passes = 0, blocks_freed = 0, bytes_freed = 0;
};

bool defrag_active(Device& device);
// False when no pool has moves to offer (the cursor then starts again at the first pool).
bool defrag_begin_pass(Device& device, uint64_t max_bytes, uint32_t max_moves,
                       std::vector<DeviceDefragMove>& out);
void defrag_end_pass(Device& device, std::vector<DeviceDefragMove>& moves);
// Ends a defragmentation in progress; the cursor goes back to the first pool.
void defrag_stop(Device& device);
// Over the movable-texture pools: what they could give back, and their block bytes in *total.
uint64_t defrag_reclaimable(Device& device, uint64_t* total);
DeviceDefragCounts defrag_take_stats(Device& device);

} // namespace zelk::gfx
