/*
 * Turns one image binding of a shader layout into the Vulkan value a descriptor write needs: a
 * sampled view with its sampler, a storage view, or a texel buffer view. Each path resolves the
 * bound texture, tries to get a view that suits the shader's declaration, and falls back to a
 * dummy when a step fails. The image dummies must exist by then, so prepare_dummies and
 * sample_kind_variants have to run before the bindings are read. Two function-local statics carry
 * state between calls: the kind bytes of the current variant layout, and the scene texture with
 * its upscaled view. release_texture_objects drops the latter together with the caches that the
 * bindings draw on.
 */
#include "gfx/nvn/bind/image_bindings.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/bind/draw_targets.h"
#include "gfx/nvn/bind/sampler_cache.h"
#include "gfx/nvn/bind/texture_dummies.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/memory/buffer_views.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/memory/texel_views.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/nvn/textures/view_support.h"

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

namespace zelk::nvn {
namespace {

using gfx::spirv::ShaderBinding;

// The depth flag is tested before the scalar type, so a comparison sampler gets the depth dummy
// whatever scalar it declares. A binding without a record counts as float.
DummyKind kind_of(const ShaderBinding* r) {
    if (!r) return kDummyFloat;
    if (r->image.depth == 1) return kDummyDepth;
    return r->image.scalar == gfx::spirv::SCALAR_SINT   ? kDummySint
           : r->image.scalar == gfx::spirv::SCALAR_UINT ? kDummyUint
                                                        : kDummyFloat;
}

// Unlike kind_of there is no depth case: a comparison sampler is reported by its scalar type, and
// the view request carries the comparison in a flag of its own.
uint32_t sample_kind(const ShaderBinding* r) {
    if (!r) return kSampleFloat;
    return r->image.scalar == gfx::spirv::SCALAR_SINT   ? kSampleSint
           : r->image.scalar == gfx::spirv::SCALAR_UINT ? kSampleUint
                                                        : kSampleFloat;
}

// SPIR-V Dim codes: 0 1D, 1 2D, 2 3D, 3 cube (others read as 2D).
VkImageViewType view_type_of(const ShaderBinding* r) {
    // Without a record the binding is treated as a plain 2D view, which keeps the dummy lookups
    // and the view requests in step.
    return r ? binding_view_type(r->image.dim, r->image.arrayed != 0) : VK_IMAGE_VIEW_TYPE_2D;
}

// The variant layout and its kind bytes (render thread).
struct VariantKinds {
    // Compared by address only. While it is null or another layout, the bytes below are ignored.
    const ProgLayout* layout = nullptr;
    // One byte per binding, at the binding's index in the layout. Zero means the kind declared by
    // the shader stands.
    std::vector<uint8_t> kinds;
};
VariantKinds& variant_kinds() {
    static VariantKinds v;
    return v;
}
uint8_t variant_kind(const ProgLayout* layout, size_t index) {
    const VariantKinds& v = variant_kinds();
    // The bytes count only for the layout they were marked for. The size test covers an index
    // beyond the bytes last assigned.
    return v.layout == layout && index < v.kinds.size() ? v.kinds[index] : 0;
}
// Meant for a non-zero kind byte: whatever is not signed is taken as unsigned.
DummyKind variant_dummy(uint8_t kind) {
    return kind == kSampleSint ? kDummySint : kDummyUint;
}

// exchange hands back the old value, so one caller gets true even if several threads race. Relaxed
// order is enough because the flag publishes no other data.
bool once(std::atomic<bool>& flag) {
    return !flag.exchange(true, std::memory_order_relaxed);
}

// {kind, shader, binding index, texture id}, remembered up to 4096 keys.
bool first_time(uint32_t kind, const void* shader, size_t binding, uint32_t id) {
    // The kind number keeps the messages apart for the same texture and binding: 1 is a missing
    // sampled view, 2 a texture read as a texel buffer, 3 a missing buffer view.
    return first_sighting(kind, uint64_t(reinterpret_cast<uintptr_t>(shader)), binding, id);
}

// Codes 0 to 5 are zero, one, R, G, B, A in Vulkan's order, but Vulkan puts IDENTITY first, hence
// the added one: code 2 becomes 3, VK_COMPONENT_SWIZZLE_R.
VkComponentSwizzle swizzle(uint32_t code) {
    // Negative codes end up here too, since callers cast them to unsigned first: -1 arrives as
    // 4294967295.
    if (code > 5) {
        count_unknown_enum();
        return VK_COMPONENT_SWIZZLE_IDENTITY;
    }
    return VkComponentSwizzle(code + 1);
}

// The texture is one of the open pass's colour attachments (or shares the image of one).
bool is_colour_attachment(const ReplayState& rs, Texture* t) {
    // With no pass open nothing is attached, and what the pass fields still hold is not looked at.
    if (!rs.pass.open) return false;
    for (uint32_t i = 0; i < rs.pass.color_count && i < 8; ++i) {
        Texture* a = rs.pass.textures[i];
        if (!a) continue;
        if (a == t) return true;
        gpu::TexGpu* ag = ensure_texture_gpu(a);
        gpu::TexGpu* tg = ensure_texture_gpu(t);
        // Two Texture objects can stand on one VkImage, so the handles are compared as well as the
        // pointers. The null test keeps two textures without an image from counting as equal.
        if (ag && tg && ag->image.image && ag->image.image == tg->image.image) return true;
    }
    return false;
}

bool debug_null(const Texture& t) {
    // Read once, on the first call; a later change of the setting has no effect until restart.
    static const std::string text = get_string("nvn", "debug_null_format", "");
    if (text.empty() || !t.format_row) return false;
    const std::string name = t.format_row->name;
    // The setting matches a format by name, or one size of it: for a format F, "F:64x32" matches
    // only the F textures that are 64 wide and 32 high.
    return text == name ||
           text == name + ":" + std::to_string(t.desc.width) + "x" + std::to_string(t.desc.height);
}

// Zero means the view brings no format of its own, or one that the format table does not know. It
// equals VK_FORMAT_UNDEFINED, and callers then go on to another source.
uint32_t format_for_view(const TextureViewDesc& v) {
    if (!v.has_format) return 0;
    const NvnFormatInfo* row = nvn_format_info(int32_t(v.format));
    return row ? row->vk_format : 0;
}

// The texture the tone-map draw samples upscaled, and the view it samples instead.
struct SceneUpscaled {
    // Holding a reference keeps the address taken, so the pointer comparison in
    // scene_upscaled_view cannot match a different texture allocated there later.
    Ref<Texture> texture;
    VkImageView view = VK_NULL_HANDLE;
};
SceneUpscaled& scene_upscaled() {
    static SceneUpscaled s;
    return s;
}

} // namespace

void set_scene_upscaled_view(Texture* texture, VkImageView view) {
    SceneUpscaled& s = scene_upscaled();
    // A null texture empties the reference, which lets go of the texture held before.
    s.texture = texture ? Ref<Texture>::share(texture) : Ref<Texture>{};
    s.view = view;
}

VkImageView scene_upscaled_view(const Texture* texture) {
    const SceneUpscaled& s = scene_upscaled();
    // The null test matters because an empty reference would otherwise compare equal to a null
    // argument.
    return texture && s.texture.get() == texture ? s.view : VK_NULL_HANDLE;
}

VkImageViewType binding_view_type(uint32_t dim, bool arrayed) {
    switch (dim) {
    case 0:
        return arrayed ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    case 2:
        // Vulkan has no arrayed 3D view type, so the flag is ignored here.
        return VK_IMAGE_VIEW_TYPE_3D;
    case 3:
        return arrayed ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    default:
        return arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    }
}

uint32_t storage_format(uint32_t code) {
    // SPIR-V ImageFormat codes 1..39 in order.
    static constexpr uint32_t kFormats[40] = {VK_FORMAT_UNDEFINED,
                                              VK_FORMAT_R32G32B32A32_SFLOAT,
                                              VK_FORMAT_R16G16B16A16_SFLOAT,
                                              VK_FORMAT_R32_SFLOAT,
                                              VK_FORMAT_R8G8B8A8_UNORM,
                                              VK_FORMAT_R8G8B8A8_SNORM,
                                              VK_FORMAT_R32G32_SFLOAT,
                                              VK_FORMAT_R16G16_SFLOAT,
                                              VK_FORMAT_B10G11R11_UFLOAT_PACK32,
                                              VK_FORMAT_R16_SFLOAT,
                                              VK_FORMAT_R16G16B16A16_UNORM,
                                              VK_FORMAT_A2B10G10R10_UNORM_PACK32,
                                              VK_FORMAT_R16G16_UNORM,
                                              VK_FORMAT_R8G8_UNORM,
                                              VK_FORMAT_R16_UNORM,
                                              VK_FORMAT_R8_UNORM,
                                              VK_FORMAT_R16G16B16A16_SNORM,
                                              VK_FORMAT_R16G16_SNORM,
                                              VK_FORMAT_R8G8_SNORM,
                                              VK_FORMAT_R16_SNORM,
                                              VK_FORMAT_R8_SNORM,
                                              VK_FORMAT_R32G32B32A32_SINT,
                                              VK_FORMAT_R16G16B16A16_SINT,
                                              VK_FORMAT_R8G8B8A8_SINT,
                                              VK_FORMAT_R32_SINT,
                                              VK_FORMAT_R32G32_SINT,
                                              VK_FORMAT_R16G16_SINT,
                                              VK_FORMAT_R8G8_SINT,
                                              VK_FORMAT_R16_SINT,
                                              VK_FORMAT_R8_SINT,
                                              VK_FORMAT_R32G32B32A32_UINT,
                                              VK_FORMAT_R16G16B16A16_UINT,
                                              VK_FORMAT_R8G8B8A8_UINT,
                                              VK_FORMAT_R32_UINT,
                                              VK_FORMAT_A2B10G10R10_UINT_PACK32,
                                              VK_FORMAT_R32G32_UINT,
                                              VK_FORMAT_R16G16_UINT,
                                              VK_FORMAT_R8G8_UINT,
                                              VK_FORMAT_R16_UINT,
                                              VK_FORMAT_R8_UINT};
    // The code is the index: 4 gives R8G8B8A8_UNORM and 33 gives R32_UINT. Code 0 and codes from
    // 40 up give 0, which callers read as no declared format.
    return code < 40 ? kFormats[code] : 0;
}

// The result goes two ways: the returned list selects the pipeline variant, and the kind bytes
// later steer sampled_image_binding. The bytes stay inactive until mark_variant_layout names the
// layout.
std::vector<IntSampler> sample_kind_variants(ReplayState& rs, Frame& frame, const ProgLayout* layout) {
    std::vector<IntSampler> out;
    VariantKinds& v = variant_kinds();
    // Cleared before the bytes are rebuilt, so that bytes for one layout are not applied to writes
    // for another in between.
    v.layout = nullptr;
    v.kinds.assign(layout ? layout->bindings.size() : 0, 0);
    if (!layout) return out;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& b = layout->bindings[i];
        const ShaderBinding* r = binding_record(b);
        // Only float samplers without comparison can need a variant. Those declared as integers
        // already match integer data and keep a zero byte.
        if (b.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || !r || r->image.depth == 1 ||
            sample_kind(r) != kSampleFloat)
            continue;
        const ResolvedTexture& res = resolve_texture(rs, layout, i);
        if (!res.texture) continue;
        gpu::TexGpu* g = ensure_texture_gpu(res.texture);
        if (!g || !g->image.image || g->no_image) continue;
        const TextureViewDesc& view = res.view;
        // The view's swizzle replaces the texture's as a whole; the two are not mixed per
        // component.
        const bool own_swizzle = !(res.has_view && view.has_swizzle);
        const int32_t* own = res.texture->desc.swizzle;
        // Only counts codes outside 0 to 5. The binding is still processed, and swizzle() turns
        // such a code into identity when the view is made.
        for (uint32_t c : {own_swizzle ? uint32_t(own[0]) : view.swizzle_r,
                           own_swizzle ? uint32_t(own[1]) : view.swizzle_g,
                           own_swizzle ? uint32_t(own[2]) : view.swizzle_b,
                           own_swizzle ? uint32_t(own[3]) : view.swizzle_a})
            if (c > 5) count_replay_error();
        // The view's format decides before the image's, because a view may read a float image as
        // integers or the other way round.
        const uint32_t f = res.has_view && view.has_format ? format_for_view(view) : 0;
        // The flag is true only when stencil is the image's sole aspect; a combined depth and
        // stencil image does not compare equal.
        const uint32_t kind =
            texture_sample_kind(f ? f : g->format, g->aspect == VK_IMAGE_ASPECT_STENCIL_BIT);
        if (kind != kSampleSint && kind != kSampleUint) continue;
        v.kinds[i] = uint8_t(kind);
        out.push_back({b.set, b.binding, kind == kSampleSint});
        // prepare_dummies goes by the declared kind and would make only a float dummy here, while
        // sampled_image_binding will look up the integer one. So it is made now.
        make_dummy(frame, variant_dummy(uint8_t(kind)), dummy_type_for(view_type_of(r)));
    }
    return out;
}

