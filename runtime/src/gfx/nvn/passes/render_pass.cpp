// ensure_pass: the keep test, the reopening statistics, conflicts with the deferred attachment
// writes, one render scale for the attachments, attachment views and layouts, and the begin.
#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/passes/pass_prep.h"
#include "gfx/nvn/passes/pass_records.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_notices.h"
#include "gfx/nvn/textures/texture_rescale.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zelk::nvn {
namespace {

auto& vk() {
    return gfx::vk_entry_points;
}

// Rebuilds the description of each bound target and compares it slot by slot with the stored one,
// so the same textures in another order do not match. Depth is compared even when nothing is bound
// there, so adding or dropping a depth target also counts as a change.
bool same_targets(const ReplayState& rs, uint32_t count, const PassAttachment* colors,
                  const PassAttachment& depth) {
    if (rs.color_count != count) return false;
    for (uint32_t i = 0; i < count && i < 8; ++i)
        if (!(describe_target(rs.colors[i]) == colors[i])) return false;
    return describe_target(rs.depth) == depth;
}

// Turns the 32-bit integer formats into the float format with the same channels and leaves the
// others alone. attachment_view and ensure_pass both apply it to images with a mutable format, so
// the format recorded for the pass equals the one of the view; a change in one place must be made
// in both.
uint32_t retyped(uint32_t f) {
    switch (f) {
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
        return VK_FORMAT_R32_SFLOAT;
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT:
        return VK_FORMAT_R32G32_SFLOAT;
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    default:
        return f;
    }
}

// R32, R32G32 and R32G32B32A32 families (UINT, SINT, SFLOAT): the family's first member, else 0.
uint32_t family_of(uint32_t f) {
    // The range tests work because Vulkan numbers UINT, SINT and SFLOAT of one width in a row: R32
    // has 98, 99 and 100, so SINT (99) and SFLOAT (100) both give 98 and compare equal.
    if (f >= VK_FORMAT_R32_UINT && f <= VK_FORMAT_R32_SFLOAT) return VK_FORMAT_R32_UINT;
    if (f >= VK_FORMAT_R32G32_UINT && f <= VK_FORMAT_R32G32_SFLOAT) return VK_FORMAT_R32G32_UINT;
    if (f >= VK_FORMAT_R32G32B32A32_UINT && f <= VK_FORMAT_R32G32B32A32_SFLOAT)
        return VK_FORMAT_R32G32B32A32_UINT;
    return 0;
}

bool usable(const gpu::TexGpu* g) {
    return g && g->image.image && !g->no_image;
}

// Two Texture objects can stand for one GPU image, so comparing their addresses is not enough.
// Textures without a GPU side match only themselves: two null gpu pointers do not count as shared.
bool shares_image(Texture* a, Texture* b) {
    if (!a || !b) return false;
    if (a == b) return true;
    return a->gpu && b->gpu && a->gpu == b->gpu;
}

// Source masks of the narrow move into COLOR_ATTACHMENT_OPTIMAL, by old layout.
void colour_sources(uint32_t old, VkPipelineStageFlags2& stages, VkAccessFlags2& access) {
    // A move out of UNDEFINED drops the old contents, and the read-only layouts leave no writes
    // behind, so these cases wait for stages and pass no access mask. The depth attachment and
    // transfer destination cases must also make their writes available. An unlisted layout falls
    // back to waiting for all commands and all writes.
    switch (old) {
    case VK_IMAGE_LAYOUT_UNDEFINED:
        stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, access = 0;
        return;
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        stages = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        access = VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        return;
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
        stages = VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                 VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        access = 0;
        return;
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        stages = VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        access = 0;
        return;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT, access = 0;
        return;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT, access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        return;
    default:
        stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, access = VK_ACCESS_2_MEMORY_WRITE_BIT;
        return;
    }
}

// Records the layout change for the whole image, then updates current_layout, which is one value
// for all levels and layers; a barrier over just the bound level would make it untrue for the
// rest. It has to be recorded before vkCmdBeginRendering, because layouts cannot change inside the
// pass.
void to_colour_attachment(ReplayState& rs, gpu::TexGpu& g) {
    auto ib = gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    if (rs.tracked_barriers) {
        colour_sources(g.current_layout, ib.srcStageMask, ib.srcAccessMask);
        ib.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        ib.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    } else {
        ib.srcStageMask = ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        ib.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    }
    ib.oldLayout = VkImageLayout(g.current_layout);
    ib.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = g.image.image;
    // A 3D image has a single array layer in Vulkan, so its range runs to the end of the image
    // instead of using the layer_count field.
    ib.subresourceRange = {g.aspect, 0, g.level_count, 0,
                           g.image_type == VK_IMAGE_TYPE_3D ? VK_REMAINING_ARRAY_LAYERS : g.layer_count};
    auto di = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    vk().vkCmdPipelineBarrier2(rs.frame->cmd, &di);
    g.current_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

// Step 5: a bound target that an ended pass wrote in the same layout gets one barrier.
void settle_conflicts(ReplayState& rs) {
    PassRecords& pr = pass_records();
    if (pr.writes.empty()) return;
    // A target that changes layout is ordered by the barrier of that transition. Only when the
    // write, the image and the new pass all agree on the layout would no barrier be recorded, and
    // that is the case looked for here. Settled entries already had theirs.
    auto conflicts = [&](Texture* t, bool depth) {
        if (!t) return false;
        for (const PassWrite& w : pr.writes) {
            if (w.settled || !shares_image(w.texture.get(), t)) continue;
            const gpu::TexGpu* g = t->gpu;
            if (!depth) {
                if (usable(g) && g->current_layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL &&
                    w.layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL)
                    return true;
            } else {
                // In Vulkan 3 is DEPTH_STENCIL_ATTACHMENT_OPTIMAL and 4 is
                // DEPTH_STENCIL_READ_ONLY_OPTIMAL. The flag is read from rs.pass, so ensure_pass
                // must store the new value there before it calls this function.
                const uint32_t want = 3u + (rs.pass.depth_read_only ? 1u : 0u);
                if (w.layout == want && (usable(g) ? g->current_layout : 0u) == want) return true;
            }
        }
        return false;
    };
    // One barrier covers every listed write, so the search stops at the first conflict.
    bool hit = false;
    for (uint32_t i = 0; i < rs.color_count && i < 8 && !hit; ++i)
        hit = conflicts(rs.colors[i].texture.get(), false);
    if (!hit) hit = conflicts(rs.depth.texture.get(), true);
    if (!hit) return;
    static const bool narrow = get_bool("nvn", "narrow_pass_conflicts", true);
    // The narrow barrier orders attachment work only. The entries therefore stay in the list,
    // marked so that the next pass does not repeat the barrier, and still wait for a barrier that
    // covers other stages. The full barrier orders everything, so that branch can empty the list.
    if (narrow) {
        const VkPipelineStageFlags2 stages = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                             VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                                             VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        narrow_barrier(
            rs.frame->cmd, stages,
            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, stages,
            VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
            "ensure_pass", 986);
        for (PassWrite& w : pr.writes)
            w.settled = true;
    } else {
        full_barrier(rs.frame->cmd, "ensure_pass", 991);
        pr.writes.clear();
    }
}

// Step 9: every attachment at the smallest scale any of them wants.
float harmonise_scale(ReplayState& rs) {
    // Eight colour targets and the depth target at most; empty slots are left out.
    Texture* list[9];
    uint32_t n = 0;
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i)
        if (Texture* t = rs.colors[i].texture.get()) list[n++] = t;
    if (Texture* t = rs.depth.texture.get()) list[n++] = t;
    float lo = 0, hi = 0;
    bool any = false;
    // The first round gives each target the scale it wants by itself, and lo and hi collect what
    // the images have afterwards. The second round runs only when these differ: with a colour
    // target at 2.0 and depth at 1.0, lo is 1.0 and the colour target is asked to go down to 1.0.
    for (uint32_t i = 0; i < n; ++i) {
        gpu::TexGpu* g = ensure_texture_gpu(list[i]);
        if (!usable(g)) continue;
        const float want = target_render_scale(list[i]);
        if (want != g->render_scale) tex_rescale(list[i], *rs.frame, want, "used as a render target");
        const float s = g->render_scale; // what the image has now (a refused remake keeps its scale)
        lo = any ? std::min(lo, s) : s;
        hi = any ? std::max(hi, s) : s;
        any = true;
    }
    if (!any) return 1.0f;
    if (lo != hi)
        for (uint32_t i = 0; i < n; ++i) {
            gpu::TexGpu* g = ensure_texture_gpu(list[i]);
            if (usable(g) && g->render_scale != lo)
                tex_rescale(list[i], *rs.frame, lo, "a render target of the same pass cannot be scaled");
        }
    return lo;
}

// Loading and storing by default keeps the contents when drawing to the same targets is split over
// several passes. The view is filled in by ensure_pass; Vulkan discards writes to a colour slot
// whose view is null, so an unusable target can simply stay without one.
VkRenderingAttachmentInfo attachment_info() {
    auto a = gfx::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    return a;
}

// Lowers w and h to the size of one mip level, so calling it for each attachment leaves the
// smallest size, which the render area must not exceed. Level 3 of a 1280x720 image gives 160x90,
// and a side never drops below 1. Shifting a 32-bit value by 32 or more is undefined in C++, hence
// the separate case.
void level_extent(const gpu::TexGpu* g, const Texture& t, uint32_t level, uint32_t& w, uint32_t& h) {
    uint32_t width = g ? g->width : uint32_t(std::max(1, t.desc.width));
    uint32_t height = g ? g->height : uint32_t(std::max(1, t.desc.height));
    const uint32_t shift = level;
    width = shift >= 32 ? 1 : std::max(1u, width >> shift);
    height = shift >= 32 ? 1 : std::max(1u, height >> shift);
    w = std::min(w, width);
    h = std::min(h, height);
}

bool has_texture_slot(const PassAttachment& a) {
    return a.texture != nullptr;
}

} // namespace

