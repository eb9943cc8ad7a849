/*
 * Turns a program's bound buffers, images and texel views into Vulkan descriptor sets.
 * bind_resources gathers the writes for one set while hashing the resources, then looks the hash
 * up in a cache; on a miss it allocates a set from the frame's pools, updates it and stores it.
 * Layouts with pushed descriptors bypass the cache and leave their set 0 writes in pushed_writes
 * instead. Buffer lookups use the copy made by sync_bound_buffers, so that must run after the
 * replay state changes and before binding. Moving to the next generation makes the cached sets
 * unfindable.
 */
#include "gfx/nvn/bind/descriptor_sets.h"

#include "core/config.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/image_bindings.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <cstring>
#include <map>
#include <x86intrin.h>

namespace zelk::nvn {
namespace {

auto& vk() {
    return gfx::vk_entry_points;
}
// Multiplier of the running hash. A value is XORed in before the multiplication, so the order of
// the resources affects the key.
constexpr uint64_t P = 0x100000001b3ull;

// Working arrays for one call. The writes point into the other vectors, which must not reallocate
// while they are being filled.
struct Scratch {
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorBufferInfo> buffers;
    std::vector<VkDescriptorImageInfo> images;
    std::vector<VkBufferView> texels;
};
struct ScratchStack {
    // Held by pointer so that a Scratch keeps its address when a nested call makes this vector
    // grow.
    std::vector<std::unique_ptr<Scratch>> records;
    size_t depth = 0;
};
// One pointer of static TLS a thread: the runtime may be loaded late, where that space is scarce.
thread_local ScratchStack* t_scratch = nullptr;

// Hands out the Scratch of the current nesting level and gives it back on scope exit, early
// returns included. A nested call therefore cannot overwrite the arrays of the outer one.
struct Depth {
    Scratch& s;
    Depth() : s(take()) {}
    ~Depth() { --t_scratch->depth; }
    static Scratch& take() {
        if (!t_scratch) t_scratch = new ScratchStack; // lives as long as the thread may bind
        if (t_scratch->records.size() <= t_scratch->depth)
            t_scratch->records.push_back(std::make_unique<Scratch>());
        return *t_scratch->records[t_scratch->depth++];
    }
};

struct CacheEntry {
    // An entry counts as occupied only while its generation equals the cache's.
    uint64_t key = 0, generation = 0;
    VkDescriptorSet set = VK_NULL_HANDLE;
};
struct SetCache {
    // The size must remain a power of two because slots are found by masking; growth doubles it.
    std::vector<CacheEntry> table = std::vector<CacheEntry>(8192);
    size_t count = 0;
    // Starts at 1 so that zero-initialised entries read as empty.
    uint64_t generation = 1;
};
SetCache& set_cache() {
    static SetCache* c = new SetCache;
    return *c;
}

// Folds the high bits down before masking, since the mask for 8192 entries keeps just the low 13
// bits.
size_t slot_of(uint64_t k, size_t capacity) {
    uint64_t x = (k ^ (k >> 33)) * 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return size_t(x & (capacity - 1));
}

VkDescriptorSet cache_find(uint64_t key) {
    SetCache& c = set_cache();
    const size_t cap = c.table.size();
    for (size_t i = slot_of(key, cap), n = 0; n < cap; i = (i + 1) & (cap - 1), ++n) {
        const CacheEntry& e = c.table[i];
        // An entry from an older generation ends the search like an empty slot. This works because
        // single entries are not removed, so a probe chain has no gaps within a generation.
        if (e.generation != c.generation) return VK_NULL_HANDLE;
        if (e.key == key && e.set) return e.set;
    }
    return VK_NULL_HANDLE;
}

void cache_put(SetCache& c, uint64_t key, VkDescriptorSet set) {
    const size_t cap = c.table.size();
    // Has no exit for a full table; cache_insert must keep free slots available.
    for (size_t i = slot_of(key, cap);; i = (i + 1) & (cap - 1)) {
        CacheEntry& e = c.table[i];
        if (e.generation == c.generation && e.key == key) {
            e.set = set;
            return;
        }
        if (e.generation != c.generation) {
            e = {key, c.generation, set};
            ++c.count;
            return;
        }
    }
}

void cache_insert(uint64_t key, VkDescriptorSet set) {
    SetCache& c = set_cache();
    // Keeps the table at most half full: with 8192 slots, the insert that finds 4096 entries
    // doubles it first.
    if (c.table.size() < 2 * c.count + 2) {
        std::vector<CacheEntry> old(c.table.size() * 2);
        old.swap(c.table);
        // cache_put counts the entries again as they move, and those of older generations are left
        // behind.
        c.count = 0;
        for (const CacheEntry& e : old)
            if (e.generation == c.generation) cache_put(c, e.key, e.set);
    }
    cache_put(c, key, set);
}

// The statistics' summary of one write.
struct Summary {
    uint32_t binding, type;
    // Buffer, offset and range for buffers; view, sampler and layout for images; the view alone
    // for texel buffers.
    uint64_t a, b, c;
    bool operator==(const Summary&) const = default;
};
std::map<std::pair<const ProgLayout*, uint32_t>, std::vector<Summary>>& summaries() {
    static auto* m = new std::map<std::pair<const ProgLayout*, uint32_t>, std::vector<Summary>>;
    return *m;
}

Summary summary_of(const VkWriteDescriptorSet& w) {
    Summary s{w.dstBinding, uint32_t(w.descriptorType), 0, 0, 0};
    if (w.pBufferInfo)
        s = {s.binding, s.type, uint64_t(w.pBufferInfo->buffer), w.pBufferInfo->offset, w.pBufferInfo->range};
    else if (w.pImageInfo)
        s = {s.binding, s.type, uint64_t(w.pImageInfo->imageView), uint64_t(w.pImageInfo->sampler),
             uint64_t(w.pImageInfo->imageLayout)};
    else if (w.pTexelBufferView)
        s.a = uint64_t(*w.pTexelBufferView);
    return s;
}

// Names the reason for a miss, the lowest number winning. 0 is a changed binding, type or other
// descriptor, 1 a combined image, 2 another uniform buffer, 3 the same buffer with a new offset or
// range, and 4 differing counts, no writes or no difference. If one binding changed its offset and
// another its image, the result is 1.
uint32_t miss_class(const std::vector<Summary>& before, const std::vector<Summary>& now) {
    if (before.size() != now.size() || now.empty()) return 4;
    uint32_t best = 4;
    for (size_t i = 0; i < now.size(); ++i) {
        const Summary &a = before[i], &b = now[i];
        if (a.binding != b.binding || a.type != b.type) return 0;
        if (a == b) continue;
        if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER)
            best = std::min(best, 1u);
        else if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
            best = std::min(best, a.a != b.a ? 2u : 3u);
        else
            return 0;
    }
    return best;
}

void classify_miss(const ProgLayout* layout, uint32_t set, const Scratch& s) {
    std::vector<Summary> now;
    now.reserve(s.writes.size());
    for (const VkWriteDescriptorSet& w : s.writes)
        now.push_back(summary_of(w));
    // Holds the writes of the previous miss for this layout and set; it is empty the first time,
    // which gives class 4.
    std::vector<Summary>& before = summaries()[{layout, set}];
    ++bind_stats().misses[miss_class(before, now)];
    before = std::move(now);
}

VkWriteDescriptorSet write_for(uint32_t binding, uint32_t type) {
    VkWriteDescriptorSet w = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VkDescriptorType(type);
    return w;
}

// Adds the cycles from construction to scope exit, so failed allocations are counted too.
struct Timed {
    bool on;
    uint64_t start;
    explicit Timed(bool stats) : on(stats), start(stats ? __rdtsc() : 0) {}
    ~Timed() {
        if (!on) return;
        bind_stats().cycles += __rdtsc() - start;
        bind_stats().clock_reads += 2;
    }
};

} // namespace