// Pass the same layout as in the last sample_kind_variants call, since the bytes are indexed by
// its bindings. Pass null after the dispatch, or later writes for that layout still follow them.
void mark_variant_layout(const ProgLayout* layout) {
    variant_kinds().layout = layout;
}

// Makes dummies from the declared types alone, without looking at what is bound, so a fallback is
// there whichever texture turns out to be missing. Texel buffers are not covered: their dummy view
// is requested when the binding is read.
void prepare_dummies(Frame& frame, const ProgLayout* layout) {
    if (!layout) return;
    for (const LayoutBinding& b : layout->bindings) {
        const ShaderBinding* r = binding_record(b);
        if (b.descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
            make_dummy(frame, kind_of(r), dummy_type_for(view_type_of(r)));
        } else if (b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
            // The view type and format are derived just as in storage_image_binding, so its lookup
            // asks for the same dummy that is made here.
            make_dummy_storage(frame, dummy_type_for(view_type_of(r)),
                               r ? storage_format(r->image.format) : 0);
        }
    }
}

// Starts from a complete dummy descriptor and then replaces the view and the sampler
// independently. Each early way out clears only the texture pointer, so the result still matches
// the shader's view type and numeric kind.
VkDescriptorImageInfo sampled_image_binding(ReplayState& rs, const ProgLayout* layout, size_t index) {
    const LayoutBinding& b = layout->bindings[index];
    const ShaderBinding* r = binding_record(b);
    const uint8_t variant = variant_kind(layout, index);
    const DummyKind dkind = variant ? variant_dummy(variant) : kind_of(r);
    const VkImageViewType vtype = view_type_of(r);
    VkDescriptorImageInfo info{dummy_sampler(), dummy_view(dkind, dummy_type_for(vtype)),
                               dummy_layout(dkind)};
    const uint32_t skind = variant ? variant : sample_kind(r);
    const ResolvedTexture& res = resolve_texture(rs, layout, index);
    Texture* t = res.texture;
    // Only shaders that sample with three dimensions take the volume copy; for the others the
    // texture stays as resolved.
    if (t && r && r->image.dim == 2)
        if (Texture* copy = vol3d_subst(t)) t = copy;
    // Taken between the two substitutions: the view's layer range is dropped for a volume copy but
    // still applies to a feedback copy.
    bool same_layers = t == res.texture;
    // Slot 5 skips both the feedback copy and the attachment test below, so such a binding can
    // sample an attached texture directly.
    if (t && b.slot != 5)
        if (Texture* copy = feedback_subst(t)) t = copy;
    if (t && debug_null(*t)) t = nullptr;
    const bool integer = skind == kSampleSint || skind == kSampleUint;
    static const bool int_nearest = get_bool("nvn", "int_view_nearest", true);
    // Integer formats cannot be filtered linearly in Vulkan, so these bindings get a nearest
    // sampler unless the setting turns that off.
    const bool nearest = int_nearest && integer;
    // Runs after the feedback substitution, so it catches only textures for which no copy took the
    // place of the attachment.
    if (t && b.slot != 5 && is_colour_attachment(rs, t)) {
        static std::atomic<bool> warned{false};
        if (once(warned))
            log_message(LOG_WARN, "nvn.replay",
                        "a texture is sampled while it is a colour attachment of the pass: the dummy texture "
                        "is bound");
        t = nullptr;
    }
    gpu::TexGpu* g = nullptr;
    if (t) {
        g = ensure_texture_gpu(t);
        // An image still in the undefined layout has no contents to sample, and a descriptor may
        // not name that layout. The dummy stays.
        if (!g || !g->image.image || g->no_image || g->current_layout == VK_IMAGE_LAYOUT_UNDEFINED)
            t = nullptr;
    }
    if (t) {
        ViewRequest req;
        req.type = vtype;
        req.depth_compare = r && r->image.depth == 1;
        const TextureViewDesc& v = res.view;
        const bool hv = res.has_view;
        // Negative values are clamped before the cast: a base level of -1 becomes 0 rather than
        // 4294967295.
        if (hv && v.has_levels)
            req.base_level = uint32_t(std::max(0, v.base_level)),
            req.level_count = uint32_t(std::max(0, v.num_levels));
        if (hv && v.has_layers && same_layers)
            req.base_layer = uint32_t(std::max(0, v.min_layer)),
            req.layer_count = uint32_t(std::max(0, v.num_layers));
        req.format = hv ? format_for_view(v) : 0;
        const int32_t* own = t->desc.swizzle;
        const bool sw = hv && v.has_swizzle;
        req.swizzle = {
            swizzle(sw ? v.swizzle_r : uint32_t(own[0])), swizzle(sw ? v.swizzle_g : uint32_t(own[1])),
            swizzle(sw ? v.swizzle_b : uint32_t(own[2])), swizzle(sw ? v.swizzle_a : uint32_t(own[3]))};
        req.depth_stencil_mode = 1;
        req.expected_kind = skind;
        // The expected kind is the variant's when there is one, so an integer view is accepted for
        // a sampler that the shader declares as float.
        const VkImageView view = view_for(t, req);
        if (!view) {
            if (first_time(1, b.shader, index, t->id))
                log_message(LOG_WARN, "nvn.replay",
                            "sampled texture %u (%s, target %d, %dx%dx%d) has no view of the shader's view "
                            "type %d, sampled type %d: "
                            "shader %s binding %s (NVN slot %d, set %u binding %u) gets the dummy view",
                            t->id, t->format_row ? t->format_row->name : "?", t->desc.target, t->desc.width,
                            t->desc.height, t->desc.depth, int(vtype), int(skind),
                            b.shader ? b.shader->key.c_str() : "-", r ? r->name.c_str() : "-",
                            r ? r->class_index : -1, b.set, b.binding);
        } else {
            // Looked up with the resolved texture, not with t, which may be a copy by now; the
            // setter registered the original.
            const VkImageView up =
                scene_upscaled_view(res.texture); // the tone-map draw samples the upscaled scene
            info.imageView = up ? up : view;
            // The layout written must be the one the image is in when the draw runs. The upscaled
            // view and images kept in GENERAL use GENERAL; the rest use the read-only layout of
            // their aspect.
            info.imageLayout = up || g->current_layout == VK_IMAGE_LAYOUT_GENERAL ? VK_IMAGE_LAYOUT_GENERAL
                               : g->depth_or_stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                     : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        }
    }
    // Independent of the view: even when the dummy view stays, the game's sampler is used if it
    // resolves.
    if (res.has_sampler) {
        SamplerKey key = res.sampler;
        if (nearest) {
            if (key.min_filter > 5) count_unknown_enum();
            // Forces nearest but keeps the split between 2 to 5 and the rest: 5 becomes 2 and 1
            // becomes 0. An unknown value above 5 also becomes 0.
            key.min_filter = key.min_filter >= 2 && key.min_filter <= 5 ? 2 : 0;
            key.mag_filter = 0;
            key.max_anisotropy = 1.0f;
        }
        // On failure the dummy sampler set at the top stays in place.
        if (const VkSampler s = sampler_for(key)) info.sampler = s;
    } else {
        static const bool reserved_on = get_bool("nvn", "reserved_sampler", true);
        // Applies when the texture resolved but its sampler id was missing. Integer and depth
        // textures are left out and keep the dummy sampler.
        if (res.texture && res.no_sampler_id && reserved_on && skind == kSampleFloat && !nearest) {
            gpu::TexGpu* rg = ensure_texture_gpu(res.texture);
            if (rg && !rg->depth_or_stencil) info.sampler = reserved_sampler();
        }
    }
    return info;
}