// After this call ensure_pass compares this number, and no longer present_count, to decide when
// the label counter restarts.
void set_pass_label_frame(uint64_t frame) {
    pass_records().frame = frame;
    pass_records().frame_set = true;
}

// Turns a binding into the plain description that the pass stores and compares. It reads only the
// view and the texture's own fields and creates nothing on the GPU, which keeps the test for an
// unchanged pass cheap. View fields count only when their has_ flag is set, and negative levels or
// layers become 0.
PassAttachment describe_target(const RenderTarget& t) {
    PassAttachment a;
    Texture* tex = t.texture.get();
    a.texture = tex;
    const TextureViewDesc& v = t.view;
    const bool hv = t.has_view;
    if (hv && v.has_levels) a.level = uint32_t(std::max(0, v.base_level));
    // A 3D texture counts as one layer here, so without a layer range only its first slice is
    // attached, while an array texture is attached with all its layers.
    const uint32_t tex_layers =
        tex ? uint32_t(std::max(1, tex->desc.target == 2 /* 3D */ ? 1 : int32_t(tex->layer_count))) : 1;
    if (hv && v.has_layers) {
        a.base_layer = uint32_t(std::max(0, v.min_layer));
        // A num_layers of 0 stands for the rest of the texture: with 6 layers and a min_layer of 2
        // the target covers 4. If nothing is left after the first layer, the count stays 1.
        a.layer_count = v.num_layers >= 2 ? uint32_t(v.num_layers) : 1;
        if (v.num_layers == 0 && tex && tex->layer_count > a.base_layer)
            a.layer_count = tex->layer_count - a.base_layer;
    } else {
        a.base_layer = 0;
        a.layer_count = tex_layers >= 2 ? tex_layers : 1;
    }
    if (hv && v.has_format && v.format >= 1 && v.format <= 156)
        if (const NvnFormatInfo* row = nvn_format_info(int32_t(v.format)); row && row->nvn_format == v.format)
            a.format = row->vk_format;
    return a;
}