PushedWrites& pushed_writes() {
    static PushedWrites p;
    return p;
}

BoundBuffers& bound_buffers() {
    static BoundBuffers b;
    return b;
}

void sync_bound_buffers(const ReplayState& rs) {
    BoundBuffers& b = bound_buffers();
    for (int st = 0; st < 6; ++st)
        for (int i = 0; i < 16; ++i) {
            b.uniform[st][i] = {rs.uniform[st][i].address, rs.uniform[st][i].size};
            b.storage[st][i] = {rs.storage[st][i].address, rs.storage[st][i].size};
        }
    // A bank's upload is forgotten only when its bytes changed, so unchanged push data can keep
    // using its earlier copy.
    for (int i = 0; i < 8; ++i)
        if (std::memcmp(b.push[i], rs.gfx_push[i], sizeof b.push[i]) != 0) {
            std::memcpy(b.push[i], rs.gfx_push[i], sizeof b.push[i]);
            b.push_upload[i] = Upload{};
        }
    b.support = rs.scaled_support_buffer
                    ? Upload{rs.scaled_support_buffer, rs.scaled_support_offset, kSupportBlockBytes}
                    : Upload{rs.support_buffer, rs.support_offset, kSupportBlockBytes};
}

BindStats& bind_stats() {
    static BindStats s;
    return s;
}

