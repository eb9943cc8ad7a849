#pragma once
// Pool ranges whose newest contents live on the GPU: compute output held in a GPU buffer (the
// CPU must have it copied back before it reads those pages) and the notes that the GPU wrote
// pool pages behind the mirror's back. `overlaps_gpu_pools` is the fast test any thread runs
// before it reads pool memory.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::nvn {

struct BufRef;
struct MirrorRecord;

struct GpuRange {
    uint64_t address = 0;
    uint64_t size = 0;
    nvn::MirrorRecord* owner = nullptr;
    uint64_t first_page = 0;
    uint64_t last_page = 0;
    VkBuffer src_buffer = VK_NULL_HANDLE;
    uint64_t src_offset = 0;
    VkBuffer dst_buffer = VK_NULL_HANDLE;
    uint64_t dst_offset = 0;
    uint8_t active = 0;
    uint8_t retained = 0;
    uint64_t write_serial = 0;
    uint64_t copyback_serial = 0;
};

struct RecentRange {
    uint64_t generation = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};
inline constexpr size_t kRecentRanges = 256;

// The list itself, for the replay's copy-back (hold `compute_out_mutex` while reading it).
std::mutex& compute_out_mutex();
std::vector<GpuRange>& gpu_ranges();
uint64_t gpu_ranges_generation();
size_t gpu_ranges_count(); // entries, without the lock
// The recent-range ring and its write counter (the newest is at (counter - 1) % 256).
const RecentRange* recent_ranges(uint64_t* counter);

// Records that [address, + size) lives in (src, src_offset) and belongs at the pool reference.
// True when the entry existed and was re-armed.
// serial: the submission that wrote it (0: not known).
bool register_compute_out(uint64_t address, uint64_t size, VkBuffer src, uint64_t src_offset,
                          const nvn::BufRef& pool, uint64_t serial = 0);
// Removes the entries at these indexes; the caller holds compute_out_mutex.
void drop_pool_ranges(std::vector<size_t> indexes);
void drop_all_pool_ranges();
// Whether [address, + size) may overlap held output the CPU must not read stale.
bool overlaps_gpu_pools(uint64_t address, uint64_t size);
bool holds_compute_out(VkBuffer buffer);
bool is_compute_out_target(VkBuffer buffer);
// Sets or clears bits first..last of a bitmap whose words other threads change atomically.
void set_page_bits(uint64_t* words, uint64_t first, uint64_t last, bool set);

// The GPU wrote [address, + size) (kinds: 0 storage, 1 stream-out, 2 image copy, 3 update,
// 4 fill, 5 copy). True when a page of it was valid in its mirror.
bool mark_gpu_written(uint64_t address, uint64_t size, uint32_t kind);
struct GpuWriteStats {
    uint64_t calls[6] = {};
    uint64_t pages[6] = {};
};
const GpuWriteStats& gpu_write_stats();

} // namespace zelk::nvn