// Maps the requested format to one that fits the image as it is really stored, which matters when
// the image was made in another format than the game's. Other requests pass through unchanged,
// including 0, for which the callers take the image's own format.
uint32_t attachment_format(const gpu::TexGpu* g, uint32_t requested) {
    if (!g) return requested;
    if (g->float16_override &&
        (requested == VK_FORMAT_R8G8B8A8_UNORM || requested == VK_FORMAT_R8G8B8A8_SRGB))
        return g->format;
    // 157 to 184 are Vulkan's ASTC formats, where UNORM is odd and SRGB even, so the parity tells
    // which of the two was asked for.
    const bool astc = requested >= 157 && requested <= 184;
    if (!astc || !g->transcoded) return requested;
    const bool srgb = requested % 2 == 0;
    const uint32_t twin = gpu::srgb_twin_format(g->format);
    if (!twin) return g->format;
    // The member of the image's sRGB pair that matches the request's choice.
    const uint32_t lo = std::min(g->format, twin), hi = std::max(g->format, twin);
    const bool hi_is_srgb =
        hi == VK_FORMAT_R8G8B8A8_SRGB || hi == VK_FORMAT_B8G8R8A8_SRGB ||
        (hi >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && hi <= VK_FORMAT_BC7_SRGB_BLOCK && hi % 2 == 0);
    // With an image in R8G8B8A8_UNORM (37) and its twin R8G8B8A8_SRGB (43), hi is the sRGB member:
    // request 158 gives 43 and request 157 gives 37.
    return srgb == hi_is_srgb ? hi : lo;
}