// Invalidates the whole cache without touching the table, since no entry carries the new number
// yet.
void next_descriptor_generation() {
    SetCache& c = set_cache();
    ++c.generation;
    c.count = 0;
}
size_t descriptor_cache_capacity() {
    return set_cache().table.size();
}
size_t descriptor_cache_count() {
    return set_cache().count;
}

VkDescriptorPool make_descriptor_pool() {
    gfx::Device* d = gpu_device();
    if (!d) return VK_NULL_HANDLE;
    static constexpr VkDescriptorPoolSize kSizes[6] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 65536},         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8192},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 65536}, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 4096},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1024},    {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1024}};
    VkDescriptorPoolCreateInfo ci =
        gfx::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    // The pool is exhausted by whichever runs out first, its sets or one type's descriptors.
    ci.maxSets = 16384;
    ci.poolSizeCount = 6;
    ci.pPoolSizes = kSizes;
    VkDescriptorPool p = VK_NULL_HANDLE;
    if (vk().vkCreateDescriptorPool(d->device, &ci, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
    gfx::vk_descriptor_pools_gauge().add(1);
    return p;
}

VkDescriptorSet frame_descriptor_set(Frame& frame, VkDescriptorSetLayout layout) {
    SubmitSlot* s = frame.slot;
    gfx::Device* d = gpu_device();
    if (!s || !d || !layout) return VK_NULL_HANDLE;
    auto grow = [&] {
        // A pool is created only when the index has passed the existing ones, so pools the slot
        // already holds are used first.
        if (s->descriptor_pool_index < s->descriptor_pools.size()) return true;
        const VkDescriptorPool p = make_descriptor_pool();
        if (!p) return false;
        s->descriptor_pools.push_back(p);
        return true;
    };
    auto alloc = [&](VkDescriptorSet& out) {
        VkDescriptorSetAllocateInfo ai =
            gfx::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        ai.descriptorPool = s->descriptor_pools[s->descriptor_pool_index];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        return vk().vkAllocateDescriptorSets(d->device, &ai, &out) == VK_SUCCESS;
    };
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!grow()) return VK_NULL_HANDLE;
    // A failed allocation is taken as a full pool: the index moves on and one more attempt is
    // made. A second failure also moves past that pool and returns null.
    if (!alloc(set)) {
        ++s->descriptor_pool_index;
        if (!grow()) return VK_NULL_HANDLE;
        if (!alloc(set)) {
            ++s->descriptor_pool_index;
            return VK_NULL_HANDLE;
        }
    }
    count(kCntDescriptorSets);
    ++s->descriptor_sets;
    gfx::vk_descriptor_sets_gauge().add(1);
    return set;
}

