/*
 * Works out the scale factors of a draw's or dispatch's textures and leaves a buffer and offset
 * holding them in the replay state. The entry builders walk the layout's bindings, resolve each
 * texture sampled through a handle and store its image's scale in a slot derived from the binding
 * number. use_scale_block then hashes the entries and either reuses a block with that hash or
 * fills a new staging slice. The cache refers to staging memory of the current submission, so
 * reset_scale_blocks has to run before the next one looks anything up.
 */
#include "gfx/nvn/replay/scale_blocks.h"

#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/draw_targets.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/staging_slice.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_rescale.h"

#include <cstring>
#include <unordered_map>

namespace zelk::nvn {
namespace {

using gfx::spirv::BindingClass;
using gfx::spirv::ShaderBinding;

struct BlockRange {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
};
struct Cache {
    std::unordered_map<uint64_t, BlockRange> blocks;
    // Counts over the whole run; resetting the blocks does not clear it.
    uint64_t uploaded = 0;
};
Cache& cache() {
    static Cache c;
    return c;
}

// The value array has no initialiser of its own, so it must be filled here. A factor of 1 stands
// for a native texture, which is why unset slots need no further handling.
ScaleEntries ones() {
    ScaleEntries e;
    for (float& v : e.value)
        v = 1.0f;
    return e;
}

// A combined image sampler that reads its texture through a handle (bound texture slots or a
// handle in a constant buffer), below the binding limit.
const ShaderBinding* handle_sampler(const LayoutBinding& lb) {
    if (lb.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || lb.binding >= 640) return nullptr;
    const ShaderBinding* r = binding_record(lb);
    if (!r ||
        (r->binding_class != BindingClass::bound_texture && r->binding_class != BindingClass::cbuf_texture))
        return nullptr;
    return r;
}

// The scale the texture's image was made at when it is not native (0 otherwise). A texture at
// the render scale needs its factor too: texel coordinates the game computes are native ones.
float off_scale(Texture* t) {
    const gpu::TexGpu* g = t ? t->gpu : nullptr;
    // Returning 0 for a missing texture or image as well lets callers skip every such case with
    // one test.
    if (!g || g->no_image || !g->image.image || g->render_scale == 1.0f) return 0;
    return g->render_scale;
}

// Taken from the shader's reflection rather than the layout, and 0 without a fragment shader. The
// draw's vertex slots start after this many entries, so a change here moves them.
uint32_t fragment_sampled_count(const ShaderInfo* fs) {
    uint32_t n = 0;
    if (fs)
        for (const ShaderBinding& b : fs->reflection.bindings)
            if (b.descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER && b.image.dim <= 4) ++n;
    return n;
}

// The aspect ratio of colour target 0 (or the depth target without one) against the texture's.
bool same_aspect(const ReplayState& rs, const Texture& t) {
    const Texture* target =
        rs.color_count && rs.colors[0].texture ? rs.colors[0].texture.get() : rs.depth.texture.get();
    if (!target || t.desc.width <= 0 || t.desc.height <= 0) return false;
    // Cross-multiplying compares the ratios without rounding, and 64 bits keep the products from
    // overflowing. A 1920x1080 target and a 960x540 texture give 1,036,800 on both sides.
    return int64_t(target->desc.height) * t.desc.width == int64_t(target->desc.width) * t.desc.height;
}

} // namespace

ScaleEntries draw_scale_entries(ReplayState& rs, const ProgLayout* layout) {
    ScaleEntries e = ones();
    const float scale = render_scale();
    if (!layout || scale == 1.0f) return e;
    if (rs.pass.open && rs.pass.scale != 1.0f) {
        // Slot 0 belongs to the pass; the textures start at slot 1.
        e.value[0] = rs.pass.scale;
        e.any = true;
    }
    e.count = fragment_sampled_count(static_cast<const ShaderInfo*>(rs.stages[1]));
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& lb = layout->bindings[i];
        const ShaderBinding* r = handle_sampler(lb);
        const uint8_t stage = lb.shader ? lb.shader->stage : 0;
        if (!r || (stage != gfx::spirv::STAGE_FRAGMENT && stage != gfx::spirv::STAGE_VERTEX)) continue;
        Texture* t = resolve_texture(rs, layout, i).texture;
        // When a feedback substitute exists, its scale counts instead of the original's, as the
        // two images may differ in scale.
        if (Texture* copy = t ? feedback_subst(t) : nullptr) t = copy;
        const float s = off_scale(t);
        if (s == 0) continue;
        if (stage == gfx::spirv::STAGE_FRAGMENT) {
            // A non-zero scale implies that t is not null, which the dereference relies on. The
            // sign carries the aspect result beside the factor: binding 130 at scale 0.5 goes to
            // slot (130 & 63) + 1 = 3, as -0.5 when the aspects match. These slots end at 64,
            // inside the array.
            e.value[(lb.binding & 63) + 1] = same_aspect(rs, *t) ? -s : s;
            e.any = true;
        } else if (const uint32_t at = (lb.binding & 63) + e.count + 1; at < kScaleEntries) {
            // Vertex textures follow the fragment ones: binding 67 with a count of 5 lands in slot
            // 3 + 5 + 1 = 9. The bound is needed because binding 63 with a count of 20 would give
            // 84, past the 73 entries.
            e.value[at] = s;
            e.any = true;
        }
    }
    return e;
}

