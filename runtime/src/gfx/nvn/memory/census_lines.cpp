// The census lines of the graphics layer: the pool registry, the import plans, the registered
// textures and their images, the allocator.
#include "gfx/nvn/memory/census_lines.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "diag/load_census.h"
#include "diag/text_append.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_copies.h"
#include "gfx/nvn/memory/pool_import_state.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/nvn/textures/texture_stats.h"
#include "gfx/vulkan/vk_stats.h"
#include "guest/memory_regions.h"

namespace zelk::nvn {
namespace {

// Builds the text lines and address ranges that describe graphics memory in the load census.
// Registration stores the device and hands the builder functions to the diagnostics. When called,
// a builder walks the current state: the pool registry, the import plans, a snapshot of the
// textures or the device allocator. Pool and texture figures gather in item arrays indexed by
// enums, and one pool or image can count under several items, so the items do not add up to a
// total. The device pointer and the time of the previous texture census are the state kept between
// calls.
constexpr uint32_t kCpuNoAccess = 0x1, kCpuUncached = 0x2;
constexpr double kMiB = 1024.0 * 1024.0;

// These values index both the label table and the items of a walk, so a new item needs its label
// at the same position.
enum PoolItem : size_t {
    kAll,
    kVirtual,
    kShader,
    kGpuOnly,
    kCpuUncachedItem,
    kCpuCached,
    kOverlapping,
    kPoolItems
};
constexpr const char* kPoolLabels[kPoolItems] = {"all",          "virtual",    "shader code", "gpu only",
                                                 "cpu uncached", "cpu cached", "overlapping"};

struct PoolWalk {
    diag::CensusItem items[kPoolItems];
    uint64_t highest_end = 0; // of the non-virtual pools so far
};

// The order of the tests decides: shader code wins over both flags, and no access wins over
// uncached. A pool with flags 0x3 is therefore gpu_only.
diag::CensusRangeKind storage_kind(const nvn::MemoryPool& p) {
    using K = diag::CensusRangeKind;
    return p.shader_code              ? K::shader_code
           : (p.flags & kCpuNoAccess) ? K::gpu_only
           : (p.flags & kCpuUncached) ? K::cpu_uncached
                                      : K::cpu_cached;
}

void add(diag::CensusItem& item, uint64_t bytes) {
    ++item.count;
    item.bytes += static_cast<int64_t>(bytes);
}

// Callback for the registry walk; user must point to a PoolWalk, whose running end address links
// one visit to the next.
void count_pool(const nvn::MemoryPool& p, void* user) {
    auto& w = *static_cast<PoolWalk*>(user);
    add(w.items[kAll], p.size);
    // Virtual pools stop here: they take no part in the overlap or in the split by kind.
    if (p.is_virtual) {
        add(w.items[kVirtual], p.size);
        return;
    }
    // Measures the overlap with the pools visited before. If they end at 0x3000, a pool at 0x2000
    // of size 0x4000 adds 0x1000 and moves the end to 0x6000. The minimum caps the overlap at the
    // pool's own size when it lies wholly below that end.
    if (p.gpu_address < w.highest_end)
        add(w.items[kOverlapping], std::min(p.size, w.highest_end - p.gpu_address));
    w.highest_end = std::max(w.highest_end, p.gpu_address + p.size);
    // Indexed by the numeric value of CensusRangeKind, so this order must follow that enum.
    constexpr PoolItem kItemOfKind[] = {kGpuOnly, kCpuCached, kCpuUncachedItem, kShader};
    add(w.items[kItemOfKind[size_t(storage_kind(p))]], p.size);
}

} // namespace

std::string census_game_pools() {
    PoolWalk walk;
    for (size_t i = 0; i < kPoolItems; ++i)
        walk.items[i].label = kPoolLabels[i];
    nvn::pool_registry_each(count_pool, &walk);
    return "game pools: " + diag::census_items("game pools", std::vector<diag::CensusItem>(
                                                                 walk.items, walk.items + kPoolItems));
}

std::string census_pool_imports() {
    ImportState& s = import_state();
    uint64_t pools = 0, host = 0, in_slabs = 0, copies = 0, missing = 0, mirrors = 0, mirror_bytes = 0;
    {
        // Held for the whole walk, since the plans and their chunk lists are read in place.
        std::lock_guard<std::mutex> hold(s.plan_mutex);
        for (const PoolGpu* plan : s.plans) {
            uint64_t covered = 0;
            bool imported = false;
            // Puts a chunk's length under exactly one heading. The slab test comes first, so a
            // chunk with both a slab and memory counts as shared. A chunk with none of the three
            // adds nothing to covered and so shows up as not imported.
            auto chunk = [&](const PoolChunk& c) {
                if (c.slab)
                    in_slabs += c.length;
                else if (c.memory)
                    host += c.length;
                else if (c.copy_buffer.buffer)
                    copies += c.length;
                else
                    return;
                imported = imported || c.slab || c.memory;
                covered += c.length;
            };
            for (const PoolChunk& c : plan->chunks)
                chunk(c);
            for (const PoolChunk& c : plan->span_chunks)
                chunk(c);
            // Adds one when at least one chunk is imported; a plan served by copy buffers alone is
            // not counted.
            pools += imported;
            // The values are unsigned, so without the test a covered sum above the span would wrap
            // to a huge number.
            missing += plan->span > covered ? plan->span - covered : 0; // chunks overlap: at least 0
            if (plan->mirror) {
                ++mirrors;
                for (const MirrorChunk& m : plan->mirror->chunks)
                    mirror_bytes += m.buffer.size;
            }
        }
    }
    size_t slabs = 0;
    {
        // Taken only after the plan lock is released, so the two locks are never nested here.
        std::lock_guard<std::mutex> hold(s.slab_mutex);
        for (const auto& [address, entry] : s.slabs)
            slabs += !entry.weak.expired();
    }
    const uint64_t slab = pool_slab_size();
    std::string text = "pool imports: ";
    // Pinned RAM is whole slabs, not the bytes the chunks use: three live slabs of 64 MiB give 192
    // MiB even if the chunks cover less.
    diag::append_piece(text, 512,
                       "%llu pools; host imports %.0f MiB, in shared %llu MiB slabs %.0f MiB (%zu slabs, "
                       "%.0f MiB of RAM pinned); "
                       "copy buffers %.0f MiB; not imported %.0f MiB; mirrors %llu, %.0f MiB of video memory",
                       static_cast<unsigned long long>(pools), double(host) / kMiB,
                       static_cast<unsigned long long>(slab >> 20), double(in_slabs) / kMiB, slabs,
                       double(slab) * double(slabs) / kMiB, double(copies) / kMiB, double(missing) / kMiB,
                       static_cast<unsigned long long>(mirrors), double(mirror_bytes) / kMiB);
    return text;
}

std::vector<diag::CensusRange> census_pool_ranges() {
    std::vector<diag::CensusRange> out;
    // The lambda captures nothing, so it can serve as a plain function pointer; the output vector
    // travels through the user argument.
    nvn::pool_registry_each(
        [](const nvn::MemoryPool& p, void* user) {
            if (p.is_virtual || !p.storage) return;
            static_cast<std::vector<diag::CensusRange>*>(user)->push_back(
                {p.storage, p.size, storage_kind(p)});
        },
        &out);
    return out;
}

namespace {

using nvn::Ref;
using nvn::Texture;
using nvn::gpu::TexGpu;

// The texture's image when it is live (in the live set, with a handle), else null.
const TexGpu* live_image(const Texture& t) {
    const TexGpu* g = t.gpu;
    return g && g->image.image && nvn::gpu::is_live_tex_gpu(g) ? g : nullptr;
}

// Content comes from the game's storage, and the GPU never drew into it.
bool cpu_filled_not_rendered(const Texture& t, const TexGpu& g) {
    return t.host_address && !t.no_access && !g.gpu_written;
}

constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// The shape, layout and sampled storage words of a texture (at most 8192 words).
uint64_t storage_hash(const Texture& t, const TexGpu& g) {
    uint64_t h = (t.storage_size ^ 0x14650fb0739d0383ull) * kFnvPrime;
    // Width takes bits 0 to 19, height bits 20 to 39 and the format the bits from 40 up, so sizes
    // below 2^20 do not run into each other.
    const uint64_t shape = uint64_t(g.width) | uint64_t(g.height) << 20 | uint64_t(g.format) << 40;
    const uint64_t layout = uint64_t(t.block_linear) | uint64_t(t.block_height) << 8 |
                            uint64_t(t.level_count) << 16 | uint64_t(t.layer_count) << 32;
    for (uint64_t word : {shape, layout})
        h = (h ^ word) * kFnvPrime;
    // The step counts 8-byte words. A storage of 1 MiB has 131072 words and a step of 16, so 8192
    // words are read, and the bytes between them do not affect the hash.
    const uint64_t words = t.storage_size / 8, step = std::max<uint64_t>(1, t.storage_size / 65536);
    const auto* storage = reinterpret_cast<const uint64_t*>(t.host_address);
    for (uint64_t i = 0; i < words; i += step)
        h = (h ^ storage[i]) * kFnvPrime;
    return h;
}

// The first four items are the image kinds, of which each counted image gets one. The rest are
// conditions that can hold together, apart from the orphans, which come from a separate walk over
// the live images.
enum TextureItem : size_t {
    kAstc,
    kCompressed,
    kPlain,
    kDepth,
    kNeverSampled,
    kIdle10,
    kIdle60,
    kNoPool,
    kReused,
    kOrphans,
    kShared,
    kNoTexturePool,
    kCpuFilledNoTexturePool,
    kPooledStale,
    kPooledBeforeCensus,
    kDuplicates,
    kTextureItems
};
constexpr const char* kTextureLabels[kTextureItems] = {"astc",
                                                       "compressed",
                                                       "plain",
                                                       "depth",
                                                       "never sampled",
                                                       "idle 10 s",
                                                       "idle 60 s",
                                                       "storage in no pool",
                                                       "storage reused by a newer texture",
                                                       "orphan images",
                                                       "shared images",
                                                       "in no texture pool",
                                                       "of those CPU-filled, not rendered",
                                                       "pooled, not registered again for 60 s",
                                                       "pooled, registered before the previous census",
                                                       "duplicate copies (same shape and bytes)"};
constexpr TextureItem kKindItem[] = {kAstc, kDepth, kCompressed, kPlain}; // by nvn::ImageKind

// The guest storage ranges of the registered non-virtual pools, by address.
std::vector<std::pair<uint64_t, uint64_t>> pool_storage() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    nvn::pool_registry_each(
        [](const nvn::MemoryPool& p, void* user) {
            if (!p.is_virtual && p.storage)
                static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(user)->push_back(
                    {p.storage, p.size});
        },
        &out);
    // Sorted by start address for the binary search in in_some_pool.
    std::sort(out.begin(), out.end());
    return out;
}

// Needs the pools sorted by address. The largest possible second value in the search pair keeps
// pools that start exactly at begin among the candidates, and the loop then walks down from there.
bool in_some_pool(const std::vector<std::pair<uint64_t, uint64_t>>& pools, uint64_t begin, uint64_t size) {
    // Pools may overlap: any pool starting at or below the storage may hold it.
    for (auto it = std::upper_bound(pools.begin(), pools.end(), std::make_pair(begin, ~uint64_t(0)));
         it != pools.begin();) {
        --it;
        // The subtraction cannot go below zero, as these pools start at or below begin. For a pool
        // at 0x1000 of size 0x3000, storage at 0x2000 of size 0x1000 gives 0x2000, which fits.
        if (begin - it->first + size <= it->second) return true;
    }
    return false;
}

// Zero means that no texture census has run yet.
std::atomic<uint32_t> g_previous_census_ms{0};

} // namespace

