/*
 * Turns an NVN sampler key into a Vulkan sampler and keeps it for reuse. sampler_for compares the
 * raw key and the current filter settings with the last four answers, then adjusts the key, hashes
 * it and searches the map, and creates a sampler only when both miss. The settings are atomics
 * that can be written from another thread, while the cache itself has no lock. device_now must run
 * before cached handles are used, since it empties the cache when the device changed. When
 * creation fails, the dummy sampler stands in.
 */
#include "gfx/nvn/bind/sampler_cache.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace zelk::nvn {
namespace {

auto& vk() {
    return gfx::vk_entry_points;
}

std::atomic<int32_t> g_anisotropy{0};
std::atomic<uint32_t> g_bias_bits{0};
std::atomic<uint64_t> g_unknown_enums{0};

struct Entry {
    SamplerKey key;
    VkSampler sampler;
};
// One recent answer of sampler_for: the key before adjustment, with the two settings it was
// adjusted by, so a changed setting makes the entry miss instead of giving a stale sampler. A null
// sampler marks an unused slot.
struct LastSampler {
    SamplerKey key = default_sampler_key();
    int32_t anisotropy = 0;
    float bias = 0;
    VkSampler sampler = VK_NULL_HANDLE;
};

struct SamplerCache {
    gfx::Device* device = nullptr;
    // Indexed by the hash of the adjusted key; keys whose hashes collide share a vector and are
    // told apart by same_key.
    std::map<uint64_t, std::vector<Entry>> map;
    LastSampler last[4];
    uint32_t rotation = 0;
    VkSampler dummy = VK_NULL_HANDLE, reserved = VK_NULL_HANDLE;
};
SamplerCache& cache() {
    static SamplerCache* c = new SamplerCache; // outlives static tear-downs
    return *c;
}

void fields(const SamplerKey& k, uint32_t out[18]) {
    std::memcpy(out, &k, sizeof k);
}

VkSampler create(gfx::Device& d, const VkSamplerCreateInfo& ci) {
    VkSampler s = VK_NULL_HANDLE;
    if (vk().vkCreateSampler(d.device, &ci, nullptr, &s) != VK_SUCCESS) return VK_NULL_HANDLE;
    gfx::vk_samplers_gauge().add(1);
    return s;
}

void destroy(gfx::Device* d, VkSampler& s) {
    if (s && d) {
        vk().vkDestroySampler(d->device, s, nullptr);
        gfx::vk_samplers_gauge().sub(1);
    }
    s = VK_NULL_HANDLE;
}

VkSamplerCreateInfo plain_info(VkFilter filter) {
    VkSamplerCreateInfo ci = gfx::vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    ci.magFilter = ci.minFilter = filter;
    ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.addressModeU = ci.addressModeV = ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    return ci;
}

gfx::Device* device_now() {
    SamplerCache& c = cache();
    gfx::Device* d = gpu_device();
    if (d != c.device) {
        // A new device: whatever was made belongs to the old one and is gone with it.
        c = SamplerCache{};
        c.device = d;
    }
    return d;
}

// Wraps 2, 3 and 4 share mirror-clamp-to-edge, which Vulkan allows only with its feature enabled;
// without it they fall back to mirrored repeat, which matches for coordinates within -1..1 and
// differs beyond. A wrap over 7 is counted and repeats.
VkSamplerAddressMode address_mode(uint32_t wrap, bool mirror_clamp) {
    static constexpr VkSamplerAddressMode kModes[8] = {
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,        VK_SAMPLER_ADDRESS_MODE_REPEAT,
        VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
        VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
    if (wrap > 7) {
        count_unknown_enum();
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
    const VkSamplerAddressMode m = kModes[wrap];
    return m == VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE && !mirror_clamp
               ? VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT
               : m;
}

void remember(const SamplerKey& key, int32_t a, float b, VkSampler s) {
    SamplerCache& c = cache();
    LastSampler& l = c.last[c.rotation++ % 4];
    l = {key, a, b, s};
}

// Steps of the full lookup; null when the adjusted key has no sampler yet.
VkSampler find(const SamplerKey& adjusted, uint64_t h) {
    auto it = cache().map.find(h);
    if (it == cache().map.end()) return VK_NULL_HANDLE;
    for (const Entry& e : it->second)
        if (same_key(e.key, adjusted)) return e.sampler;
    return VK_NULL_HANDLE;
}

} // namespace

SamplerKey default_sampler_key() {
    SamplerKey k{};
    k.max_lod = 1000.0f;
    k.max_anisotropy = 1.0f;
    return k;
}

// Compares bits, not values: 0.0 and -0.0 are different keys, which costs a second sampler at
// most, and a NaN equals itself, so a key holding one is still found again.
bool same_key(const SamplerKey& a, const SamplerKey& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void set_forced_anisotropy(int32_t anisotropy) {
    g_anisotropy.store(anisotropy, std::memory_order_relaxed);
}
void set_lod_bias_offset(float bias) {
    // NaN is tested first because std::clamp would pass it through.
    const float b = std::isnan(bias) ? 0.0f : std::clamp(bias, -2.0f, 2.0f);
    uint32_t bits;
    std::memcpy(&bits, &b, 4);
    g_bias_bits.store(bits, std::memory_order_relaxed);
}
int32_t forced_anisotropy() {
    return g_anisotropy.load(std::memory_order_relaxed);
}
float lod_bias_offset() {
    const uint32_t bits = g_bias_bits.load(std::memory_order_relaxed);
    float b;
    std::memcpy(&b, &bits, 4);
    return b;
}

void count_unknown_enum() {
    g_unknown_enums.fetch_add(1, std::memory_order_relaxed);
}
uint64_t unknown_enum_count() {
    return g_unknown_enums.load(std::memory_order_relaxed);
}

// Depth-compare keys stay untouched, and other keys change only when the minifying filter uses
// mipmaps (2 to 5). Forced anisotropy also needs linear minification (3 or 5) and a magnifying
// filter other than nearest, and only raises the key's value: forced 8 turns 4 into 8 but leaves
// 16. The bias is added to the key's own, so 0.5 with an offset of -1 gives -0.5.
SamplerKey adjusted_sampler_key(const SamplerKey& key, int32_t a, float b) {
    SamplerKey k = key;
    if (k.compare_mode == 1) return k;
    if (k.min_filter >= 2 && k.min_filter <= 5) {
        if (a > 1 && (k.min_filter == 3 || k.min_filter == 5)) {
            if (k.mag_filter > 1) count_unknown_enum();
            if (k.mag_filter != 0 && k.max_anisotropy < float(a)) k.max_anisotropy = float(a);
        }
        if (b != 0.0f) k.lod_bias += b; // a NaN offset is not zero either
    } else if (k.min_filter > 5) {
        count_unknown_enum();
    }
    return k;
}

uint64_t sampler_key_hash(const SamplerKey& key) {
    uint32_t f[18];
    fields(key, f);
    uint64_t h = (0x14650fb0739d0383ull ^ f[0]) * 0x100000001b3ull;
    for (int i = 1; i < 18; ++i)
        h = (h ^ f[i] ^ (h >> 29)) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

VkSamplerCreateInfo sampler_create_info(const SamplerKey& k) {
    gfx::Device* d = gpu_device();
    VkSamplerCreateInfo ci = gfx::vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    if (k.mag_filter > 1) count_unknown_enum();
    ci.magFilter = k.mag_filter == 0 ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
    if (k.min_filter > 5) count_unknown_enum();
    // Within 0 to 5, even values are nearest and odd ones linear; 2 and 3 pick one mipmap while 4
    // and 5 blend two. Thus 3 gives linear texels from the nearest level. A value over 5 becomes
    // plain linear without mipmaps.
    ci.minFilter = k.min_filter <= 5 && k.min_filter % 2 == 0 ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
    ci.mipmapMode = k.min_filter == 4 || k.min_filter == 5 ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                           : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    const bool mipmapped = k.min_filter >= 2 && k.min_filter <= 5;
    // A filter without mipmaps gets the range 0..0, which holds sampling to the view's first level
    // whatever the key's range says.
    ci.minLod = mipmapped ? k.min_lod : 0.0f;
    ci.maxLod = mipmapped ? k.max_lod : 0.0f;
    const bool mirror_clamp = d && d->sampler_mirror_clamp_to_edge;
    ci.addressModeU = address_mode(k.wrap_s, mirror_clamp);
    ci.addressModeV = address_mode(k.wrap_t, mirror_clamp);
    ci.addressModeW = address_mode(k.wrap_r, mirror_clamp);
    ci.mipLodBias = k.lod_bias;
    if (k.max_anisotropy > 1.0f && d && d->sampler_anisotropy) {
        ci.anisotropyEnable = VK_TRUE;
        ci.maxAnisotropy = std::min(k.max_anisotropy, d->properties.limits.maxSamplerAnisotropy);
    }
    if (k.compare_mode == 1) {
        ci.compareEnable = VK_TRUE;
        if (k.compare_func > 8 || k.compare_func == 0) count_unknown_enum();
        // Values 1 to 8 lie one above Vulkan's 0 to 7: 4 becomes 3, less-or-equal. Anything
        // outside compares as always.
        ci.compareOp = k.compare_func >= 1 && k.compare_func <= 8 ? VkCompareOp(k.compare_func - 1)
                                                                  : VK_COMPARE_OP_ALWAYS;
    }
    if (k.reduction)
        note_unimplemented("sampler reduction (min/max filtering): not enabled on the device, ignored");
    ci.borderColor = border_color(k);
    // The custom values replace the nearest built-in colour and need a
    // VkSamplerCustomBorderColorCreateInfoEXT in pNext, which sampler_for adds.
    if (d && d->custom_border_color)
        ci.borderColor =
            k.border_kind == 0 ? VK_BORDER_COLOR_FLOAT_CUSTOM_EXT : VK_BORDER_COLOR_INT_CUSTOM_EXT;
    return ci;
}

// Picks the built-in colour with the least squared distance to the key's border: t is measured to
// transparent black, k_black to opaque black, w to opaque white. Grey (0.5, 0.5, 0.5, 1) gives
// 1.75, 0.75 and 0.75, and the tie goes to opaque black because white must be strictly nearer.
// Integer borders are measured against 1 too, so 255 in all four channels gives white.
VkBorderColor border_color(const SamplerKey& k) {
    float c[4];
    for (int i = 0; i < 4; ++i) {
        if (k.border_kind == 0)
            std::memcpy(&c[i], k.border + 4 * i, 4);
        else if (k.border_kind == 1) {
            int32_t v;
            std::memcpy(&v, k.border + 4 * i, 4);
            c[i] = float(v);
        } else {
            uint32_t v;
            std::memcpy(&v, k.border + 4 * i, 4);
            c[i] = float(v);
        }
    }
    const float sum = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + c[3] * c[3];
    // With a NaN channel the comparisons below are false, so the result is transparent black; the
    // cap does the same for squares that overflow to infinity.
    const float t = std::isnan(sum) ? 1.0e30f : std::min(sum, 1.0e30f);
    const float k_black = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + (c[3] - 1) * (c[3] - 1);
    const float w =
        (c[0] - 1) * (c[0] - 1) + (c[1] - 1) * (c[1] - 1) + (c[2] - 1) * (c[2] - 1) + (c[3] - 1) * (c[3] - 1);
    const bool opaque_black = t > k_black;
    const float dist = std::min(t, k_black);
    const bool ints = k.border_kind != 0;
    if (dist > w) return ints ? VK_BORDER_COLOR_INT_OPAQUE_WHITE : VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    if (opaque_black) return ints ? VK_BORDER_COLOR_INT_OPAQUE_BLACK : VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    return ints ? VK_BORDER_COLOR_INT_TRANSPARENT_BLACK : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
}

VkSampler dummy_sampler() {
    gfx::Device* d = device_now();
    SamplerCache& c = cache();
    if (!c.dummy && d) c.dummy = create(*d, plain_info(VK_FILTER_NEAREST));
    return c.dummy;
}

VkSampler reserved_sampler() {
    gfx::Device* d = device_now();
    SamplerCache& c = cache();
    if (!c.reserved && d) c.reserved = create(*d, plain_info(VK_FILTER_LINEAR));
    return c.reserved ? c.reserved : dummy_sampler();
}

VkSampler sampler_for(const SamplerKey& key) {
    gfx::Device* d = device_now();
    if (!d) return VK_NULL_HANDLE;
    SamplerCache& c = cache();
    const int32_t a = forced_anisotropy();
    const float b = lod_bias_offset();
    for (const LastSampler& l : c.last) {
        if (!l.sampler || l.anisotropy != a || std::memcmp(&l.bias, &b, 4) != 0 || !same_key(l.key, key))
            continue;
        static const bool rt_check = get_bool("nvn", "rt_check", false);
        if (rt_check) {
            const SamplerKey adj = adjusted_sampler_key(key, a, b);
            if (find(adj, sampler_key_hash(adj)) != l.sampler)
                log_message(LOG_WARN, "nvn.rtcheck", "mismatch: sampler_for last sampler");
        }
        return l.sampler;
    }
    const SamplerKey adj = adjusted_sampler_key(key, a, b);
    const uint64_t h = sampler_key_hash(adj);
    std::vector<Entry>& node = c.map[h];
    for (const Entry& e : node)
        if (same_key(e.key, adj)) {
            remember(key, a, b, e.sampler);
            return e.sampler;
        }
    VkSamplerCreateInfo ci = sampler_create_info(adj);
    // Declared outside the branch because ci.pNext may point at it until create returns.
    auto custom = gfx::vk_struct<VkSamplerCustomBorderColorCreateInfoEXT>(
        VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT);
    if (d->custom_border_color) {
        std::memcpy(&custom.customBorderColor, adj.border, 16);
        custom.format = VK_FORMAT_UNDEFINED;
        ci.pNext = &custom;
    }
    const VkSampler s = create(*d, ci);
    // A failure is not stored, so the next request for this key asks the driver again; the vector
    // left empty in the map just finds nothing.
    if (!s) {
        log_message(LOG_WARN, "nvn.tex", "vkCreateSampler failed: the dummy sampler is used");
        return dummy_sampler();
    }
    node.push_back({adj, s});
    remember(key, a, b, s);
    return s;
}

size_t sampler_cache_size() {
    size_t n = 0;
    for (const auto& [h, v] : cache().map)
        n += v.size();
    return n;
}

// Uses the device the samplers were made on rather than device_now, which would drop the handles
// undestroyed if the device had changed. The last four answers hold copies of destroyed handles
// and must be reset with the map, or sampler_for could return one. Vulkan requires that no pending
// command buffer still uses the samplers.
void release_samplers() {
    SamplerCache& c = cache();
    for (auto& [h, v] : c.map)
        for (Entry& e : v)
            destroy(c.device, e.sampler);
    c.map.clear();
    for (LastSampler& l : c.last)
        l = LastSampler{};
    destroy(c.device, c.dummy);
    destroy(c.device, c.reserved);
}

} // namespace zelk::nvn