VkDescriptorSet bind_resources(ReplayState& rs, const ProgLayout* layout, uint32_t set) {
    if (!layout || set > 3) return VK_NULL_HANDLE;
    Depth depth;
    Scratch& s = depth.s;
    s.writes.clear();
    s.buffers.clear();
    s.images.clear();
    s.texels.clear();
    const size_t n = layout->bindings.size();
    // Each binding adds at most one element, so reserving n keeps the pointers taken from back()
    // valid throughout the loop.
    s.buffers.reserve(n);
    s.images.reserve(n);
    s.texels.reserve(n);
    // Seeding with the set number and pipeline layout keeps equal resources under different
    // layouts from sharing a key.
    uint64_t h = ((uint64_t(set) + 0x14650fb0739d0383ull) ^ uint64_t(layout->pipeline_layout)) * P;
    for (size_t i = 0; i < n; ++i) {
        const LayoutBinding& lb = layout->bindings[i];
        if (lb.set != set) continue;
        const gfx::spirv::ShaderBinding* rec = binding_record(lb);
        VkWriteDescriptorSet w = write_for(lb.binding, lb.descriptor_type);
        uint64_t x;
        switch (lb.descriptor_type) {
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER: {
            const bool storage = lb.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            const BoundBuffer b =
                bind_buffer(rs.frame, bound_buffers(),
                            rec ? buffer_record(*rec, lb.slot, lb.shader) : BufferBindingRecord{}, storage);
            s.buffers.push_back({b.buffer, b.offset, b.range});
            w.pBufferInfo = &s.buffers.back();
            x = ((((h ^ uint64_t(b.buffer)) * P) ^ b.offset) * P) ^ b.range;
            break;
        }
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER: {
            const VkDescriptorImageInfo info = sampled_image_binding(rs, layout, i);
            s.images.push_back(info);
            w.pImageInfo = &s.images.back();
            x = ((((h ^ uint64_t(info.imageView)) * P) ^ uint64_t(info.sampler)) * P) ^
                uint64_t(info.imageLayout);
            break;
        }
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: {
            const VkDescriptorImageInfo info = storage_image_binding(rs, layout, i);
            s.images.push_back(info);
            w.pImageInfo = &s.images.back();
            x = h ^ uint64_t(info.imageView);
            break;
        }
        case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER: {
            const VkBufferView view = texel_buffer_binding(rs, layout, i);
            if (!view) {
                note_unimplemented("texel buffer descriptor without any view (the binding stays unwritten)");
                // Leaves the loop step before the hash is updated, so a skipped binding affects
                // neither the writes nor the key.
                continue;
            }
            s.texels.push_back(view);
            w.pTexelBufferView = &s.texels.back();
            x = h ^ uint64_t(view);
            break;
        }
        default:
            note_unimplemented("descriptor of an unhandled type (the binding stays unwritten)");
            continue;
        }
        s.writes.push_back(w);
        h = x * P;
    }
    BindStats& st = bind_stats();
    ++st.calls;
    // Null is the normal result here, not a failure; the flag tells that pushed writes are
    // waiting.
    if (set == 0 && layout->pushed) {
        PushedWrites& p = pushed_writes();
        p.buffers.assign(s.buffers.begin(), s.buffers.end());
        p.writes.assign(s.writes.begin(), s.writes.end());
        for (VkWriteDescriptorSet& w : p.writes) {
            w.dstSet = VK_NULL_HANDLE;
            // The copied write still points into the scratch array, which the next call reuses.
            // Its distance from the start of that array gives the matching element in the copy.
            if (w.pBufferInfo) w.pBufferInfo = &p.buffers[size_t(w.pBufferInfo - s.buffers.data())];
        }
        st.writes += p.writes.size();
        p.flag = 1;
        return VK_NULL_HANDLE;
    }
    if (const VkDescriptorSet hit = cache_find(h)) {
        ++st.hits;
        return hit;
    }
    const bool stats = replay_settings().replay_stats > 0;
    if (stats) classify_miss(layout, set, s);
    Timed timed(stats);
    gfx::Device* d = gpu_device();
    if (!rs.frame || !d) return VK_NULL_HANDLE;
    const VkDescriptorSet out = frame_descriptor_set(*rs.frame, layout->set_layouts[set]);
    if (!out) return VK_NULL_HANDLE;
    st.writes += s.writes.size();
    // The destination is filled in only now because a cache hit needs no set of its own.
    for (VkWriteDescriptorSet& w : s.writes)
        w.dstSet = out;
    if (!s.writes.empty())
        vk().vkUpdateDescriptorSets(d->device, uint32_t(s.writes.size()), s.writes.data(), 0, nullptr);
    // Stored after the update, so a later hit returns a set whose descriptors have been written.
    cache_insert(h, out);
    return out;
}

} // namespace zelk::nvn