// Works in three passes: the registered textures with a live image, then overlaps between storage
// ranges, then live images that the first pass did not meet. The last pass relies on the set
// filled by the first.
std::string census_textures() {
    // The later lists hold raw pointers to these textures, so the snapshot must stay alive until
    // the end.
    const std::vector<Ref<Texture>> textures = nvn::snapshot_textures();
    diag::CensusItem items[kTextureItems];
    for (size_t i = 0; i < kTextureItems; ++i)
        items[i].label = kTextureLabels[i];
    const auto add_image = [&](TextureItem item, const TexGpu& g) { add(items[item], g.byte_size); };
    // Read once per process. Hashing reads texture storage, so it needs level 2 or more; below
    // that the duplicates item stays at zero.
    static const bool duplicates = get_int("diag", "load_census", 1) >= 2;
    // The exchange stores this census's time and returns the previous one in a single step.
    const uint32_t now = nvn::ms_stamp(), previous_census = g_previous_census_ms.exchange(now);
    const auto pools = pool_storage();
    std::unordered_set<const TexGpu*> seen;
    std::unordered_set<uint64_t> hashes;
    for (const Ref<Texture>& ref : textures) {
        const Texture& t = *ref.get();
        const TexGpu* g = live_image(t);
        if (!g) continue;
        if (!seen.insert(g).second) {
            ++items[kShared].count; // the image is counted with the texture that came first
            continue;
        }
        add_image(kKindItem[size_t(nvn::image_kind(*g))], *g);
        // An age of 0 stands for never sampled. The limits are frames: 600 and 3600 are 10 s and
        // 60 s at 60 frames per second, and an age of 4000 counts under both idle items.
        const uint32_t age = nvn::frames_since_sampled(*g);
        if (!age) add_image(kNeverSampled, *g);
        if (age > 600) add_image(kIdle10, *g);
        if (age > 3600) add_image(kIdle60, *g);
        if (t.host_address && !in_some_pool(pools, t.host_address, t.storage_size)) add_image(kNoPool, *g);
        // The order matters: size and mapping are checked before the hash reads the storage. The
        // first texture with a given hash counts as the original, and only later ones are added as
        // duplicates.
        if (duplicates && cpu_filled_not_rendered(t, *g) && t.storage_size >= 8 &&
            mem::guest_range_mapped(t.host_address, t.storage_size) &&
            !hashes.insert(storage_hash(t, *g)).second)
            add_image(kDuplicates, *g);
        // Zero means that the texture is in no texture pool.
        const uint32_t registered = t.registered_ms.load(std::memory_order_relaxed);
        if (!registered) {
            add_image(kNoTexturePool, *g);
            if (cpu_filled_not_rendered(t, *g) && !g->presented) add_image(kCpuFilledNoTexturePool, *g);
        } else {
            // Unsigned subtraction carries across a wrap of the 32-bit stamp: from 0xFFFFFF00 to
            // 0x100 is 512 ms.
            if (now - registered > 60000) add_image(kPooledStale, *g);
            // The signed difference orders two stamps across a wrap. With the previous census at
            // 5000, a registration at 1000 gives 4000 and counts, while one at 6000 gives -1000
            // and does not. The first census has nothing to compare with.
            if (previous_census && int32_t(previous_census - registered) > 0)
                add_image(kPooledBeforeCensus, *g);
        }
    }
    // Overlapping storage: of each pair that differs in address, size or layout, the older
    // texture (the smaller id) was overwritten by the newer one.
    std::vector<const Texture*> addressed;
    for (const Ref<Texture>& ref : textures)
        if (ref.get()->host_address && ref.get()->storage_size) addressed.push_back(ref.get());
    std::sort(addressed.begin(), addressed.end(),
              [](const Texture* a, const Texture* b) { return a->host_address < b->host_address; });
    std::set<const Texture*> reused;
    // Sorting by address lets the inner loop stop at the first start at or past this texture's
    // end. For storage at 0x1000 of size 0x1000, one at 0x1800 overlaps and one at 0x2000 ends the
    // loop.
    for (size_t i = 0; i < addressed.size(); ++i)
        for (size_t j = i + 1;
             j < addressed.size() &&
             addressed[j]->host_address < addressed[i]->host_address + addressed[i]->storage_size;
             ++j) {
            const Texture& a = *addressed[i];
            const Texture& b = *addressed[j];
            // Textures that agree in all four values describe the same storage in the same way, so
            // neither counts as overwritten.
            const bool same = a.host_address == b.host_address && a.storage_size == b.storage_size &&
                              a.block_linear == b.block_linear && a.block_height == b.block_height;
            // The set keeps a texture overlapped by several newer ones from being counted more
            // than once.
            if (!same) reused.insert(a.id < b.id ? &a : &b);
        }
    for (const Texture* t : reused) {
        const TexGpu* g = live_image(*t);
        // A reused texture without a live image still raises the count, with zero bytes.
        add(items[kReused], g ? g->byte_size : 0);
    }
    nvn::gpu::for_each_live_tex_gpu([&](const TexGpu& g) {
        if (g.image.image && !seen.count(&g)) add(items[kOrphans], g.byte_size);
    });
    return diag::format_text("textures %zu registered: ", textures.size()) +
           diag::census_items("textures", std::vector<diag::CensusItem>(items, items + kTextureItems));
}

