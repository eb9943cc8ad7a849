#pragma once
// The pool mirror: device-local copies, in 64 MiB chunks made on demand, of the pool pages that
// draws read. A range is bound from the copy only while every page is known to equal guest
// memory: copying a page arms it in the write watch (the first CPU write clears its valid bit),
// GPU writes through the pool path clear it too (mark_gpu_written). Binds that find stale pages
// are served from the pool and leave the pages wanted; the submission start copies them.
// Everything here runs on the render thread, except the watch bitmaps and compute_result,
// which the write-fault handler changes on guest threads.
#include "gfx/nvn/memory/pool_copies.h"
#include "gfx/nvn/memory/pool_import.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace zelk::mem::ww {
struct WatchRegion;
}

namespace zelk::nvn {

class MemoryPool;
struct Frame;

inline constexpr uint64_t kMirrorChunkBytes = 0x4000000; // 64 MiB

struct PoolMirror : nvn::MirrorRecord {
    nvn::PoolGpu* pool = nullptr;
    mem::ww::WatchRegion* watch = nullptr; // its prot bits are the watch's armed bits
    std::vector<uint64_t> wanted, gpu_written, queued, bound_from_copy;
    std::vector<uint32_t> queued_list, hot_list;
    std::vector<uint8_t> hot_request, rewrite_count, hot_level;
    std::vector<uint32_t> copy_present, hot_until;
    bool has_wanted = false;
    uint32_t hot_until_max = 0; // no page is hot from this present on
    uint32_t hot_compacted = 0; // present of the last hot-list compaction
    uint32_t pool_flags = 0;
    uint64_t cpu_writes_after_copy = 0;
    uint64_t copied_pages = 0;
    uint64_t pool_bytes = 0;
    // compute_result is MirrorRecord::compute_out (kept by the GPU range list).
    std::vector<uint64_t> compute_guard;
    std::atomic<uint32_t> busy{0};

    void chunk_given_back(uint64_t first, uint64_t end) override;
    void release() override;
};

enum MirrorBindKind : uint32_t { kBindVertex = 0, kBindIndex = 1, kBindUniform = 2, kBindStorage = 3 };

struct MirrorRef {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    bool current = false;
    uint64_t reachable = 0;
};

// The process-wide counters the census prints and the gauges read.
struct MirrorCounters {
    int64_t binds_mirror[4] = {}, binds_pool[4] = {}, binds_not_eligible[4] = {};
    int64_t not_eligible[9] = {}; // 4 outside a pool, 5 over 64 MiB, 6 no copy, 7 two chunks, 8 no chunk
    int64_t host_reason[4 * 7] = {};
    int64_t wanted_reason[6] = {}; // 0 copied, 1 valid, 2 hot, 3 banned, 4 compute result, 5 deferred
    int64_t hot_pages_copied = 0, hot_submissions = 0, hot_over_budget = 0, hot_copy_binds = 0;
    int64_t submissions = 0;
    int64_t storage_binds[2][3] = {}, storage_bytes[2][3] = {};
    std::atomic<int64_t> dev_binds{0}, host_binds{0};
    std::atomic<uint64_t> arms_put_off{0}, hot_pages{0};
};
MirrorCounters& mirror_counters();

// Binds.
nvn::BufRef mirror_buffer_at(uint64_t address, uint64_t size, MirrorBindKind kind);
MirrorRef mirror_chunk_at(uint64_t address, uint64_t size);
// Whether a GPU reader of the range reads it from a current mirror copy, so that held compute
// output needs no copy-back for it: lazy compute output, the mirror on for this submission,
// one 64 MiB block, every page current and none holding compute output.
bool mirror_serves_range(uint64_t address, uint64_t size);
PoolMirror* ensure_mirror(nvn::PoolGpu* plan, MemoryPool* pool);
PoolMirror* mirror_of(nvn::PoolGpu* plan);
bool page_valid(const mem::ww::WatchRegion* region, uint64_t page);
// Clears the valid bits of [first, + count) (clamped to the region; null region: nothing).
void clear_valid_pages(mem::ww::WatchRegion* region, uint64_t first, uint64_t count);
bool page_banned(const mem::ww::WatchRegion* region, uint64_t page);
// [nvn] pool_mirror_mb or the device's rule, read once (logs the cap line).
uint64_t pool_mirror_cap();
bool mirror_enabled_now();

// Chunks, sources, fills.
VkBuffer mirror_chunk(PoolMirror* mirror, uint64_t page);
VkBuffer mirror_source(PoolMirror* mirror, uint64_t page, uint64_t* base);
bool mirror_fill(VkCommandBuffer cmd, uint64_t address, uint64_t size, uint64_t* bytes, uint32_t* reason,
                 bool* barrier_recorded);
void collect_set_bits(mem::ww::WatchRegion* region, std::vector<uint32_t>& pages);
bool collect_written_pages(mem::ww::WatchRegion* region, std::vector<uint32_t>& pages);
uint32_t trim_idle_ms();
uint32_t evict_idle_ms();

// The submission start: brings the mirrors up to date inside the frame's command buffer,
// before anything else is recorded. Called once per submission.
void mirror_begin_submit(Frame& frame, bool mirror_allowed);
// The GPU-performance state the next submission starts with (the replay's; on by default).
void set_mirror_allowed(bool allowed);
bool mirror_allowed();

// Arming, shared by the fill, the wanted copy and finished compute results: whether the
// submission's [nvn] mirror_arm_ms is used up (counts an arm put off), arming with the time
// counted, and re-arming the whole pages of a finished compute result as copied now.
bool arm_budget_left();
bool arm_pages_timed(mem::ww::WatchRegion* region, uint64_t first, uint64_t count);
void arm_result_pages(uint64_t address, uint64_t size);

// Probes for compute shadows and the storage-bind statistics.
bool range_is_cpu_hot(uint64_t address, uint64_t size);
void count_storage_bind(uint64_t address, uint64_t size, bool is_vertex_stage);
bool any_compute_result(const PoolMirror* mirror, uint64_t first_page, uint64_t end_page);
// Guards the pages of held compute output in its mirror's watch region, so that the first CPU
// access fetches the output back (through the write-fault callback). False when none could be.
bool guard_held_pages(uint64_t address, uint64_t size);

// A GPU write made a page of a current copy stale: the replay records its barrier before the
// next draw (it takes the request).
void request_draw_barrier();
bool take_draw_barrier_request();

size_t mirror_count();
// Ends every mirror (back-end tear-down, GPU idle).
void release_all_mirrors();
// Tests: forget the once-read settings and per-process one-shot flags.
void reset_mirror_settings_for_test();

} // namespace zelk::nvn