// Unlike a draw, this leaves slot 0 at 1, keeps count at 0 and stores every scale as positive,
// since there is no colour target to compare with.
ScaleEntries dispatch_scale_entries(ReplayState& rs, const ProgLayout* layout) {
    ScaleEntries e = ones();
    if (!layout || render_scale() == 1.0f) return e;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& lb = layout->bindings[i];
        if (!handle_sampler(lb)) continue;
        Texture* t = resolve_texture(rs, layout, i).texture;
        if (Texture* copy = t ? feedback_subst(t) : nullptr) t = copy;
        const float s = off_scale(t);
        if (s == 0) continue;
        e.value[1 + lb.binding % 64] = s;
        e.any = true;
    }
    return e;
}

uint64_t scale_entries_hash(const ScaleEntries& e, bool with_count) {
    uint64_t h = 0x14650fb0739d0383ull + (with_count ? e.count : 0);
    for (float v : e.value) {
        uint32_t w;
        std::memcpy(&w, &v, 4);
        h = (h ^ w) * 0x100000001B3ull;
    }
    return h;
}

void use_scale_block(ReplayState& rs, const ScaleEntries& e, bool with_count) {
    // Cleared first so that each early return below leaves no scaled block in place, rather than
    // the previous draw's.
    rs.scaled_support_buffer = VK_NULL_HANDLE;
    rs.scaled_support_offset = 0;
    if (!e.any || !rs.frame) return;
    Cache& c = cache();
    const uint64_t h = scale_entries_hash(e, with_count);
    if (auto it = c.blocks.find(h); it != c.blocks.end()) {
        rs.scaled_support_buffer = it->second.buffer;
        rs.scaled_support_offset = it->second.offset;
        return;
    }
    const StagingSlice s = alloc_staging_slice(*rs.frame, kSupportBlockBytes, 256);
    if (!s.buffer || !s.mapped) return; // no space: the default block stays bound
    uint8_t* block = static_cast<uint8_t*>(s.mapped);
    // Sets up the whole block before the count and the factors are written over their own fields.
    init_support_block(block);
    const uint32_t count = with_count ? e.count : 0;
    std::memcpy(block + 176, &count, 4);
    // Factors lie 16 bytes apart, the std140 stride of a float array: entry 2 starts at byte 224
    // and the last, 72, at 1344.
    for (uint32_t i = 0; i < kScaleEntries; ++i)
        std::memcpy(block + 192 + 16 * i, &e.value[i], 4);
    // Entered only once the block is filled, so a failed allocation leaves nothing in the cache
    // and the next use tries again.
    c.blocks[h] = {s.buffer, s.offset};
    ++c.uploaded;
    rs.scaled_support_buffer = s.buffer;
    rs.scaled_support_offset = s.offset;
}

void scale_block_for_draw(ReplayState& rs, const ProgLayout* layout) {
    use_scale_block(rs, draw_scale_entries(rs, layout), true);
}
void scale_block_for_dispatch(ReplayState& rs, const ProgLayout* layout) {
    use_scale_block(rs, dispatch_scale_entries(rs, layout), false);
}

// Clears the replay state along with the cache, since its buffer and offset may point into the
// same staging memory.
void reset_scale_blocks(ReplayState& rs) {
    cache().blocks.clear();
    rs.scaled_support_buffer = VK_NULL_HANDLE;
    rs.scaled_support_offset = 0;
}

uint64_t scale_blocks_uploaded() {
    return cache().uploaded;
}

} // namespace zelk::nvn