float target_render_scale(Texture* texture) {
    gpu::TexGpu* g = texture ? ensure_texture_gpu(texture) : nullptr;
    if (!g) return 1.0f;
    if (g->native_pin) return 1.0f;
    // Transcoded and block-compressed images (131 to 184 spans BC, ETC2, EAC and ASTC) report the
    // scale they already have, so the first round of harmonise_scale does not try to rescale them.
    if (g->transcoded || (g->format >= 131 && g->format <= 184)) return g->no_image ? 1.0f : g->render_scale;
    return rt_scale_for(texture);
}

// Each step mixes in the hash so far, so the order of the slots matters. Textures go in by
// address, which makes the value useful only within one run and while the textures live. At most 8
// colours are read, and a null depth adds nothing.
uint64_t pass_key_hash(uint32_t count, const PassAttachment* colors, const PassAttachment* depth) {
    uint64_t h = 0xCBF29CE484222325ull ^ count;
    auto fold = [&](const PassAttachment& a) {
        const uint64_t v[4] = {reinterpret_cast<uint64_t>(a.texture), a.level,
                               (uint64_t(a.base_layer) << 32) | a.layer_count,
                               uint64_t(int64_t(int32_t(a.format)))};
        for (uint64_t x : v)
            h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    };
    for (uint32_t i = 0; i < std::min(count, 8u); ++i)
        fold(colors[i]);
    if (depth) fold(*depth);
    return h;
}

