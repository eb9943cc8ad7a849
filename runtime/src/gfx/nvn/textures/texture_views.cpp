/*
 * Turns a view request on a texture into a Vulkan image view that can be sampled, or refuses it
 * with a warning. view_for translates levels, layers, format and aspect to what the image really
 * has, checks each, and packs the outcome into a key; view_by_key then finds or creates the view
 * in the image's own cache. present_view takes the same path with a fixed key. The binding memo at
 * the end is separate: a process-wide hash table whose entries last for one submission and which
 * takes no lock, so its calls must not overlap.
 */
#include "gfx/nvn/textures/texture_views.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/residency_ops.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zelk::nvn {
namespace {

bool astc_format(uint32_t f) {
    return f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
}
bool srgb_astc(uint32_t f) {
    // In Vulkan's numbering each ASTC block size has UNORM followed by SRGB, so an odd offset from
    // the first format means sRGB.
    return astc_format(f) && (f - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) % 2 == 1;
}
bool srgb_format(uint32_t f) {
    static constexpr uint32_t kSrgb[] = {VK_FORMAT_BC1_RGB_SRGB_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK,
                                         VK_FORMAT_BC2_SRGB_BLOCK,     VK_FORMAT_BC3_SRGB_BLOCK,
                                         VK_FORMAT_BC7_SRGB_BLOCK,     VK_FORMAT_R8G8B8A8_SRGB,
                                         VK_FORMAT_B8G8R8A8_SRGB};
    return srgb_astc(f) || std::find(std::begin(kSrgb), std::end(kSrgb), f) != std::end(kSrgb);
}

// The 32-bit channel families (uint, sint, float members in that order) and which member a format is.
int channel_family(uint32_t f, uint32_t* base) {
    // R32G32_SINT, for example, gives the base R32G32_UINT and returns 1. The base is left
    // unwritten when the result is -1, so callers test the result before using it.
    for (uint32_t b : {uint32_t(VK_FORMAT_R32_UINT), uint32_t(VK_FORMAT_R32G32_UINT),
                       uint32_t(VK_FORMAT_R32G32B32A32_UINT)})
        if (f >= b && f < b + 3) {
            *base = b;
            return int(f - b);
        }
    return -1;
}

// Vulkan format numbers in UINT, SINT pairs. A format missing here is treated as float, so an
// added integer format belongs in this table and, if signed, also in the list inside
// texture_sample_kind.
constexpr uint32_t kIntFormats[] = {13, 14, 20, 21, 27, 28, 41, 42,  68,  69,  74,  75,  81,
                                    82, 88, 89, 95, 96, 98, 99, 101, 102, 104, 105, 107, 108};
} // namespace

uint32_t texture_sample_kind(uint32_t f, bool stencil) {
    // Decided before the format is looked at: stencil reads as unsigned integers, while the
    // combined depth-stencil formats are not in the table and would come out as float.
    if (stencil) return kSampleUint;
    if (std::find(std::begin(kIntFormats), std::end(kIntFormats), f) == std::end(kIntFormats))
        return kSampleFloat;
    // In these families UINT precedes SINT.
    const bool sint = f == 14 || f == 21 || f == 28 || f == 42 || f == 69 || f == 75 || f == 82 || f == 89 ||
                      f == 96 || f == 99 || f == 102 || f == 105 || f == 108;
    return sint ? kSampleSint : kSampleUint;
}