// Pool ranges come first and texture ranges after them; a texture inside a pool therefore appears
// in both.
std::vector<diag::CensusRange> census_ranges() {
    std::vector<diag::CensusRange> out = census_pool_ranges();
    for (const Ref<Texture>& ref : nvn::snapshot_textures()) {
        const Texture& t = *ref.get();
        if (!t.host_address || !t.storage_size) continue;
        // Uploaded: the image exists, is its own, and holds the storage's content.
        const TexGpu* g = live_image(t);
        const bool uploaded = g && g->refs == 1 && g->content_valid;
        out.push_back({t.host_address, t.storage_size,
                       uploaded ? diag::CensusRangeKind::uploaded_texture : diag::CensusRangeKind::texture});
    }
    return out;
}

namespace {
// Null until registration, and the allocator builders return an empty string while it is.
std::atomic<gfx::Device*> g_census_device{nullptr};
} // namespace

std::string census_allocator() {
    // Pairs with the release store at registration, so what was written to the device before that
    // store is visible here.
    gfx::Device* d = g_census_device.load(std::memory_order_acquire);
    if (!d) return {};
    gfx::AllocatorReport report;
    gfx::gather_allocator_report(*d, report);
    if (!report.valid) return {};
    char text[1024];
    const size_t n = gfx::format_allocator_report(report, text, sizeof text);
    // Limits the copy to 1023 characters should the returned length exceed the buffer.
    return std::string(text, std::min(n, sizeof text - 1));
}

std::string census_allocator_blocks() {
    gfx::Device* d = g_census_device.load(std::memory_order_acquire);
    if (!d) return {};
    gfx::ContentReport report;
    gfx::collect_allocator_blocks(*d, report);
    char text[1024];
    const size_t n = gfx::format_content_report(report, text, sizeof text);
    return std::string(text, std::min(n, sizeof text - 1));
}

void register_census_lines(gfx::Device* device) {
    // Stored before the builders are handed over, so a census that starts right afterwards finds
    // the device.
    g_census_device.store(device, std::memory_order_release);
    diag::set_census_line(diag::CensusLine::allocator, census_allocator);
    diag::set_census_ranges(census_ranges);
    diag::set_census_line(diag::CensusLine::textures, census_textures);
    diag::set_census_line(diag::CensusLine::allocator_blocks, census_allocator_blocks);
    diag::set_census_line(diag::CensusLine::game_pools, census_game_pools);
    diag::set_census_line(diag::CensusLine::pool_imports, census_pool_imports);
}

} // namespace zelk::nvn
