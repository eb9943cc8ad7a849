#pragma once
// Host-memory import of the game's memory pools: the GPU reads and writes guest memory in place
// through VkDeviceMemory imported with VK_EXT_external_memory_host. A pool is imported whole,
// or planned in overlapping chunks imported on first use; small pools share slab imports; pools
// in the guest heap go through a private view of the heap's memory file while their own pages
// are frozen. An import that fails runs on a host-visible copy buffer that is refreshed for
// each submission, copied back after it, and replaced by a later retry.
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

class MemoryPool;
struct PoolGpu;
struct MirrorRecord;

// One imported or copied range of a pool.
struct PoolChunk {
    std::shared_ptr<PoolChunk> slab; // the slab whose import this chunk uses
    gfx::Buffer copy_buffer;         // the fall-back copy
    std::vector<uint8_t> snapshot;   // the guest bytes last put into the copy
    uint64_t host_src = 0;           // guest address the copy mirrors; 0 once the pool is gone
    uint64_t buffer_offset = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    void* view = nullptr; // private view mapped for this import
    uint64_t view_bytes = 0;
    uint64_t offset = 0; // in the span
    uint64_t length = 0;
    uint8_t copy_fresh = 0;
    uint8_t fallback_tried = 0;
    uint8_t import_tried = 0;
    uint8_t import_failed = 0;
    PoolGpu* owner = nullptr;
    uint32_t retry_at = 0;
    uint32_t retry_interval = 0;
};

// The import plan of one pool.
struct PoolGpu {
    uint64_t base = 0;
    uint64_t span = 0;
    uint8_t failed = 0;
    uint8_t private_view = 0;
    uint32_t flags = 0;
    uint64_t chunk_size = 0;
    uint64_t chunk_len = 0;
    std::vector<PoolChunk> chunks;
    std::deque<PoolChunk> span_chunks; // a deque: references stay valid while it grows
    MirrorRecord* mirror = nullptr;
    uint8_t mirror_side = 0;
    nvn::MemoryPool* pool = nullptr; // the pool holding this plan; cleared when either goes
};

struct BufRef {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t reachable = 0;
    bool covers = false;
};

// The settings and device facts the plans use.
uint64_t import_alignment();
uint64_t pool_chunk_bytes(); // [nvn] pool_import_chunk_mb, read once; 0: whole pools
uint64_t chunk_overlap_bytes();
uint64_t pool_slab_size(); // [nvn] pool_slab_mb, read once
bool pool_slabs_enabled(); // [nvn] pool_slabs, read once

PoolGpu* plan_pool_import(nvn::MemoryPool* pool);
bool import_range(PoolGpu* plan, PoolChunk& chunk, uint64_t offset, uint64_t length, const char* what,
                  uint64_t index, uint64_t count, bool allow_slab);
void release_chunk(PoolChunk& chunk);
// A private view of [heap offset, + bytes) of the guest heap's memory file, or null.
void* map_heap_view(uint64_t heap_offset, uint64_t bytes);
void unmap_heap_view(void* view, uint64_t bytes);

// Resolves [address, + length) to a buffer to bind; always a usable VkBuffer.
BufRef buffer_at(uint64_t address, uint64_t length, nvn::MemoryPool** pool_out = nullptr,
                 PoolGpu** plan_out = nullptr, uint64_t* offset_out = nullptr);
// The already imported part of a pool holding [address, + length): nothing is imported, copied
// or refreshed; an empty result (no buffer) when the range is in no pool, the pool has no GPU
// side yet, or no imported chunk holds it.
BufRef imported_buffer_at(uint64_t address, uint64_t length);
// A chunk over a range that crosses a chunk boundary, imported on demand (null when none).
PoolChunk* span_import(PoolGpu* plan, uint64_t offset, uint64_t length);
// The shared 64 KiB dummy buffer bound where nothing else can be: zeros, with (0, 0, 0, 1) as
// floats at 65504 and as integers at 65520. Null after a failed creation (not retried).
VkBuffer dummy_buffer();

// The submission's side of the copy buffers.
bool copies_exist();
bool take_copy_filled();  // reads and clears (at each submission start)
void mark_copies_stale(); // clears copy_fresh on every copy
void retry_imports();
void copy_back_writes(bool filled);
size_t copy_chunk_count();

// Prefetch and teardown.
void queue_pool_import(nvn::MemoryPool* pool);
// The pool's plans go once the work submitted so far is done (destroy_pool_gpu's last step).
void drop_pool_plans(nvn::MemoryPool* pool);
void destroy_pool_gpu_now(PoolGpu* plan);
void stop_pool_imports();
size_t plan_count();
uint64_t pools_imported();
uint64_t dummy_binds();

// The raw fault-injection and headroom inputs, for tests.
void reset_fault_injection();

} // namespace zelk::nvn
