// Allocator figures: the vma.* gauges, the video-memory percentage and providers, and the
// allocator and content report lines.
#include "gfx/vulkan/vk_stats.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_gauges.h"

namespace zelk::gfx {

namespace {
// Guards registered, video_heap and shared_heap, which change together. Readers hold it while they
// query the allocator, so unregister_vma_gauges can't clear the pointer in the middle of a query
// and returns only after such a reader is done.
std::mutex registration_mutex;
MemoryAllocator* registered = nullptr;
int32_t video_heap = -1;
int32_t shared_heap = -1;
// The providers are plain function pointers read without the lock; null means no allocator is
// registered and callers leave out the figures.
std::atomic<VideoMemoryProvider> video_provider{nullptr};
std::atomic<SharedHeapProvider> shared_provider{nullptr};
// percent_next_ms is the time from which vram_used_percent may compute again, and percent_last is
// what it answers until then, -1 before the first result.
std::atomic<int64_t> percent_next_ms{0};
std::atomic<int32_t> percent_last{-1};
// Whether the last check found video memory over the limit, so that the warning is logged on
// crossing it and not at each report.
std::atomic<bool> over_budget{false};

// One walk over the allocator's statistics, shared by the four gauges that need it, since
// calculate_statistics visits the whole allocator.
struct StatsCache {
    std::mutex mutex;
    int64_t refreshed_ns = 0;
    bool valid = false;
    TotalStatistics stats;
};

// The positions matter: register_vma_gauges picks the names by index, and unregister_vma_gauges
// walks the array, so a new gauge belongs in both the array and the registration.
constexpr const char* kVmaGauges[] = {"vma.device_usage_mb", "vma.device_budget_mb", "vma.alloc_count",
                                      "vma.alloc_mb",        "vma.block_count",      "vma.block_mb"};

// Recomputes when the figures are more than a second old. The lock is held during the computation,
// so gauges read at the same moment wait for one result instead of each starting a walk, and the
// total is returned by value.
DetailedStatistics cached_total(MemoryAllocator* a, StatsCache& cache) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    const int64_t now = static_cast<int64_t>(now_ns());
    if (!cache.valid || now - cache.refreshed_ns > 1000000000) {
        a->calculate_statistics(&cache.stats);
        cache.refreshed_ns = now;
        cache.valid = true;
    }
    return cache.stats.total;
}

double mib(uint64_t bytes) {
    return static_cast<double>(bytes) / (1 << 20);
}
// Subtraction that stops at zero. The figures compared are read at slightly different moments, so
// the smaller one can briefly be ahead: 3 minus 5 gives 0 here instead of wrapping to a huge
// number.
uint64_t minus(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}
// Live device memory as counted by the allocation hooks. The gauge is signed, and a negative
// reading is taken as zero before the conversion.
uint64_t driver_bytes() {
    int64_t v = vk_memory_bytes_gauge().load();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}
} // namespace

