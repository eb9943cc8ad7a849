#pragma once
// Allocator figures as gauges, the video-memory percentage, and the memory report lines.
#include <cstddef>
#include <cstdint>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

class MemoryAllocator;
struct Device;

struct VideoMemoryFigures {
    uint64_t usage = 0;
    uint64_t budget = 0;
    uint64_t heap_size = 0;
    uint64_t driver_allocations = 0;
    uint64_t taken = 0;
    uint64_t handed_out = 0;
    uint8_t from_driver = 0;
};

struct HeapFigures {
    uint64_t block_bytes = 0;
    uint64_t allocation_bytes = 0;
    uint32_t block_count = 0;
    uint32_t allocation_count = 0;
};

struct AllocatorReport {
    uint8_t valid = 0;
    HeapFigures video;
    HeapFigures other;
    HeapFigures small_pools;
    uint32_t video_free_ranges = 0;
    uint64_t video_largest_free = 0;
    uint64_t driver_allocations = 0;
    uint64_t rt_made = 0, rt_prefer_dedicated = 0, rt_dedicated = 0;
    uint64_t other_made = 0, other_prefer_dedicated = 0, other_dedicated = 0;
};

struct ContentGroup {
    uint32_t blocks = 0;
    uint64_t block_bytes = 0;
    uint64_t in_use[4] = {};
};

struct ContentReport {
    uint8_t valid = 0;
    uint32_t memory_type = 0; // the one memory type counted
    uint64_t allocations = 0;
    uint32_t blocks = 0;
    uint64_t block_bytes = 0;
    uint64_t in_use[4] = {};
    ContentGroup textures_only, with_others, under_half, under_half_textures_only;
    uint64_t kind_pool_uses = 0, kind_pool_fallbacks = 0;
};

void register_vma_gauges(MemoryAllocator* allocator, VkPhysicalDeviceType device_type);
void unregister_vma_gauges();
int32_t video_heap_index(MemoryAllocator* allocator);
int32_t shared_heap_index(const VkPhysicalDeviceMemoryProperties* props, VkPhysicalDeviceType device_type);
int32_t vram_used_percent();
void video_memory_figures(VideoMemoryFigures& out);
int64_t shared_heap_usage();
void gather_allocator_report(Device& device, AllocatorReport& out);
size_t format_allocator_report(const AllocatorReport& report, char* out, size_t cap);
// The live allocations in the allocator's device-local memory type, grouped by block (a block's
// size is its highest end offset) with their bytes per content kind.
void collect_allocator_blocks(Device& device, ContentReport& out);
size_t format_content_report(const ContentReport& report, char* out, size_t cap);
void add_block(ContentGroup& group, uint64_t block_size, const uint64_t bytes_per_kind[4]);
// System memory figures are read by the caller (platform layer); negative values mean none.
void log_system_memory(double ram_free_gb, double ram_total_gb, double commit_free_gb,
                       double commit_total_gb);

using VideoMemoryProvider = void (*)(VideoMemoryFigures&);
VideoMemoryProvider video_memory_provider();
// The video-memory figures source slot: the allocator's registration sets it, its tear-down
// clears it (null); the memory report reads it before each use (null: no video figures).
void set_vram_figures_source(VideoMemoryProvider source);
VideoMemoryProvider vram_figures_source();
using SharedHeapProvider = int64_t (*)();
SharedHeapProvider shared_heap_provider();

} // namespace zelk::gfx