// Returns straight from the success path; everything else falls through to the dummy storage view
// at the end.
VkDescriptorImageInfo storage_image_binding(ReplayState& rs, const ProgLayout* layout, size_t index) {
    const LayoutBinding& b = layout->bindings[index];
    const ShaderBinding* r = binding_record(b);
    const VkImageViewType vtype = view_type_of(r);
    const uint32_t format = r ? storage_format(r->image.format) : 0;
    const ResolvedTexture& res = resolve_image(rs, layout, index);
    if (Texture* t = res.texture) {
        gpu::TexGpu* g = ensure_texture_gpu(t);
        // Vulkan accepts a storage descriptor only for images created with storage usage, so
        // having an image is not enough.
        const bool storage = g && g->image.image && (g->usage & VK_IMAGE_USAGE_STORAGE_BIT);
        if (storage) {
            ViewRequest req;
            req.type = vtype;
            const TextureViewDesc& v = res.view;
            // A storage descriptor addresses a single mip level, so the count is 1 whatever the
            // view says; only the base level is taken from it.
            if (res.has_view && v.has_levels)
                req.base_level = uint32_t(std::max(0, v.base_level)), req.level_count = 1;
            else
                req.level_count = 1;
            if (res.has_view && v.has_layers)
                req.base_layer = uint32_t(std::max(0, v.min_layer)),
                req.layer_count = uint32_t(std::max(0, v.num_layers));
            // The format declared in the shader comes first, then the view's. Zero leaves the
            // choice to view_for.
            uint32_t f = format ? format : res.has_view ? format_for_view(v) : 0;
            // A view in another format needs an image created as mutable. If no twin is known the
            // format is kept.
            if (f && g->mutable_format && is_srgb_format(f)) // storage views are never sRGB
                if (const uint32_t twin = gpu::srgb_twin_format(f)) f = twin;
            req.format = f;
            req.expected_kind = sample_kind(r);
            if (const VkImageView view = view_for(t, req))
                return {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        }
        log_message(LOG_WARN, "nvn.replay",
                    "storage image: texture %u (%s %dx%dx%d) has no storage view (gpu %d, storage usage %d)",
                    t->id, t->format_row ? t->format_row->name : "?", t->desc.width, t->desc.height,
                    t->desc.depth, g && g->image.image ? 1 : 0, storage ? 1 : 0);
    }
    static std::atomic<bool> warned{false};
    if (once(warned))
        log_message(LOG_WARN, "nvn.replay",
                    "a storage image binding has no usable texture: a dummy storage image is bound");
    return {VK_NULL_HANDLE, dummy_storage_view(dummy_type_for(vtype), format), VK_IMAGE_LAYOUT_GENERAL};
}

// Handles both texel buffer types. Storage bindings pass the shader's format, and uniform ones
// pass the sampled scalar type as a small code instead.
VkBufferView texel_buffer_binding(ReplayState& rs, const ProgLayout* layout, size_t index) {
    const LayoutBinding& b = layout->bindings[index];
    const ShaderBinding* r = binding_record(b);
    const bool storage = b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    const uint32_t shader_format = storage && r ? storage_format(r->image.format) : 0;
    const ResolvedTexture& res =
        storage ? resolve_image(rs, layout, index) : resolve_texture(rs, layout, index);
    const uint32_t scalar = r ? r->image.scalar : 0;
    // Zero means no sampled type: storage bindings are matched by format, and other scalar types
    // have no code.
    const uint32_t sampled_type = storage                              ? 0
                                  : scalar == gfx::spirv::SCALAR_FLOAT ? 1
                                  : scalar == gfx::spirv::SCALAR_SINT  ? 2
                                  : scalar == gfx::spirv::SCALAR_UINT  ? 3
                                                                       : 0;
    if (Texture* t = res.texture) {
        TexelRange covered;
        if (const VkBufferView view = texel_buffer_view(t, res.has_view ? &res.view : nullptr, sampled_type,
                                                        shader_format, storage, &covered)) {
            if (t->desc.target != kTargetBuffer && first_time(2, b.shader, index, t->id))
                log_message(LOG_INFO, "nvn.replay",
                            "texture %u (%s %dx%dx%d, target %d) is read as a texel buffer by %s binding %s: "
                            "it gets a buffer "
                            "view over its storage (%llu bytes)",
                            t->id, t->format_row ? t->format_row->name : "?", t->desc.width, t->desc.height,
                            t->desc.depth, t->desc.target, b.shader ? b.shader->key.c_str() : "-",
                            r ? r->name.c_str() : "-", static_cast<unsigned long long>(covered.bytes));
            // Whether the shader writes is not known here, so the whole covered range is noted as
            // written as soon as the view is bound.
            if (storage) note_gpu_write(covered.address, covered.bytes, 0);
            return view;
        }
        if (first_time(3, b.shader, index, t->id))
            log_message(LOG_WARN, "nvn.replay",
                        "texel buffer: texture %u (%s, target %d, %dx%dx%d, storage %llu bytes at %p) has no "
                        "buffer view: shader "
                        "%s binding %s (NVN slot %d, set %u binding %u)",
                        t->id, t->format_row ? t->format_row->name : "?", t->desc.target, t->desc.width,
                        t->desc.height, t->desc.depth, static_cast<unsigned long long>(t->storage_size),
                        reinterpret_cast<void*>(t->host_address), b.shader ? b.shader->key.c_str() : "-",
                        r ? r->name.c_str() : "-", r ? r->class_index : -1, b.set, b.binding);
    }
    uint32_t format = shader_format;
    // The dummy must still match the shader's numeric type. Uniform texel buffers get here with
    // format 0, as do storage buffers without a declared format.
    if (!format)
        format = scalar == gfx::spirv::SCALAR_UINT   ? VK_FORMAT_R32_UINT
                 : scalar == gfx::spirv::SCALAR_SINT ? VK_FORMAT_R32_SINT
                                                     : VK_FORMAT_R32_SFLOAT;
    static std::atomic<bool> warned{false};
    if (once(warned))
        log_message(LOG_WARN, "nvn.replay",
                    "a texel buffer binding has no usable buffer texture: a dummy buffer view is bound");
    return nvn::dummy_texel_view(VkFormat(format), storage);
}

void release_texture_objects() {
    release_vol3d_copies();
    release_resolve_memo();
    release_feedback_copies();
    set_scene_upscaled_view(nullptr, VK_NULL_HANDLE);
    release_samplers();
    release_dummies();
    // Comes last: descriptor sets cached under the old generation may name the views and samplers
    // released above, and the new generation keeps them from being reused.
    next_descriptor_generation();
}

} // namespace zelk::nvn