// Picks the largest device-local heap, the lower index on a tie. Without an allocator or without
// such a heap it returns 0, so the result can always be used as a heap index, unlike that of
// shared_heap_index.
int32_t video_heap_index(MemoryAllocator* a) {
    if (!a) return 0;
    const auto& mp = a->memory_properties();
    int32_t best = -1;
    for (uint32_t h = 0; h < mp.memoryHeapCount; ++h)
        if ((mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
            (best < 0 || mp.memoryHeaps[h].size > mp.memoryHeaps[best].size))
            best = static_cast<int32_t>(h);
    return best < 0 ? 0 : best;
}

// Picks the largest device-local heap too, but on anything other than a discrete GPU it passes
// over heaps that have a host-visible memory type. An integrated GPU whose only heap is both
// device-local and host-visible thus gives -1, and shared_heap_usage then reports 0.
int32_t shared_heap_index(const VkPhysicalDeviceMemoryProperties* mp, VkPhysicalDeviceType type) {
    if (!mp) return -1;
    const uint32_t heaps = std::min<uint32_t>(mp->memoryHeapCount, 16);
    const bool any_host_check = type != VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU && mp->memoryTypeCount > 0;
    int32_t best = -1;
    for (uint32_t h = 0; h < heaps; ++h) {
        if (!(mp->memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
        if (any_host_check) {
            bool host_visible = false;
            for (uint32_t t = 0; t < mp->memoryTypeCount; ++t)
                if (mp->memoryTypes[t].heapIndex == h &&
                    (mp->memoryTypes[t].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
                    host_visible = true;
            if (host_visible) continue;
        }
        if (best < 0 || mp->memoryHeaps[h].size > mp->memoryHeaps[best].size) best = static_cast<int32_t>(h);
    }
    return best;
}

// Leaves out untouched when no allocator is registered, so callers must be able to tell that case
// apart; log_system_memory does so by the heap size.
void video_memory_figures(VideoMemoryFigures& out) {
    std::lock_guard<std::mutex> lock(registration_mutex);
    if (!registered || video_heap < 0) return;
    std::vector<HeapBudget> budgets(VK_MAX_MEMORY_HEAPS);
    registered->get_heap_budgets(budgets.data());
    const HeapBudget& b = budgets[video_heap];
    out.usage = b.usage;
    out.budget = b.budget;
    out.heap_size = registered->memory_properties().memoryHeaps[video_heap].size;
    out.driver_allocations = driver_bytes();
    // taken is the memory of whole blocks, handed_out the part of it that allocations occupy; the
    // difference is free space inside the blocks.
    out.taken = b.stats.block_bytes;
    out.handed_out = b.stats.allocation_bytes;
    out.from_driver = registered->budget_from_driver() ? 1 : 0;
}

int64_t shared_heap_usage() {
    std::lock_guard<std::mutex> lock(registration_mutex);
    if (!registered || shared_heap < 0) return 0;
    std::vector<HeapBudget> budgets(VK_MAX_MEMORY_HEAPS);
    registered->get_heap_budgets(budgets.data());
    return static_cast<int64_t>(budgets[shared_heap].usage);
}

VideoMemoryProvider video_memory_provider() {
    return vram_figures_source();
}
// Replaces the source that video_memory_provider hands out; null switches the video memory figures
// off.
void set_vram_figures_source(VideoMemoryProvider source) {
    video_provider.exchange(source, std::memory_order_seq_cst);
}
VideoMemoryProvider vram_figures_source() {
    return video_provider.load(std::memory_order_seq_cst);
}
SharedHeapProvider shared_heap_provider() {
    return shared_provider.load();
}

// Sets the registered state first and publishes the providers after it, so whoever finds a
// provider also finds the allocator behind it. The gauges capture the raw allocator pointer, so
// unregister_vma_gauges has to run before the allocator is destroyed.
void register_vma_gauges(MemoryAllocator* a, VkPhysicalDeviceType type) {
    const int32_t vh = video_heap_index(a);
    const int32_t sh = a ? shared_heap_index(&a->memory_properties(), type) : -1;
    {
        std::lock_guard<std::mutex> lock(registration_mutex);
        registered = a;
        video_heap = vh;
        shared_heap = sh;
    }
    shared_provider.store(shared_heap_usage);
    set_vram_figures_source(video_memory_figures);
    // Owned by the gauge closures together; it goes away when the last of them is unregistered.
    auto cache = std::make_shared<StatsCache>();
    // Reads the budgets afresh on each gauge read, without the one-second cache, and converts
    // bytes to whole MiB.
    auto budget_of = [a, vh](bool usage) -> int64_t {
        std::vector<HeapBudget> budgets(VK_MAX_MEMORY_HEAPS);
        a->get_heap_budgets(budgets.data());
        return static_cast<int64_t>((usage ? budgets[vh].usage : budgets[vh].budget) >> 20);
    };
    register_gauge(kVmaGauges[0], [budget_of] { return budget_of(true); });
    register_gauge(kVmaGauges[1], [budget_of] { return budget_of(false); });
    register_gauge(kVmaGauges[2], [a, cache] {
        return static_cast<int64_t>(cached_total(a, *cache).stats.allocation_count);
    });
    register_gauge(kVmaGauges[3], [a, cache] {
        return static_cast<int64_t>(cached_total(a, *cache).stats.allocation_bytes >> 20);
    });
    register_gauge(kVmaGauges[4],
                   [a, cache] { return static_cast<int64_t>(cached_total(a, *cache).stats.block_count); });
    register_gauge(kVmaGauges[5], [a, cache] {
        return static_cast<int64_t>(cached_total(a, *cache).stats.block_bytes >> 20);
    });
}

// Withdraws the providers first so that new callers get none, then waits on the lock for readers
// already inside, and last removes the gauges that hold the allocator pointer.
void unregister_vma_gauges() {
    shared_provider.store(nullptr);
    set_vram_figures_source(nullptr);
    {
        std::lock_guard<std::mutex> lock(registration_mutex);
        registered = nullptr;
        video_heap = -1;
        shared_heap = -1;
    }
    for (const char* name : kVmaGauges)
        unregister_gauge(name);
}

// Usage of the video heap as a percentage of its budget, or -1 when no allocator is registered or
// the budget is zero. With 6 GiB used of 8 GiB it gives 75; above the budget it exceeds 100.
int32_t vram_used_percent() {
    int64_t now = static_cast<int64_t>(now_ns() / 1000000);
    int64_t next = percent_next_ms.load();
    if (now < next) return percent_last.load();
    // One caller per 250 ms wins the exchange and computes. The others return the previous figure
    // at once, so frequent polling does not pile up on the lock.
    if (!percent_next_ms.compare_exchange_strong(next, now + 250)) return percent_last.load();
    int32_t result = -1;
    {
        std::lock_guard<std::mutex> lock(registration_mutex);
        if (registered && video_heap >= 0) {
            std::vector<HeapBudget> budgets(VK_MAX_MEMORY_HEAPS);
            registered->get_heap_budgets(budgets.data());
            const HeapBudget& b = budgets[video_heap];
            result = b.budget ? static_cast<int32_t>(static_cast<uint64_t>(b.usage) * 100 / b.budget) : -1;
        }
    }
    percent_last.store(result);
    return result;
}

// Starts from an empty report and sets valid only at the very end. After an early return
// format_allocator_report sees valid unset and writes nothing.
void gather_allocator_report(Device& d, AllocatorReport& out) {
    out = AllocatorReport{};
    if (!d.allocator || !d.extras) return;
    DeviceExtras& ex = *d.extras;
    out.rt_made = ex.rt_made;
    out.rt_prefer_dedicated = ex.rt_prefer_dedicated;
    out.rt_dedicated = ex.rt_dedicated;
    out.other_made = ex.other_made;
    out.other_prefer_dedicated = ex.other_prefer_dedicated;
    out.other_dedicated = ex.other_dedicated;
    auto stats = std::make_unique<TotalStatistics>();
    d.allocator->calculate_statistics(stats.get());
    const int32_t vh = video_heap_index(d.allocator);
    const auto& mp = d.allocator->memory_properties();
    for (uint32_t h = 0; h < mp.memoryHeapCount; ++h) {
        const DetailedStatistics& s = stats->memory_heap[h];
        // The video heap gets its own figures, and the remaining heaps are summed into one. Free
        // ranges are kept for the video heap only.
        HeapFigures& f = static_cast<int32_t>(h) == vh ? out.video : out.other;
        f.block_bytes += s.stats.block_bytes;
        f.allocation_bytes += s.stats.allocation_bytes;
        f.block_count += s.stats.block_count;
        f.allocation_count += s.stats.allocation_count;
        if (static_cast<int32_t>(h) == vh) {
            out.video_free_ranges = s.free_range_count;
            if (s.free_range_count) out.video_largest_free = s.free_range_max;
        }
    }
    {
        // alloc_image adds and erases pools under the same lock, so the map can't change during
        // the walk. These figures are a part of the heap sums above, not an addition to them.
        std::lock_guard<std::mutex> lock(ex.small_pool_mutex);
        for (auto& [type, pool] : ex.small_pools) {
            Statistics s;
            d.allocator->get_pool_statistics(pool, &s);
            out.small_pools.block_bytes += s.block_bytes;
            out.small_pools.allocation_bytes += s.allocation_bytes;
            out.small_pools.block_count += s.block_count;
            out.small_pools.allocation_count += s.allocation_count;
        }
    }
    out.driver_allocations = driver_bytes();
    out.valid = 1;
}

// Returns the number of characters written without the terminator, or 0 for an invalid report or
// no buffer. The memory outside the allocator is what the driver handed out in total less the
// allocator's blocks on both heap groups, held at zero.
size_t format_allocator_report(const AllocatorReport& r, char* out, size_t cap) {
    if (!r.valid || !out || !cap) return 0;
    const uint64_t free_bytes = minus(r.video.block_bytes, r.video.allocation_bytes);
    // Adding half the divisor rounds to the nearest percent: 3 free of 8 gives (300 + 4) / 8 = 38.
    // The test avoids a division by zero when no block exists.
    const int pct = r.video.block_bytes
                        ? static_cast<int>((free_bytes * 100 + r.video.block_bytes / 2) / r.video.block_bytes)
                        : 0;
    int n = std::snprintf(
        out, cap,
        "allocator: video heap %u blocks / %.0f MiB taken, %u allocations / %.0f MiB handed out, %.0f MiB "
        "free inside the blocks "
        "(%d%%, %u ranges, largest %.0f MiB); of it small-texture pools %u blocks / %.0f MiB, %.0f MiB free; "
        "other heaps %.0f "
        "MiB taken, %.0f MiB free; outside the allocator %.0f MiB; images made: render targets %llu (driver "
        "prefers memory "
        "of their own %llu, given it %llu), others %llu (%llu, %llu)",
        r.video.block_count, mib(r.video.block_bytes), r.video.allocation_count,
        mib(r.video.allocation_bytes), mib(free_bytes), pct, r.video_free_ranges, mib(r.video_largest_free),
        r.small_pools.block_count, mib(r.small_pools.block_bytes),
        mib(minus(r.small_pools.block_bytes, r.small_pools.allocation_bytes)), mib(r.other.block_bytes),
        mib(minus(r.other.block_bytes, r.other.allocation_bytes)),
        mib(minus(minus(r.driver_allocations, r.video.block_bytes), r.other.block_bytes)),
        static_cast<unsigned long long>(r.rt_made), static_cast<unsigned long long>(r.rt_prefer_dedicated),
        static_cast<unsigned long long>(r.rt_dedicated), static_cast<unsigned long long>(r.other_made),
        static_cast<unsigned long long>(r.other_prefer_dedicated),
        static_cast<unsigned long long>(r.other_dedicated));
    // snprintf returns the length the full text would have had, so a cut text is reported as cap -
    // 1, which is what the buffer really holds.
    return n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), cap - 1);
}

namespace {

// The memory type the allocator gives a plain sampled image: its device-local memory.
bool device_local_memory_type(Device& d, uint32_t* type) {
    // No image is created; the description only serves to ask the allocator which memory type it
    // would choose.
    VkImageCreateInfo ici = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = VK_FORMAT_R8G8B8A8_UNORM;
    ici.extent = {64, 64, 1};
    ici.mipLevels = ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    AllocationCreateInfo aci;
    aci.usage = MEMORY_USAGE_AUTO_PREFER_DEVICE;
    return d.allocator->find_memory_type_for_image_info(ici, aci, type) == VK_SUCCESS;
}

} // namespace

// Rebuilds a picture of the memory blocks from the content map: it gathers the placements in the
// device-local memory type, groups them by block, and sorts each block into the report's groups.
// Blocks without a recorded allocation do not show up, since only allocations lead to them.
void collect_allocator_blocks(Device& d, ContentReport& out) {
    out = ContentReport{};
    uint32_t type = 0;
    if (!d.allocator || !d.extras || !device_local_memory_type(d, &type)) return;
    struct Placement {
        VkDeviceMemory block;
        uint64_t end, size;
        uint8_t kind;
    };
    std::vector<Placement> placements;
    {
        std::lock_guard<std::mutex> lock(
            d.extras->content_mutex); // entries leave before their allocation goes
        placements.reserve(d.extras->content.size());
        for (const auto& [allocation, kind] : d.extras->content) {
            AllocationInfo info;
            d.allocator->get_allocation_info(allocation, &info);
            // Other memory types are left out, and the kind is checked because it indexes the
            // four-entry byte arrays below.
            if (info.memory_type != type || kind > CONTENT_BUFFER) continue;
            // A dedicated allocation has its device memory to itself, so it forms a block of its
            // own that ends at its own size. Others are identified by the block they share and end
            // at offset plus size.
            const VkDeviceMemory block = info.dedicated ? info.device_memory : info.block_memory;
            placements.push_back(
                {block, info.dedicated ? info.size : info.offset + info.size, info.size, kind});
        }
    }
    // Sorting brings the allocations of one block next to each other, so the loop below can treat
    // each run of equal handles as one block.
    std::sort(placements.begin(), placements.end(),
              [](const Placement& a, const Placement& b) { return a.block < b.block; });
    out.allocations = placements.size();
    for (size_t i = 0; i < placements.size();) {
        uint64_t size = 0, bytes[4] = {};
        size_t j = i;
        for (; j < placements.size() && placements[j].block == placements[i].block; ++j) {
            size = std::max(size, placements[j].end); // the highest end offset stands for the block's size
            bytes[placements[j].kind] += placements[j].size;
        }
        i = j;
        const uint64_t use = bytes[0] + bytes[1] + bytes[2] + bytes[3];
        const bool textures_only = use == bytes[CONTENT_TEXTURE];
        ++out.blocks;
        out.block_bytes += size;
        for (int k = 0; k < 4; ++k)
            out.in_use[k] += bytes[k];
        add_block(textures_only ? out.textures_only : out.with_others, size, bytes);
        // Exactly half used does not count as under half. A block with 1 MiB and 2 MiB
        // allocations, the second ending at 10 MiB, has 3 MiB in use; 6 is less than 10, so it is
        // listed with 7 MiB free. Such a block also stays in its main group.
        if (use * 2 < size) {
            add_block(out.under_half, size, bytes);
            if (textures_only) add_block(out.under_half_textures_only, size, bytes);
        }
    }
    out.memory_type = type;
    out.kind_pool_uses = d.extras->kind_pool_uses.load();
    out.kind_pool_fallbacks = d.extras->kind_pool_fallbacks.load();
    out.valid = 1;
}

// Adds one block to a group; bytes is indexed by ContentKind, like the in_use array it is summed
// into.
void add_block(ContentGroup& g, uint64_t block_size, const uint64_t bytes[4]) {
    g.blocks++;
    g.block_bytes += block_size;
    for (int k = 0; k < 4; ++k)
        g.in_use[k] += bytes[k];
}

// Same contract as format_allocator_report: length without the terminator, 0 for an invalid
// report, cut to the buffer. The in_use indexes follow ContentKind: 0 textures, 1 render targets,
// 2 storage images, 3 buffers.
size_t format_content_report(const ContentReport& r, char* out, size_t cap) {
    if (!r.valid || !out || !cap) return 0;
    auto group_free = [](const ContentGroup& g) {
        return minus(g.block_bytes, g.in_use[0] + g.in_use[1] + g.in_use[2] + g.in_use[3]);
    };
    const uint64_t all_free = minus(r.block_bytes, r.in_use[0] + r.in_use[1] + r.in_use[2] + r.in_use[3]);
    int n = std::snprintf(
        out, cap,
        "allocator blocks by content: %u blocks / %.0f MiB, %llu allocations, %.0f MiB free (in use: "
        "textures %.0f, render targets %.0f, "
        "storage images %.0f, buffers %.0f MiB); textures only %u blocks / %.0f MiB, %.0f MiB free; with "
        "other allocations %u blocks / "
        "%.0f MiB, %.0f MiB free (render targets %.0f, storage images %.0f, buffers %.0f, textures %.0f MiB "
        "in them); under half used %u "
        "blocks / %.0f MiB, %.0f MiB free, of them textures only %u blocks / %.0f MiB free; kinds kept "
        "apart: %llu allocations in pools "
        "of their kind, %llu fell back to the default pools",
        r.blocks, mib(r.block_bytes), static_cast<unsigned long long>(r.allocations), mib(all_free),
        mib(r.in_use[0]), mib(r.in_use[1]), mib(r.in_use[2]), mib(r.in_use[3]), r.textures_only.blocks,
        mib(r.textures_only.block_bytes), mib(group_free(r.textures_only)), r.with_others.blocks,
        mib(r.with_others.block_bytes), mib(group_free(r.with_others)), mib(r.with_others.in_use[1]),
        mib(r.with_others.in_use[2]), mib(r.with_others.in_use[3]), mib(r.with_others.in_use[0]),
        r.under_half.blocks, mib(r.under_half.block_bytes), mib(group_free(r.under_half)),
        r.under_half_textures_only.blocks, mib(group_free(r.under_half_textures_only)),
        static_cast<unsigned long long>(r.kind_pool_uses),
        static_cast<unsigned long long>(r.kind_pool_fallbacks));
    return n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), cap - 1);
}

void log_system_memory(double ram_free_gb, double ram_total_gb, double commit_free_gb,
                       double commit_total_gb) {
    // A negative total means the caller has no system figures; then nothing is logged, and the
    // video memory check below is skipped as well.
    if (ram_total_gb < 0) return;
    char suffix[400] = "";
    if (auto provider = video_memory_provider()) {
        VideoMemoryFigures f;
        provider(f);
        // Without a heap size there are no video figures to show, and the suffix stays empty so
        // the line still prints cleanly.
        if (f.heap_size) {
            const double gb = 1.0 / (1ull << 30);
            std::snprintf(suffix, sizeof suffix,
                          "; video memory: %.2f GB in use of a %.2f GB budget (%s, heap %.1f GB), driver "
                          "allocations %.2f GB; allocator on "
                          "that heap: %.2f GB taken, %.2f GB handed out",
                          f.usage * gb, f.budget * gb, f.from_driver ? "driver figures" : "estimates",
                          f.heap_size * gb, f.driver_allocations * gb, f.taken * gb, f.handed_out * gb);
        }
    }
    log_message(LOG_INFO, "memory", "system: RAM %.1f GB free of %.1f GB, commit %.1f GB free of %.1f GB%s",
                ram_free_gb, ram_total_gb, commit_free_gb, commit_total_gb, suffix);
    if (auto provider = video_memory_provider()) {
        VideoMemoryFigures f;
        provider(f);
        bool over = false;
        // Over 95 percent, in whole numbers: with a budget of 8000 MiB, 7600 in use gives 152000
        // on both sides and is not over, 7601 is. Estimated budgets are not judged, only figures
        // from the driver.
        if (f.from_driver == 1 && f.budget) over = f.usage * 20 > f.budget * 19;
        if (over && !over_budget.load())
            log_message(LOG_WARN, "memory",
                        "video memory is at %.0f%% of the OS budget: past it Windows moves video memory to "
                        "system memory and the frame rate "
                        "drops. [gfx] texture_detail = half or a smaller [qorn] output use less",
                        static_cast<double>(f.usage) * 100.0 / static_cast<double>(f.budget));
        // Stored on each check, so once usage has dropped below the limit a later crossing warns
        // again.
        over_budget.store(over);
    }
}

} // namespace zelk::gfx
