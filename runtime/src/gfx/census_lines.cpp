// The census lines of the graphics layer: the pool registry, the import plans, the allocator.
#include "gfx/census_lines.h"

#include <algorithm>
#include <atomic>

#include "diag/load_census.h"
#include "diag/text_append.h"
#include "gfx/nvn/nvn_pools.h"
#include "gfx/nvn/pool_registry.h"
#include "gfx/pool_copies.h"
#include "gfx/pool_import_state.h"
#include "gfx/vk_stats.h"

namespace zelk::gfx {
namespace {

constexpr uint32_t kCpuNoAccess = 0x1, kCpuUncached = 0x2;
constexpr double kMiB = 1024.0 * 1024.0;

// Indexes both the labels and the counters, so a new item needs its label at the same position and
// must come before kPoolItems.
enum PoolItem : size_t { kAll, kVirtual, kShader, kGpuOnly, kCpuUncachedItem, kCpuCached, kOverlapping, kPoolItems };
constexpr const char* kPoolLabels[kPoolItems] = {"all", "virtual", "shader code", "gpu only", "cpu uncached", "cpu cached", "overlapping"};

struct PoolWalk {
    diag::CensusItem items[kPoolItems];
    uint64_t highest_end = 0; // of the non-virtual pools so far
};

// The first match wins: shader code comes before the access flags, and a pool with both flag bits
// set (0x3) counts as gpu only.
diag::CensusRangeKind storage_kind(const nvn::be::MemoryPool& p) {
    using K = diag::CensusRangeKind;
    return p.shader_code ? K::shader_code : (p.flags & kCpuNoAccess) ? K::gpu_only : (p.flags & kCpuUncached) ? K::cpu_uncached : K::cpu_cached;
}

void add(diag::CensusItem& item, uint64_t bytes) {
    ++item.count;
    item.bytes += static_cast<int64_t>(bytes);
}

// Each pool is counted under "all" and then as virtual or as one storage kind, so those add up to
// "all". "overlapping" comes on top and counts bytes already included elsewhere.
void count_pool(const nvn::be::MemoryPool& p, void* user) {
    auto& w = *static_cast<PoolWalk*>(user);
    add(w.items[kAll], p.size);
    if (p.is_virtual) {
        add(w.items[kVirtual], p.size);
        return;
    }
    // The figure holds for pools visited by rising gpu_address. After a pool from 0x1000 to
    // 0x4000, one at 0x3800 of size 0x1000 adds min(0x1000, 0x800) = 0x800 and moves the end to
    // 0x4800. One lying wholly inside adds its full size and leaves the end alone.
    if (p.gpu_address < w.highest_end) add(w.items[kOverlapping], std::min(p.size, w.highest_end - p.gpu_address));
    w.highest_end = std::max(w.highest_end, p.gpu_address + p.size);
    // Ordered by the values of CensusRangeKind, not by PoolItem; a change to that enum has to be
    // matched here.
    constexpr PoolItem kItemOfKind[] = {kGpuOnly, kCpuCached, kCpuUncachedItem, kShader};
    add(w.items[kItemOfKind[size_t(storage_kind(p))]], p.size);
}

} // namespace

std::string census_game_pools() {
    PoolWalk walk;
    for (size_t i = 0; i < kPoolItems; ++i) walk.items[i].label = kPoolLabels[i];
    nvn::be::pool_registry_each(count_pool, &walk);
    return "game pools: " + diag::census_items("game pools", std::vector<diag::CensusItem>(walk.items, walk.items + kPoolItems));
}

std::string census_pool_imports() {
    ImportState& s = import_state();
    uint64_t pools = 0, host = 0, in_slabs = 0, copies = 0, missing = 0, mirrors = 0, mirror_bytes = 0;
    {
        // Held for the whole walk, since the plans are read through plain pointers.
        std::lock_guard<std::mutex> hold(s.plan_mutex);
        for (const PoolGpu* plan : s.plans) {
            uint64_t covered = 0;
            bool imported = false;
            // Puts a chunk in the first group that fits, so one with both a slab and memory counts
            // as slab only. A chunk with no backing adds to no sum and shows up as not imported.
            auto chunk = [&](const PoolChunk& c) {
                if (c.slab) in_slabs += c.length;
                else if (c.memory) host += c.length;
                else if (c.copy_buffer.buffer) copies += c.length;
                else return;
                // A copy buffer covers its bytes but does not make the pool an imported one.
                imported = imported || c.slab || c.memory;
                covered += c.length;
            };
            for (const PoolChunk& c : plan->chunks) chunk(c);
            for (const PoolChunk& c : plan->span_chunks) chunk(c);
            pools += imported;
            // Unsigned, so the comparison prevents a wrap: a span of 64 with 60 covered misses 4,
            // and with 70 covered it misses 0.
            missing += plan->span > covered ? plan->span - covered : 0; // chunks overlap: at least 0
            if (plan->mirror) {
                ++mirrors;
                for (const MirrorChunk& m : plan->mirror->chunks) mirror_bytes += m.buffer.size;
            }
        }
    }
    size_t slabs = 0;
    {
        std::lock_guard<std::mutex> hold(s.slab_mutex);
        // An entry can outlast its slab, so only those with a living owner are counted.
        for (const auto& [address, entry] : s.slabs) slabs += !entry.weak.expired();
    }
    // Pinned RAM is this size times the living slabs, so it can exceed the bytes that chunks use
    // in them.
    const uint64_t slab = pool_slab_size();
    std::string text = "pool imports: ";
    diag::append_piece(text, 512,
                       "%llu pools; host imports %.0f MiB, in shared %llu MiB slabs %.0f MiB (%zu slabs, %.0f MiB of RAM pinned); "
                       "copy buffers %.0f MiB; not imported %.0f MiB; mirrors %llu, %.0f MiB of video memory",
                       static_cast<unsigned long long>(pools), double(host) / kMiB, static_cast<unsigned long long>(slab >> 20),
                       double(in_slabs) / kMiB, slabs, double(slab) * double(slabs) / kMiB, double(copies) / kMiB,
                       double(missing) / kMiB, static_cast<unsigned long long>(mirrors), double(mirror_bytes) / kMiB);
    return text;
}

std::vector<diag::CensusRange> census_pool_ranges() {
    std::vector<diag::CensusRange> out;
    nvn::be::pool_registry_each(
        [](const nvn::be::MemoryPool& p, void* user) {
            // Virtual pools and pools without storage have no host range to report.
            if (p.is_virtual || !p.storage) return;
            static_cast<std::vector<diag::CensusRange>*>(user)->push_back({p.storage, p.size, storage_kind(p)});
        },
        &out);
    return out;
}

namespace {
std::atomic<Device*> g_census_device{nullptr};
} // namespace

// Gives an empty line until a device is registered, and also when the gathered report is not
// valid.
std::string census_allocator() {
    Device* d = g_census_device.load(std::memory_order_acquire);
    if (!d) return {};
    AllocatorReport report;
    gather_allocator_report(*d, report);
    if (!report.valid) return {};
    char text[1024];
    const size_t n = format_allocator_report(report, text, sizeof text);
    // Bounded to the 1023 characters the buffer can hold, in case the returned length is larger.
    return std::string(text, std::min(n, sizeof text - 1));
}

void register_census_lines(Device* device) {
    // Stored before the lines are registered, so a census that runs at once already finds the
    // device. The plain pointer is kept, so the device must outlive its use here; registering null
    // empties the allocator line.
    g_census_device.store(device, std::memory_order_release);
    diag::set_census_line(diag::CensusLine::allocator, census_allocator);
    diag::set_census_ranges(census_pool_ranges);
    diag::set_census_line(diag::CensusLine::game_pools, census_game_pools);
    diag::set_census_line(diag::CensusLine::pool_imports, census_pool_imports);
}

} // namespace zelk::gfx