// Checks the level, layers and format against the image first, then looks for a cached view and
// creates one only if there is none. A null result means the target cannot be attached. The views
// stay in the image's own map, so callers must not destroy them.
VkImageView attachment_view(Texture* texture, uint32_t level, uint32_t base_layer, uint32_t layer_count,
                            uint32_t format) {
    gpu::TexGpu* g = texture ? ensure_texture_gpu(texture) : nullptr;
    if (!usable(g)) return VK_NULL_HANDLE;
    // The key joins the reason and the texture id, so a bad binding that returns with every pass
    // does not fill the log.
    auto fail = [&](const char* why) {
        if (seen_first_time(std::string("attachment ") + why + " " + std::to_string(texture->id)))
            log_message(LOG_WARN, "nvn.tex", "texture %u: %s", texture->id, why);
        return VkImageView(VK_NULL_HANDLE);
    };
    if (level >= g->level_count) return fail("attachment level out of range");
    // Slices of a 3D image are addressed as the layers of a 2D or 2D array view, so its depth
    // takes the place of the layer count.
    const uint32_t limit = g->image_type == VK_IMAGE_TYPE_3D ? g->depth : g->layer_count;
    const uint32_t c = layer_count >= 2 ? layer_count : 1;
    if (base_layer >= limit || base_layer + c > limit) return fail("attachment layers out of range");
    uint32_t f = attachment_format(g, format);
    if (!f) f = g->format;
    // Vulkan allows a view in another format only on an image created as mutable. Even then the
    // format must be the image's own, its sRGB twin or one of the same 32-bit family. The family
    // must not be 0, or any two formats outside the families would match.
    if (!g->mutable_format) {
        if (f != g->format) return fail("attachment format is not compatible with the image");
    } else {
        f = retyped(f);
        const bool ok = f == g->format || f == gpu::srgb_twin_format(g->format) ||
                        (family_of(g->format) && family_of(g->format) == family_of(f));
        if (!ok) return fail("attachment format is not compatible with the image");
    }
    gpu::ViewKey key{};
    key[0] = c == 1 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    key[1] = level;
    key[2] = 1;
    key[3] = base_layer;
    key[4] = c;
    key[5] = f;
    key[6] = g->aspect;
    key[11] = 0xA77Au; // attachment views apart from the sampled views of the same image
    // The last view found is tried before the map, since consecutive passes often use the same
    // one.
    if (g->last_view && g->last_key == key) return g->last_view;
    if (auto it = g->views.find(key); it != g->views.end()) {
        g->last_key = key;
        g->last_view = it->second;
        return it->second;
    }
    gfx::Device* d = render_device() ? render_device() : gpu_device();
    if (!d) return VK_NULL_HANDLE;
    auto ci = gfx::vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    ci.image = g->image.image;
    ci.viewType = c == 1 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    ci.format = VkFormat(f);
    ci.subresourceRange = {g->aspect, level, 1, base_layer, c};
    auto usage = gfx::vk_struct<VkImageViewUsageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
    // A view inherits the usage of its image, and creating it is invalid if its format does not
    // support one of those uses, as when an sRGB format has no storage support on an image with
    // storage usage. The unsupported bits are removed through VkImageViewUsageCreateInfo, chained
    // only when something was removed.
    if (!(g->aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))) {
        const VkImageUsageFlags three =
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        VkImageUsageFlags u = g->usage & three;
        VkFormatProperties fp{};
        vk().vkGetPhysicalDeviceFormatProperties(d->physical_device, VkFormat(f), &fp);
        if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
            u &= ~VkImageUsageFlags(VK_IMAGE_USAGE_SAMPLED_BIT);
        if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
            u &= ~VkImageUsageFlags(VK_IMAGE_USAGE_STORAGE_BIT);
        if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
            u &= ~VkImageUsageFlags(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        if (u != (g->usage & three)) {
            usage.usage = u;
            ci.pNext = &usage;
        }
    }
    VkImageView view = VK_NULL_HANDLE;
    if (vk().vkCreateImageView(d->device, &ci, nullptr, &view) != VK_SUCCESS) {
        log_message(LOG_WARN, "nvn.tex", "vkCreateImageView failed for a view of format %d", int(f));
        return VK_NULL_HANDLE;
    }
    g->views.emplace(key, view);
    gfx::vk_image_views_gauge().add(1);
    return view;
}

// Takes the farthest right and bottom edge over at most 16 viewports, adding the size without its
// sign because a viewport may be flipped. {0, 0, 1279.5, -720} gives 1280x720: fractions round up
// so that no covered pixel is cut off. Without viewports the result is 0x0.
Extent2 viewport_extent_of(const float (*viewports)[4], uint32_t count, uint32_t max_width,
                           uint32_t max_height) {
    if (!count) return {};
    float right = 0, bottom = 0;
    for (uint32_t i = 0; i < count && i < 16; ++i) {
        right = std::max(right, viewports[i][0] + std::fabs(viewports[i][2]));
        bottom = std::max(bottom, viewports[i][1] + std::fabs(viewports[i][3]));
    }
    auto side = [](float v, uint32_t cap) {
        return v > 0 ? std::min<uint32_t>(cap, uint32_t(std::ceil(double(v)))) : 0u;
    };
    return {side(right, max_width), side(bottom, max_height)};
}

Extent2 viewport_extent(const ReplayState& rs) {
    gfx::Device* d = gpu_device();
    const uint32_t mw = d ? d->properties.limits.maxFramebufferWidth : 16384;
    const uint32_t mh = d ? d->properties.limits.maxFramebufferHeight : 16384;
    return viewport_extent_of(rs.viewports, rs.viewport_count, mw, mh);
}

