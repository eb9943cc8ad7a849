#pragma once
// The pool mirror's process-wide state, shared by its bind side and its submission start.
// Render thread only, except where a field says otherwise.
#include "gfx/nvn/memory/pool_mirror.h"

#include <memory>
#include <vector>

namespace zelk::nvn {

struct MirrorSettings {
    MirrorSettings();
    bool pool_mirror = true;
    bool for_fast = true;
    bool hot_copy = true;
    bool read_lean = true;
    bool lean = true;
    bool hot_used = true;
    int64_t arm_ms = 3;
    int32_t pressure = 85;
};

struct MirrorGlobals {
    std::unique_ptr<MirrorSettings> settings;
    bool allowed = true;
    bool enabled_now = false;
    bool in_submit = false;
    bool barrier_requested = false;
    uint32_t clock_ms = 1;
    uint32_t slot = 0, slot_present = 0;
    uint64_t credit = 0;
    uint32_t last_evict_ms = 0, last_trim_ms = 0, last_idle_ms = 0;
    uint32_t last_census_present = 0;
    uint64_t arm_ns = 0;
    bool budget_logged = false, chunk_fail_logged = false, pressure_logged = false;
    bool cap_read = false;
    uint64_t cap = 0;
    int64_t evict_ms = -1, trim_ms = -1;
    int32_t (*percent_source)() = nullptr;
    std::vector<PoolMirror*> mirrors; // creation order
    std::vector<PoolMirror*> watched; // under compute_out_mutex
    std::vector<VkBufferCopy> copy_regions;
    std::vector<uint32_t> scratch_candidates, scratch_pages; // reused between calls
    bool fill_barrier_scratch = false;
    std::atomic<uint64_t> chunks_made{0};
    MirrorCounters counters;
};

MirrorGlobals& mirror_globals();
const MirrorSettings& mirror_settings();
int32_t mirror_vram_percent();
// Tests: the percent the pressure rules read (null: the allocator's own figure).
void set_mirror_vram_percent_source(int32_t (*fn)());

bool page_armed(const mem::ww::WatchRegion* region, uint64_t page);
bool compute_result_at(const PoolMirror* mirror, uint64_t page);
bool page_hot(const PoolMirror* mirror, uint64_t page);
bool serve_test(const PoolMirror* mirror, uint64_t first, uint64_t last);
void mark_copied(PoolMirror* mirror, uint64_t first, uint64_t count);
// Records the regions (source offsets are pool offsets until then) into the chunk's buffer,
// after one full barrier the first time the flag is false.
void record_mirror_copies(VkCommandBuffer cmd, PoolMirror* mirror, std::vector<VkBufferCopy>& regions,
                          bool* barrier);

inline bool bit_at(const std::vector<uint64_t>& map, uint64_t p) {
    return map[p >> 6] >> (p & 63) & 1;
}
inline void set_bit(std::vector<uint64_t>& map, uint64_t p) {
    map[p >> 6] |= 1ull << (p & 63);
}
inline void clear_bit(std::vector<uint64_t>& map, uint64_t p) {
    map[p >> 6] &= ~(1ull << (p & 63));
}

} // namespace zelk::nvn