namespace {

std::string describe(const Texture& t) {
    return "texture " + std::to_string(t.id) + " (" + (t.format_row ? t.format_row->name : "?") + " " +
           std::to_string(t.desc.width) + "x" + std::to_string(t.desc.height) + ")";
}

// Returns the null view so that callers can refuse in one statement. A message is logged once per
// distinct text, which includes the texture id, because a bad binding would otherwise repeat its
// warning on every draw.
VkImageView refuse(const Texture& t, const char* reason) {
    static std::mutex mutex;
    static std::set<std::string> seen;
    const std::string text = "view " + describe(t) + " " + reason;
    bool first;
    {
        std::lock_guard lock(mutex);
        first = seen.insert(text).second;
    }
    if (first) log_message(LOG_WARN, "nvn.tex", "%s", text.c_str());
    return VK_NULL_HANDLE;
}

VkFormatFeatureFlags features(gfx::Device& d, uint32_t format) {
    VkFormatProperties p{};
    gfx::vk_entry_points.vkGetPhysicalDeviceFormatProperties(d.physical_device, VkFormat(format), &p);
    return p.optimalTilingFeatures;
}

// Two caches avoid asking the driver on each draw: the last format asked for, then a map per
// image. The lean_draws setting only switches the first shortcut; the map is used either way.
bool sampled_ok(gfx::Device& d, gpu::TexGpu& g, uint32_t format) {
    static const bool lean = get_bool("nvn", "lean_draws", true);
    if (lean && format == g.last_support_format) return g.last_support;
    auto it = g.sampled_support.find(format);
    if (it == g.sampled_support.end())
        it = g.sampled_support
                 .emplace(format, (features(d, format) & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) != 0)
                 .first;
    g.last_support_format = format;
    g.last_support = it->second;
    return it->second;
}

// No row asks for A1R5G5B5 itself: such an image stands in for A1B5G5R5 (which the device lacks),
// so its red and blue bits are the other way round and every view swaps them back.
VkComponentMapping swap_red_blue(VkComponentMapping m) {
    auto swap = [](VkComponentSwizzle c, VkComponentSwizzle identity) {
        // Identity has to be resolved to its own channel first, or it would escape the swap: an
        // all-identity mapping becomes B, G, R, A. Constant zero and one pass through unchanged.
        if (c == VK_COMPONENT_SWIZZLE_IDENTITY) c = identity;
        if (c == VK_COMPONENT_SWIZZLE_R) return VK_COMPONENT_SWIZZLE_B;
        if (c == VK_COMPONENT_SWIZZLE_B) return VK_COMPONENT_SWIZZLE_R;
        return c;
    };
    return {swap(m.r, VK_COMPONENT_SWIZZLE_R), swap(m.g, VK_COMPONENT_SWIZZLE_G),
            swap(m.b, VK_COMPONENT_SWIZZLE_B), swap(m.a, VK_COMPONENT_SWIZZLE_A)};
}

// The key must fully describe the view, since a hit returns the cached handle without looking at
// type or swizzle; callers have to pass the same values in both places. A failed creation is not
// cached, so the next request tries again.
VkImageView view_by_key(gfx::Device& d, gpu::TexGpu& g, const gpu::ViewKey& key, VkImageViewType type,
                        const VkComponentMapping& swizzle) {
    if (g.last_view && key == g.last_key) return g.last_view;
    if (auto it = g.views.find(key); it != g.views.end()) {
        g.last_key = key;
        return g.last_view = it->second;
    }
    auto ci = gfx::vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    ci.image = g.image.image;
    ci.viewType = type;
    ci.format = VkFormat(key[5]);
    ci.components = g.format == VK_FORMAT_A1R5G5B5_UNORM_PACK16 ? swap_red_blue(swizzle) : swizzle;
    // Key entries 1 to 4 are base level, level count, base layer and layer count; entry 6 is the
    // aspect, which Vulkan wants first.
    ci.subresourceRange = {key[6], key[1], key[2], key[3], key[4]};
    auto usage_info =
        gfx::vk_struct<VkImageViewUsageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
    // A view inherits the image's usage unless told otherwise, and creation is invalid when its
    // format lacks a feature for that usage. An sRGB view of a storage image is the typical case:
    // the storage bit is dropped for the view alone.
    if (key[6] == VK_IMAGE_ASPECT_COLOR_BIT) {
        const uint32_t wanted = g.usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        const VkFormatFeatureFlags f = features(d, key[5]);
        uint32_t usage = wanted;
        if (!(f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) usage &= ~uint32_t(VK_IMAGE_USAGE_SAMPLED_BIT);
        if (!(f & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) usage &= ~uint32_t(VK_IMAGE_USAGE_STORAGE_BIT);
        if (!(f & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
            usage &= ~uint32_t(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        // A view's usage leaves out what its format cannot do (the image's other formats can).
        if (usage != wanted) {
            usage_info.usage = usage;
            ci.pNext = &usage_info;
        }
    }
    VkImageView view = VK_NULL_HANDLE;
    if (gfx::vk_entry_points.vkCreateImageView(d.device, &ci, nullptr, &view) != VK_SUCCESS) {
        log_message(LOG_WARN, "nvn.tex", "vkCreateImageView failed for a view of format %d", int(key[5]));
        return VK_NULL_HANDLE;
    }
    g.views.emplace(key, view);
    gfx::vk_image_views_gauge().add(1);
    g.last_key = key;
    return g.last_view = view;
}

// The format a transcoded image offers for an ASTC request: its own family in the request's colour space.
uint32_t transcoded_view_format(uint32_t image_format, uint32_t request) {
    const bool want_srgb = srgb_astc(request);
    if (astc_format(image_format)) {
        // The block size comes from the image and only the colour space from the request: a 4x4
        // SRGB image asked for 8x8 UNORM offers 4x4 UNORM.
        const uint32_t unorm = image_format - (srgb_astc(image_format) ? 1 : 0);
        return want_srgb ? unorm + 1 : unorm;
    }
    // A BC7 UNORM image asked for an ASTC SRGB format offers BC7 SRGB; a format without a twin is
    // offered as it is.
    const uint32_t twin = gpu::srgb_twin_format(image_format);
    if (!twin) return image_format;
    const bool own_srgb = srgb_format(image_format);
    return want_srgb == own_srgb ? image_format : twin;
}

} // namespace

// Each step relies on the ones before it: levels and layers are fitted to the image, then the
// format is settled, and only then can the aspect and numeric kind be compared with what the
// shader expects. The use is stamped before these checks, so a refused request still counts as a
// use.
VkImageView view_for(Texture* t, const ViewRequest& r) {
    gfx::Device* dev = render_device();
    if (!t || !dev) return VK_NULL_HANDLE;
    gpu::TexGpu* g = ensure_texture_gpu(t);
    if (!g) return VK_NULL_HANDLE;
    g->last_use_present.store(present_count() + 1, std::memory_order_relaxed);
    stamp_texture_use(*g);

    // Levels, against the image's (which may lack the top levels).
    const uint32_t d = g->dropped_levels;
    // Requested levels count from the full texture, while the image may start further down. With 2
    // levels dropped, a request for levels 1 to 4 gives base 0 and count 1 + 4 - 2 - 0 = 3, the
    // image's levels 0 to 2. A request lying wholly in the dropped levels gets the first level
    // that remains. A count of 0 means everything from the base on.
    const uint32_t base = r.base_level > d ? r.base_level - d : 0;
    uint32_t count = r.level_count;
    if (count) count = r.base_level + count > d + base ? r.base_level + count - d - base : 1;
    if (base >= g->level_count) return refuse(*t, "base level out of range");
    if (!count) count = g->level_count - base;
    if (base + count > g->level_count) return refuse(*t, "level range out of range");

    const bool is_3d = g->image_type == VK_IMAGE_TYPE_3D;
    // For a 3D image the depth slices take the place of layers, so 2D and 2D array requests are
    // checked against the depth.
    const uint32_t layers = is_3d ? g->depth : g->layer_count;
    uint32_t layer_count = 1;
    switch (r.type) {
    case VK_IMAGE_VIEW_TYPE_2D:
        if (r.base_layer >= layers) return refuse(*t, "2D view of a layer out of range");
        break;
    case VK_IMAGE_VIEW_TYPE_3D:
        if (!is_3d || r.base_layer != 0) return refuse(*t, "3D view of an image that is not 3D");
        break;
    case VK_IMAGE_VIEW_TYPE_CUBE:
        if (is_3d || !g->cube_compatible || r.base_layer % 6 || r.base_layer + 6 > layers)
            return refuse(*t, "cube needs a cube-compatible image of 6 layers");
        layer_count = 6;
        break;
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
        // A count of 0 means the remaining layers: base 6 of 12 gives 6. A base past the end
        // yields 0 and is refused, which keeps the unsigned subtraction from wrapping.
        layer_count = r.layer_count ? r.layer_count : (r.base_layer < layers ? layers - r.base_layer : 0);
        if (!layer_count || r.base_layer + layer_count > layers)
            return refuse(*t, "2D array layer range out of range");
        break;
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
        layer_count = r.layer_count ? r.layer_count : (r.base_layer < layers ? layers - r.base_layer : 0);
        if (is_3d || !g->cube_compatible || !layer_count || layer_count % 6 || r.base_layer % 6 ||
            r.base_layer + layer_count > layers)
            return refuse(*t, "cube array needs a cube-compatible image with a multiple of 6 layers");
        break;
    default:
        return refuse(*t, "1D views are not supported (the image is 2D with height 1)");
    }

    // Format.
    uint32_t format = g->format;
    // These cases keep a request that names the format the game knows from being compared with a
    // substitute: a fallback format, a float16 override or a transcoded image. Other requests are
    // taken literally and have to pass the compatibility test below.
    if (r.format) {
        const NvnFormatInfo* row = t->format_row;
        if (row && r.format == row->vk_format && g->format == row->fallback_vk_format)
            format = g->format;
        else if (g->float16_override &&
                 (r.format == VK_FORMAT_R8G8B8A8_SRGB || r.format == VK_FORMAT_R8G8B8A8_UNORM))
            format = g->format;
        else if (astc_format(r.format) && g->transcoded)
            format = transcoded_view_format(g->format, r.format);
        else
            format = r.format;
    }
    uint32_t family = 0, image_family = 0;
    if (g->mutable_format && r.expected_kind != kSampleAny && channel_family(format, &family) >= 0) {
        // Members are uint, sint, float; kinds are float 1, sint 2, uint 3.
        static constexpr int kMember[] = {-1, 2, 1, 0};
        // Reinterprets 32-bit channels as the type the shader reads. An R32_SFLOAT image sampled
        // as uint gives R32_UINT + 0, so the bits arrive unconverted. The candidate is taken only
        // if it is the image's own format or in the same family.
        const uint32_t candidate = family + uint32_t(kMember[r.expected_kind]);
        const int image_member = channel_family(g->format, &image_family);
        if (candidate == g->format || (image_member >= 0 && image_family == family)) format = candidate;
    }
    if (format != g->format) {
        const bool same_family = channel_family(format, &family) >= 0 &&
                                 channel_family(g->format, &image_family) >= 0 && family == image_family;
        // A different format needs a mutable image and must be either its sRGB twin or another
        // member of its 32-bit channel family.
        if (!g->mutable_format || (gpu::srgb_twin_format(g->format) != format && !same_family)) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "view format %d is not compatible with the image's %d (NVN texture format %d, "
                          "image mutable %d)",
                          int(format), int(g->format), t->desc.format, int(g->mutable_format));
            return refuse(*t, text);
        }
    }

    // Aspect and numeric kind.
    uint32_t aspect = g->aspect;
    if (aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) && r.depth_stencil_mode != 2)
        aspect = r.depth_stencil_mode == 1 ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_STENCIL_BIT;
    const uint32_t kind = texture_sample_kind(format, aspect == VK_IMAGE_ASPECT_STENCIL_BIT);
    // Reached with a mismatch only when the reinterpretation above could not help, for example
    // with an RGBA8 UNORM image and an integer sampler.
    if (r.expected_kind != kSampleAny && r.expected_kind != kind)
        return refuse(*t, "sampled numeric type does not match the shader");
    if (r.depth_compare && !(aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
        return refuse(*t, "depth comparison needs a depth aspect");
    if (!sampled_ok(*dev, *g, format)) return refuse(*t, "view format does not support sampling");

    // The order is the one view_by_key indexes. Levels are already relative to the image, so
    // requests that differ only in dropped levels can share a view.
    const gpu::ViewKey key = {uint32_t(r.type),
                              base,
                              count,
                              r.base_layer,
                              layer_count,
                              format,
                              aspect,
                              uint32_t(r.swizzle.r),
                              uint32_t(r.swizzle.g),
                              uint32_t(r.swizzle.b),
                              uint32_t(r.swizzle.a),
                              0};
    return view_by_key(*dev, *g, key, r.type, r.swizzle);
}

// Shows level 0 and layer 0 in the image's own format, except that a mutable sRGB image is viewed
// through its linear counterpart, so that sampling does not decode the colours. The four zeros in
// the key are the identity swizzle, matching the empty component mapping passed along.
VkImageView present_view(Texture* t) {
    gfx::Device* dev = render_device();
    gpu::TexGpu* g = t && dev ? ensure_texture_gpu(t) : nullptr;
    if (!g) return VK_NULL_HANDLE;
    g->presented = 1;
    uint32_t format = g->format;
    if (g->mutable_format && srgb_format(format))
        format = astc_format(format) ? format - 1 : gpu::srgb_twin_format(format);
    const gpu::ViewKey key = {uint32_t(VK_IMAGE_VIEW_TYPE_2D), 0, 1, 0, 1, format, g->aspect, 0, 0, 0, 0, 0};
    return view_by_key(*dev, *g, key, VK_IMAGE_VIEW_TYPE_2D, VkComponentMapping{});
}

namespace {
// An entry is live only when its generation equals the table's; any other slot counts as empty.
// The table starts at generation 1 so that fresh entries, at 0, are empty.
struct MemoEntry {
    uint64_t key = 0, generation = 0;
    const void* value = nullptr;
};
struct Memo {
    std::vector<MemoEntry> slots = std::vector<MemoEntry>(8192);
    uint64_t generation = 1;
    size_t live = 0;
};
Memo& memo() {
    static Memo m;
    return m;
}
// The mask works only for a power of two, which holds because the table starts at 8192 slots and
// grows by doubling.
size_t memo_slot(uint64_t key, size_t slots) {
    uint64_t h = (key ^ (key >> 33)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return size_t(h & (slots - 1));
}
// Probes linearly from the hashed slot and ends at the first empty one or at the same key, whose
// value is replaced. The loop has no other exit, so the table must have a free slot;
// binding_memo_put sees to that before it inserts.
void memo_insert(Memo& m, uint64_t key, const void* value) {
    for (size_t i = memo_slot(key, m.slots.size());; i = (i + 1) & (m.slots.size() - 1)) {
        MemoEntry& e = m.slots[i];
        if (e.generation != m.generation) {
            e = {key, m.generation, value};
            ++m.live;
            return;
        }
        if (e.key == key) {
            e.value = value;
            return;
        }
    }
}
} // namespace

void binding_memo_put(uint64_t key, const void* value) {
    Memo& m = memo();
    // Keeps the table at most half full: with 8192 slots, the put that finds 4096 live entries
    // doubles it to 16384. Entries move by hashing again, because the mask has changed; those of
    // earlier submissions are dropped, and live restarts at 0 because memo_insert counts again.
    if (m.slots.size() < 2 * m.live + 2) {
        std::vector<MemoEntry> old = std::move(m.slots);
        m.slots.assign(old.size() * 2, MemoEntry{});
        m.live = 0;
        for (const MemoEntry& e : old)
            if (e.generation == m.generation) memo_insert(m, e.key, e.value);
    }
    memo_insert(m, key, value);
}

// An empty slot ends the search, which is sound because entries are not removed one by one within
// a generation. A stored null value looks the same as a missing key.
const void* binding_memo_get(uint64_t key) {
    Memo& m = memo();
    for (size_t i = memo_slot(key, m.slots.size());; i = (i + 1) & (m.slots.size() - 1)) {
        const MemoEntry& e = m.slots[i];
        if (e.generation != m.generation) return nullptr;
        if (e.key == key) return e.value;
    }
}

// Raising the generation empties the table in one step, without clearing its slots; the table
// keeps the size it has grown to.
void binding_memo_next_submission() {
    Memo& m = memo();
    ++m.generation;
    m.live = 0;
}

size_t binding_memo_slots() {
    return memo().slots.size();
}

} // namespace zelk::nvn