// Unlike the keep test in ensure_pass, this ignores the depth read-only flag and the size, so a
// true result does not mean that ensure_pass would keep the pass.
bool targets_match_pass(const ReplayState& rs) {
    const OpenPass& p = rs.pass;
    return p.open && same_targets(rs, p.color_count, p.colors, p.depth);
}

// Keeps the open pass or ends it, orders the earlier writes, brings the targets to one scale and
// into their layouts, and begins a new pass. On false no pass is open for the draw, although the
// old one may have been ended and barriers recorded.
bool ensure_pass(ReplayState& rs, bool depth_read_only, bool viewport_extent_on) {
    if (!rs.frame) return false;
    OpenPass& p = rs.pass;
    PassRecords& pr = pass_records();
    Extent2 wanted{};
    // The size matters only for draws without targets. It stays 0x0 otherwise, so the size part of
    // the keep test always holds; a 640x360 draw also fits an open 1280x720 pass, while a
    // 1920x1080 one needs a new pass.
    if (viewport_extent_on && rs.color_count == 0 && !rs.depth.texture) wanted = viewport_extent(rs);
    // The keep test touches only the bindings and the open pass.
    if (p.open && p.color_count == rs.color_count && p.depth_read_only == depth_read_only &&
        same_targets(rs, p.color_count, p.colors, p.depth) && wanted.width <= p.width &&
        wanted.height <= p.height)
        return true;
    end_pass(rs, true, "ensure_pass", 969);
    // The same targets return right after their pass was closed, so the break is counted under the
    // reason that closed it. Passes without any target are left out.
    if (pr.closed.valid && same_targets(rs, pr.closed.color_count, pr.closed.colors, pr.closed.depth) &&
        (rs.color_count != 0 || rs.depth.texture))
        count_reason(kPassesReopened, pr.closed.site, pr.closed.line);
    pr.closed.valid = false;
    // Stored before settle_conflicts, which works out the wanted depth layout from it.
    p.depth_read_only = depth_read_only;
    settle_conflicts(rs);
    split_at_pass_boundary(rs);
    prepare_ahead_of_pass(rs);
    gpu_mark(rs, "gap");

    // Has to come before the loop below, because rescaling can replace an image, and the layouts,
    // views and sizes must be taken from the final one.
    const float scale = harmonise_scale(rs);
    // The reset also clears the read-only flag set above, so it is written again.
    p = OpenPass{};
    p.depth_read_only = depth_read_only;
    p.scale = scale;
    p.color_count = std::min(rs.color_count, 8u);
    VkRenderingAttachmentInfo colors[8], depth = attachment_info();
    // The largest value means that no attachment has set a size yet; the minimum over the
    // attachments replaces it, and the checks after the loops test for it.
    uint32_t width = ~0u, height = ~0u;
    uint32_t layers = ~0u;
    for (uint32_t i = 0; i < p.color_count; ++i) {
        colors[i] = attachment_info();
        const PassAttachment a = describe_target(rs.colors[i]);
        p.colors[i] = a;
        p.textures[i] = a.texture;
        p.levels[i] = a.level;
        p.first_layers[i] = a.base_layer;
        if (!a.texture) continue;
        gpu::TexGpu* g = ensure_texture_gpu(a.texture);
        if (!usable(g)) continue;
        // Read before the transition, which overwrites current_layout. An image that was still
        // undefined has no contents to load, so it is cleared instead.
        const bool undefined = g->current_layout == VK_IMAGE_LAYOUT_UNDEFINED;
        if (g->current_layout != VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL) {
            to_colour_attachment(rs, *g);
            notify_texture_layout(a.texture, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        }
        mark_gpu_written(a.texture);
        const VkImageView view = attachment_view(a.texture, a.level, a.base_layer, a.layer_count, a.format);
        if (!view) continue;
        colors[i].imageView = view;
        colors[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        colors[i].loadOp = undefined ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        // Repeats the format choice of attachment_view, because a pipeline used in the pass must
        // name the same attachment formats as the views.
        uint32_t f = attachment_format(g, a.format);
        if (!f) f = g->format;
        if (g->mutable_format) f = retyped(f);
        p.formats[i] = f;
        level_extent(g, *a.texture, a.level, width, height);
        layers = std::min(layers, std::max(1u, a.layer_count));
    }
    p.depth = describe_target(rs.depth);
    p.textures[8] = p.depth.texture;
    p.levels[8] = p.depth.level;
    p.first_layers[8] = p.depth.base_layer;
    bool have_depth = false;
    if (Texture* t = p.depth.texture) {
        gpu::TexGpu* g = ensure_texture_gpu(t);
        if (usable(g)) {
            const bool undefined = g->current_layout == VK_IMAGE_LAYOUT_UNDEFINED;
            const uint32_t layout = depth_read_only ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                    : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            transition_texture(t, *rs.frame, layout);
            if (!depth_read_only) mark_gpu_written(t);
            if (const VkImageView view = attachment_view(t, p.depth.level, p.depth.base_layer,
                                                         p.depth.layer_count, p.depth.format)) {
                depth.imageView = view;
                depth.imageLayout = VkImageLayout(layout);
                // A clear is a write, so it is chosen only when the pass may write depth; a
                // read-only pass loads even if the image was undefined.
                depth.loadOp =
                    undefined && !depth_read_only ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
                depth.clearValue.depthStencil = {1.0f, 0};
                have_depth = true;
                p.formats[8] = g->format;
                p.depth_has_stencil = (g->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
                level_extent(g, *t, p.depth.level, width, height);
                layers = std::min(layers, std::max(1u, p.depth.layer_count));
            }
        }
    }
    if (width == ~0u && wanted.width && wanted.height) width = wanted.width, height = wanted.height;
    if (width == ~0u) {
        gfx::Device* d = gpu_device();
        // No attachment gave a size and no viewport did either. Transform feedback still needs an
        // open pass to capture in, so it gets one of 1x1; any other draw gets none.
        if (!(rs.xfb_active && d && d->transform_feedback)) {
            p.open = false;
            return false;
        }
        width = height = 1;
    }
    p.width = width;
    p.height = height;
    // The sample count of the first attachment with a texture: colours in slot order, then depth.
    p.samples = 1;
    for (uint32_t i = 0; i < 9; ++i) {
        const PassAttachment& a = i < 8 ? p.colors[i] : p.depth;
        if (i < 8 && i >= p.color_count) continue;
        if (!has_texture_slot(a) || !a.texture->gpu) continue;
        p.samples = std::max(1u, a.texture->gpu->samples);
        break;
    }
    p.layers = layers == ~0u ? 1 : layers;
    auto ri = gfx::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {width, height}};
    ri.layerCount = p.layers;
    ri.colorAttachmentCount = p.color_count;
    ri.pColorAttachments = colors;
    if (have_depth) {
        ri.pDepthAttachment = &depth;
        if (p.depth_has_stencil) ri.pStencilAttachment = &depth;
    }
    gpu_mark(rs, "pass setup");
    vk().vkCmdBeginRendering(rs.frame->cmd, &ri);
    p.open = true;
    p.draws_at_begin = gpu_counters()[kCntDraws];
    const int64_t labels = replay_settings().pass_labels;
    // The counter restarts at 0 with each new frame number. The first pass of a frame at 1280x720
    // with one colour target of format 37 and depth format 126 is labelled "p000 1280x720 c1:37
    // d126".
    if (labels > 0) {
        const uint64_t frame = pr.frame_set ? pr.frame : present_count();
        if (frame != pr.label_frame) pr.label_counter = 0, pr.label_frame = frame;
        char text[64];
        std::snprintf(text, sizeof text, "p%03u %ux%u c%u:%d d%d", pr.label_counter, width, height,
                      p.color_count, int(p.formats[0]), int(p.formats[8]));
        pr.last_label = text;
        auto label = gfx::vk_struct<VkDebugUtilsLabelEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT);
        label.pLabelName = text;
        // The entry point is null when the debug utils extension is not enabled. label_open
        // records that a label was really begun, so that the begin and end calls stay paired.
        if (vk().vkCmdBeginDebugUtilsLabelEXT) {
            vk().vkCmdBeginDebugUtilsLabelEXT(rs.frame->cmd, &label);
            p.label_open = true;
        }
        ++pr.label_counter;
    }
    count(kCntPasses);
    rs.bound_state_flags |= kBoundPipeline;
    return true;
}

} // namespace zelk::nvn
