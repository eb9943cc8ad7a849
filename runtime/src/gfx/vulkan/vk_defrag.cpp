/*
 * Compacts the device's memory pools one at a time, in passes the caller drives. defrag_begin_pass
 * hands out a list of moves, the caller copies the contents, and defrag_end_pass applies them and
 * frees the images whose release was held back meanwhile. An open context and a cursor into the
 * pool list carry progress from one call to the next, under the defrag lock. defrag_stop abandons
 * the work at any point.
 */
#include "gfx/vulkan/vk_defrag.h"

#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_memory.h"

#include <iterator>
#include <mutex>

namespace zelk::gfx {
namespace {

// Slots of ex->defrag_counts; the reset loop in defrag_take_stats has to cover them all.
enum Count { kMoved = 0, kBytesMoved, kNotMoved, kPasses, kBlocksFreed, kBytesFreed };

std::vector<MemoryPool*> movable_pools(DeviceExtras& ex) {
    std::vector<MemoryPool*> pools;
    std::lock_guard lock(ex.kind_pool_mutex);
    for (const auto& [key, pool] : ex.kind_pool_map)
        if (key.first == 0 && pool) pools.push_back(pool);
    return pools;
}

// Ends the defragmentation in progress (under the defrag lock), counting what it freed.
void end_current(Device& d, DeviceExtras& ex) {
    if (!ex.defrag_context) return;
    DefragmentationStats st;
    d.allocator->end_defragmentation(ex.defrag_context, &st);
    ex.defrag_context = nullptr;
    ex.defrag_counts[kBlocksFreed] += st.blocks_freed;
    ex.defrag_counts[kBytesFreed] += st.bytes_freed;
    // Moves on to the next pool; defrag_stop overrides this with 0 to start over.
    ++ex.defrag_cursor;
}

// The images whose free waited for the pass, freed once the lock is released.
std::vector<Image> take_deferred(DeviceExtras& ex) {
    std::vector<Image> out;
    out.swap(ex.defrag_deferred);
    ex.defrag_moving.clear();
    return out;
}

} // namespace

// Stays true between passes too, since the context is kept until its pool is finished.
bool defrag_active(Device& d) {
    if (!d.extras) return false;
    std::lock_guard lock(d.extras->defrag_mutex);
    return d.extras->defrag_context != nullptr;
}

// True means out holds moves, all from one pool, to be closed with defrag_end_pass. False means
// nothing to move; once the cursor has run past the last pool it returns to 0, so the next call
// starts a fresh sweep.
bool defrag_begin_pass(Device& d, uint64_t max_bytes, uint32_t max_moves,
                       std::vector<DeviceDefragMove>& out) {
    out.clear();
    DeviceExtras* ex = d.extras;
    if (!ex || !ex->defrag || !d.allocator) return false;
    const std::vector<MemoryPool*> pools = movable_pools(*ex);
    std::lock_guard lock(ex->defrag_mutex);
    for (;;) {
        if (!ex->defrag_context) {
            // The list is rebuilt on each call and may have shrunk, hence >= and not ==.
            if (ex->defrag_cursor >= pools.size()) {
                ex->defrag_cursor = 0;
                return false;
            }
            if (d.allocator->begin_defragmentation(pools[ex->defrag_cursor], max_bytes, max_moves,
                                                   &ex->defrag_context) != VK_SUCCESS) {
                ex->defrag_context = nullptr;
                ++ex->defrag_cursor;
                continue;
            }
        }
        std::vector<DefragmentationMove> moves;
        // Any other result, an error included, closes this pool and tries the next. Each turn of
        // the loop returns or advances the cursor, so it ends.
        if (d.allocator->begin_defragmentation_pass(ex->defrag_context, moves) == VK_INCOMPLETE &&
            !moves.empty()) {
            for (const DefragmentationMove& m : moves) {
                AllocationInfo info;
                d.allocator->get_allocation_info(m.source, &info);
                out.push_back(
                    {m.source, m.destination, MemoryAllocator::allocation_user_data(m.source), info.size, 0});
                ex->defrag_moving.insert(m.source);
            }
            ++ex->defrag_counts[kPasses];
            return true;
        }
        end_current(d, *ex);
    }
}

void defrag_end_pass(Device& d, std::vector<DeviceDefragMove>& moves) {
    DeviceExtras* ex = d.extras;
    if (!ex || !d.allocator) return;
    // Declared outside the locked scope so the images outlive it and are freed without the lock.
    std::vector<Image> deferred;
    {
        std::lock_guard lock(ex->defrag_mutex);
        std::vector<DefragmentationMove> am;
        for (const DeviceDefragMove& m : moves) {
            am.push_back({m.source, m.destination, m.ignore != 0});
            if (m.ignore) {
                ++ex->defrag_counts[kNotMoved];
            } else {
                ++ex->defrag_counts[kMoved];
                ex->defrag_counts[kBytesMoved] += m.size;
            }
        }
        // VK_SUCCESS means the pool is finished; otherwise the context stays open and the next
        // pass continues in the same pool.
        const bool done =
            ex->defrag_context && d.allocator->end_defragmentation_pass(ex->defrag_context, am) == VK_SUCCESS;
        if (done) end_current(d, *ex);
        deferred = take_deferred(*ex);
    }
    for (Image& img : deferred)
        free_image(d, img);
}

void defrag_stop(Device& d) {
    DeviceExtras* ex = d.extras;
    if (!ex || !d.allocator) return;
    std::vector<Image> deferred;
    {
        std::lock_guard lock(ex->defrag_mutex);
        end_current(d, *ex);
        ex->defrag_cursor = 0;
        deferred = take_deferred(*ex);
    }
    for (Image& img : deferred)
        free_image(d, img);
}

uint64_t defrag_reclaimable(Device& d, uint64_t* total) {
    *total = 0;
    DeviceExtras* ex = d.extras;
    // A zero block size would divide by zero below.
    if (!ex || !d.allocator || !ex->block_bytes) return 0;
    uint64_t reclaimable = 0;
    for (MemoryPool* pool : movable_pools(*ex)) {
        Statistics st;
        d.allocator->get_pool_statistics(pool, &st);
        *total += st.block_bytes;
        const uint64_t block = ex->block_bytes;
        // Rounded up, plus one spare block. With 64 MiB blocks, 130 MiB of allocations need 3 + 1
        // = 4; a pool holding 6 blocks counts 128 MiB as reclaimable.
        const uint64_t needed = (st.allocation_bytes + block - 1) / block + 1;
        // The test also keeps the unsigned subtraction from wrapping.
        if (st.block_count > needed) reclaimable += (st.block_count - needed) * block;
    }
    return reclaimable;
}

// Reads and zeroes the counters under one lock, so each call reports only what happened since the
// previous one.
DeviceDefragCounts defrag_take_stats(Device& d) {
    DeviceDefragCounts c;
    DeviceExtras* ex = d.extras;
    if (!ex) return c;
    std::lock_guard lock(ex->defrag_mutex);
    uint64_t* v = ex->defrag_counts;
    c = {v[kMoved], v[kBytesMoved], v[kNotMoved], v[kPasses], v[kBlocksFreed], v[kBytesFreed]};
    for (int i = 0; i < 6; ++i)
        v[i] = 0;
    return c;
}

} // namespace zelk::gfx
