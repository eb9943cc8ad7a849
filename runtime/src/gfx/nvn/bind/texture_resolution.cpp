/*
 * Turns the texture handles that shader bindings refer to into texture, view and sampler data,
 * then brings the images behind them to the content and layout a draw needs. prepare_textures
 * drives it: it starts a new memo generation, makes 3D copies, sorts the bindings into sampled and
 * storage lists, lets the upload pacer trim the sampled one, then ends the pass and records the
 * remaining work. Later lookups for the same layout reuse the memo instead of reading pools and
 * uniform buffers again. Memo and 3D copies are function statics without a lock, so the calls must
 * stay on one thread.
 */
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/textures/texture_rescale.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/sampler_pool.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/image_bindings.h"
#include "gfx/nvn/bind/pool_array_sets.h"
#include "gfx/nvn/bind/upload_pacing.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/passes/pass_prep.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/replay/loading_state.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zelk::nvn {
namespace {

using gfx::spirv::BindingClass;

// An entry half is valid when its generation equals the memo's. Texture and image results have
// separate generations because the same binding index can be resolved either way.
struct MemoEntry {
    uint64_t texture_generation = 0, image_generation = 0;
    ResolvedTexture texture, image;
};
// The generation only grows, and begin_resolve_memo raises it before entries are used, so a new
// entry with generation 0 is never mistaken for a hit.
struct Memo {
    const ProgLayout* layout = nullptr;
    std::vector<MemoEntry> entries;
    uint64_t generation = 0;
};
Memo& memo() {
    static Memo m;
    return m;
}

// The u32 at word w of a stage's uniform buffer slot; 0 when the slot or the bytes are missing.
uint32_t uniform_word(ReplayState& rs, uint32_t stage, int32_t slot, int32_t word) {
    if (slot < 0 || slot > 15 || word < 0 || stage > 5) return 0;
    const BufBinding& u = rs.uniform[stage][slot];
    // The word must lie wholly inside the bound range: word 5 covers bytes 20 to 23, so the slot
    // needs a size of at least 24.
    if (!u.address || u.size < 4ull * uint64_t(word) + 4) return 0;
    // Looks up the address of the word itself, not the buffer's start, so the offset checked and
    // read below belongs to the pool that holds the word.
    const PoolHit hit = pool_lookup(u.address + 4ull * uint64_t(word));
    if (!hit.pool || !hit.pool->storage || hit.offset + 4 > hit.pool->size) return 0;
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(hit.pool->storage + hit.offset), 4);
    return v;
}

// Splits the handle and copies what the two pools hold for it. For example 0x00300012 gives
// texture entry 0x12 and sampler entry 3. A missing pool, an id past the end or an unregistered
// entry leaves the defaults from the reset, so callers must check texture and has_sampler.
void fill(ReplayState& rs, ResolvedTexture* out, uint32_t handle, bool with_sampler) {
    *out = ResolvedTexture{};
    // Below 0x100000 the sampler bits are all zero. The sampler lookup still runs with id 0, so
    // has_sampler can be set together with this flag.
    if (with_sampler) out->no_sampler_id = handle < 0x100000 ? 1 : 0;
    if (Obj* o = rs.texture_pool.get(); o && o->type_code == TexturePool::kType) {
        auto* pool = static_cast<TexturePool*>(o);
        const uint32_t id = handle & 0xFFFFF;
        std::shared_lock lock(pool->lock);
        if (id < pool->entries.size()) {
            const TexturePoolEntry& e = pool->entries[id];
            if (e.registered && e.texture) {
                // The reference is taken while the pool lock is held; after the unlock another
                // thread may replace the entry, and the raw pointer alone would not keep the
                // texture alive.
                out->hold = e.texture;
                out->texture = out->hold.get();
                out->view = e.view;
                out->has_view = e.has_view;
            }
        }
    }
    if (!with_sampler) return;
    if (Obj* o = rs.sampler_pool.get(); o && o->type_code == SamplerPool::kType) {
        auto* pool = static_cast<SamplerPool*>(o);
        const uint32_t id = handle >> 20;
        std::shared_lock lock(pool->lock);
        if (id < pool->entries.size() && id < pool->registered.size() && pool->registered[id]) {
            out->sampler = pool->entries[id];
            out->has_sampler = 1;
        }
    }
}

bool rt_check_on() {
    static const bool on = get_bool("nvn", "rt_check", false);
    return on;
}

// Returns the memoised result, resolving it on the first request of a generation. The reference
// stays good until the next begin_resolve_memo, which may resize or refill the entries.
const ResolvedTexture& memo_resolve(ReplayState& rs, const ProgLayout* layout, size_t index, bool image) {
    Memo& m = memo();
    static ResolvedTexture outside; // render thread only
    const LayoutBinding& b = layout->bindings[index];
    // A layout other than the one the memo was begun for is resolved into one shared static, so
    // the next such call overwrites the result; copy it if two are needed at once.
    if (m.layout != layout || index >= m.entries.size()) {
        image ? resolve_image_uncached(rs, &outside, &b) : resolve_texture_uncached(rs, &outside, &b);
        return outside;
    }
    MemoEntry& e = m.entries[index];
    uint64_t& gen = image ? e.image_generation : e.texture_generation;
    ResolvedTexture& r = image ? e.image : e.texture;
    if (gen == m.generation) {
        ++resolve_counters().memo_hits;
        // The check resolves the binding again and compares. A difference means the handle, pool
        // entry or sampler changed after the memo was filled; the memoised value is still the one
        // returned. The extra resolve also raises the uncached counters.
        if (rt_check_on()) {
            ResolvedTexture fresh;
            image ? resolve_image_uncached(rs, &fresh, &b) : resolve_texture_uncached(rs, &fresh, &b);
            if (!same_resolved(fresh, r))
                log_message(LOG_WARN, "nvn.rtcheck", "mismatch: %s",
                            image ? "resolve_image memo" : "resolve_texture memo");
        }
        return r;
    }
    image ? resolve_image_uncached(rs, &r, &b) : resolve_texture_uncached(rs, &r, &b);
    gen = m.generation;
    return r;
}

// The source reference keeps the texture alive, so the raw pointer used as key in the copies map
// cannot be reused by another texture while the entry exists.
struct Vol3dCopy {
    Ref<Texture> source, copy;
    uint32_t layer = 0;
    uint64_t last_copy = ~0ull, last_use = 0;
};
struct Vol3d {
    std::map<const Texture*, Vol3dCopy> copies;
    std::map<Texture*, Texture*> subst; // for the current draw
    uint64_t made = 0;
};
// Allocated once and not destroyed at exit, so the references it holds are dropped by
// release_vol3d_copies rather than by a static destructor at an uncontrolled time.
Vol3d& vol3d() {
    static Vol3d* v = new Vol3d;
    return *v;
}

// 2D targets sampled as 3D get a copy of one layer as a texture 3D of depth 1.
void make_3d_copies(const ProgLayout* layout, ReplayState& rs) {
    Vol3d& v = vol3d();
    v.subst.clear();
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& b = layout->bindings[i];
        const gfx::spirv::ShaderBinding* r = binding_record(b);
        if (b.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || !r || r->image.dim != 2)
            continue;
        if (r->binding_class != BindingClass::bound_texture && r->binding_class != BindingClass::cbuf_texture)
            continue;
        // Goes through the memo, so begin_resolve_memo must already have run for this layout;
        // prepare_textures calls it first.
        const ResolvedTexture& res = resolve_texture(rs, layout, i);
        Texture* t = res.texture;
        if (!needs_volume_copy(r->image.dim, t) || v.subst.count(t)) continue;
        gpu::TexGpu* g = ensure_texture_gpu(t);
        if (!g || !g->image.image) continue;
        // A view with its own layer range picks the slice to copy, with a negative first layer
        // taken as 0; without one, layer 0 is used.
        const uint32_t layer =
            res.has_view && res.view.has_layers ? uint32_t(std::max(0, res.view.min_layer)) : 0;
        if (layer >= t->layer_count) continue;
        Vol3dCopy& c = v.copies[t];
        c.source = Ref<Texture>::share(t);
        c.last_use = rs.frame->serial;
        const float scale = g->no_image ? 1.0f : g->render_scale;
        Texture* copy = c.copy.get();
        // The copy is replaced when anything that fixes its image differs: size, format, level
        // count, chosen layer or render scale. The scale counts because the regions below use the
        // source's scaled extents, which would not fit an image made at another scale.
        const bool stale = !copy || copy->desc.width != t->desc.width ||
                           copy->desc.height != t->desc.height || copy->format_row != t->format_row ||
                           copy->desc.levels != t->desc.levels || c.layer != layer ||
                           (copy->gpu && (copy->gpu->no_image ? 1.0f : copy->gpu->render_scale) != scale);
        if (stale) {
            Ref<Texture> fresh = new_copy_texture(*t);
            fresh->desc.target = 2;
            fresh->desc.depth = 1;
            fresh->layer_count = 1;
            c.copy = fresh;
            c.layer = layer;
            // No frame has this serial, so the new copy is filled below even if the old one was
            // already filled in this frame.
            c.last_copy = ~0ull;
            copy = fresh.get();
        }
        gpu::TexGpu* cg = ensure_texture_gpu(copy, scale);
        // One copy per frame serial serves later draws too; it is repeated within the frame only
        // when guest memory holds newer content for the source.
        if (cg && cg->image.image && (c.last_copy != rs.frame->serial || cpu_written(*t))) {
            // Vulkan allows no image copy inside a render pass, so the pass ends before the
            // content and layout work is recorded.
            end_pass(rs, false, "vol3d_prepare", 1623);
            ensure_texture_content(t, *rs.frame);
            transition_texture(t, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            transition_texture(copy, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            std::vector<VkImageCopy> regions;
            for (uint32_t m = 0; m < g->level_count && m < cg->level_count; ++m) {
                VkImageCopy r{};
                r.srcSubresource = {g->aspect, m, layer, 1};
                r.dstSubresource = {cg->aspect, m, 0, 1};
                // Extents halve per level and stop at 1: a 256x64 image gives 32x8 at level 3 and
                // 2x1 at level 7, where 64 >> 7 would be 0.
                r.extent = {std::max(1u, g->width >> m), std::max(1u, g->height >> m), 1};
                regions.push_back(r);
            }
            gfx::vk_entry_points.vkCmdCopyImage(
                rs.frame->cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, cg->image.image,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()), regions.data());
            cg->gpu_written = cg->content_valid = 1;
            transition_texture(copy, *rs.frame, sampled_layout(*cg));
            transition_texture(t, *rs.frame, sampled_layout(*g));
            c.last_copy = rs.frame->serial;
            ++v.made;
            if (seen_first_time("vol3d " + std::to_string(t->id)))
                log_message(LOG_INFO, "nvn.replay",
                            "texture %u (%s %dx%d, target %d) is sampled as 3D by %s binding %s: it gets a "
                            "3D copy one slice deep",
                            t->id, t->format_row->name, t->desc.width, t->desc.height, t->desc.target,
                            b.shader ? b.shader->key.c_str() : "-", r->name.c_str());
        }
        // Set even when nothing was recorded for this draw, since the copy filled earlier in the
        // frame is still the one to sample.
        v.subst[t] = copy;
    }
}

// The texture is a bound target or shares the image of one.
bool is_target(const ReplayState& rs, const Texture* t, const gpu::TexGpu* g, bool colours) {
    auto same = [&](const RenderTarget& target) {
        Texture* rt = target.texture.get();
        if (!rt) return false;
        if (rt == t) return true;
        gpu::TexGpu* rg = ensure_texture_gpu(rt);
        return g && rg && rg == g;
    };
    if (same(rs.depth)) return true;
    if (!colours) return false;
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i)
        if (same(rs.colors[i])) return true;
    return false;
}

} // namespace

// Copies the description and format but no image; ensure_texture_gpu supplies that later. The
// dirty flag is cleared so that cpu_written is false and the copy does not count as having newer
// guest content.
Ref<Texture> new_copy_texture(const Texture& like) {
    static uint32_t next_id = 0xC0000000u; // apart from the game's texture ids; render thread only
    auto fresh = Ref<Texture>::adopt(new Texture);
    fresh->desc = like.desc;
    fresh->format_row = like.format_row;
    fresh->level_count = like.level_count;
    fresh->layer_count = like.layer_count;
    fresh->dirty.store(0);
    fresh->id = next_id++;
    return fresh;
}

uint32_t sampled_layout(const gpu::TexGpu& g) {
    return g.depth_or_stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                              : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

bool cpu_written(const Texture& t) {
    return t.dirty.load(std::memory_order_acquire) != 0;
}

// Target 2 is what make_3d_copies gives its copies, so a copy never asks for another one.
// Multisampled textures are refused because Vulkan has no multisampled 3D images, and only colour
// formats are taken.
bool needs_volume_copy(uint32_t declared_dim, const Texture* t) {
    if (declared_dim != 2 || !t) return false; // Dim3D
    if (t->desc.target == 2 || t->desc.target == 5 || t->desc.target == 6 || t->desc.target == 10)
        return false;
    return t->desc.samples <= 1 && t->format_row && t->format_row->aspect == kAspectColour;
}

Texture* vol3d_subst(Texture* source) {
    auto it = vol3d().subst.find(source);
    return it == vol3d().subst.end() ? nullptr : it->second;
}
uint64_t vol3d_copies_made() {
    return vol3d().made;
}
// An entry last used at serial 100 survives until serial 700 and goes at 701. Adding to last_use
// rather than subtracting from serial avoids unsigned wrap-around for serials below 600.
void drop_old_vol3d_copies(uint64_t serial) {
    std::erase_if(vol3d().copies, [&](const auto& e) { return e.second.last_use + 600 < serial; });
}
void release_vol3d_copies() {
    // The substitutions are raw pointers to textures the copies own, so they are cleared first.
    vol3d().subst.clear();
    vol3d().copies.clear();
}

ResolveCounters& resolve_counters() {
    static ResolveCounters c;
    return c;
}

// Leaves out hold, which refers to the same object as texture.
bool same_resolved(const ResolvedTexture& a, const ResolvedTexture& b) {
    return a.texture == b.texture && std::memcmp(&a.view, &b.view, sizeof a.view) == 0 &&
           a.has_view == b.has_view && same_key(a.sampler, b.sampler) && a.has_sampler == b.has_sampler &&
           a.no_sampler_id == b.no_sampler_id;
}

// Gives 0 for a missing record, a stage outside 0 to 5 or an index outside its table. Callers do
// not treat 0 as an error: it resolves as texture entry 0 and sampler entry 0.
uint32_t binding_handle(ReplayState& rs, const LayoutBinding& binding, bool image) {
    const gfx::spirv::ShaderBinding* r = binding_record(binding);
    if (!r || binding.slot < 0 || binding.slot > 5) return 0;
    const uint32_t stage = uint32_t(binding.slot);
    switch (r->binding_class) {
    case BindingClass::bound_texture:
        if (image) return 0;
        return r->class_index >= 0 && r->class_index < 64 ? uint32_t(rs.textures[stage][r->class_index]) : 0;
    case BindingClass::bound_image:
        return r->class_index >= 0 && r->class_index < 16 ? uint32_t(rs.images[stage][r->class_index]) : 0;
    case BindingClass::cbuf_texture:
        // The slot is counted from 3, so cbuf_slot 5 reads uniform slot 2; a value below 3 turns
        // negative and yields 0 in uniform_word. handle_offset counts 32-bit words, not bytes.
        return uniform_word(rs, stage, r->cbuf_slot - 3, r->handle_offset);
    default:
        return 0;
    }
}

void resolve_texture_uncached(ReplayState& rs, ResolvedTexture* out, const LayoutBinding* binding) {
    ++resolve_counters().texture_uncached;
    fill(rs, out, binding ? binding_handle(rs, *binding, false) : 0, true);
}

void resolve_image_uncached(ReplayState& rs, ResolvedTexture* out, const LayoutBinding* binding) {
    ++resolve_counters().image_uncached;
    fill(rs, out, binding ? binding_handle(rs, *binding, true) : 0, false);
}

// Raising the generation invalidates the old results without touching them. The entries only grow,
// so a smaller layout leaves the later ones unused, and these keep their texture references until
// overwritten or released.
void begin_resolve_memo(const ProgLayout* layout) {
    Memo& m = memo();
    m.layout = layout;
    if (layout && m.entries.size() < layout->bindings.size()) m.entries.resize(layout->bindings.size());
    ++m.generation;
}

void release_resolve_memo() {
    Memo& m = memo();
    m.entries.clear(); // their holds keep textures alive
    m.layout = nullptr;
    ++m.generation;
}

const ResolvedTexture& resolve_texture(ReplayState& rs, const ProgLayout* layout, size_t index) {
    return memo_resolve(rs, layout, index, false);
}
const ResolvedTexture& resolve_image(ReplayState& rs, const ProgLayout* layout, size_t index) {
    return memo_resolve(rs, layout, index, true);
}

void prepare_textures(ReplayState& rs, const ProgLayout* layout) {
    if (!layout || !rs.frame) return;
    // Must come before the other steps, which resolve through the memo; otherwise they would see
    // handles from the previous draw.
    begin_resolve_memo(layout);
    prepare_dummies(*rs.frame, layout);
    make_3d_copies(layout, rs);
    static std::vector<Texture*> sampled, storage, storage_bound; // render thread only
    sampled.clear();
    storage.clear();
    storage_bound.clear();
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& b = layout->bindings[i];
        if (b.descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
            Texture* t = resolve_texture(rs, layout, i).texture;
            if (!t) continue;
            // Looks only at an image that already exists. Creating one here would spend the time
            // the pacer is meant to ration, so textures that can wait are listed without an image.
            gpu::TexGpu* g = t->gpu && t->gpu->image.image ? t->gpu : nullptr;
            if (!g) {
                if (image_can_wait(t)) {
                    sampled.push_back(t);
                    continue;
                }
                g = ensure_texture_gpu(t);
                if (!g || !g->image.image) continue;
            }
            // Bound targets stay out of the list, since moving them to a read layout would disturb
            // the attachment. Bindings in slot 5 are tested against the depth target only.
            if (is_target(rs, t, g, b.slot != 5)) continue;
            // Current content in the right layout needs no commands, which lets the open pass
            // continue.
            if (!cpu_written(*t) && g->current_layout == sampled_layout(*g)) continue;
            sampled.push_back(t);
        } else if (b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
            Texture* t = resolve_image(rs, layout, i).texture;
            gpu::TexGpu* g = t ? ensure_texture_gpu(t) : nullptr;
            if (!g || !(g->usage & VK_IMAGE_USAGE_STORAGE_BIT)) continue;
            // Recorded before the test for pending work, because the filter and the write serials
            // below need images that are already in GENERAL too.
            storage_bound.push_back(t);
            if (cpu_written(*t) || g->no_image || g->current_layout != VK_IMAGE_LAYOUT_GENERAL ||
                g->render_scale != 1.0f)
                storage.push_back(t);
        }
    }
    // A texture also bound as a storage image ends up in GENERAL only.
    std::erase_if(sampled, [&](Texture* t) {
        for (Texture* s : storage_bound)
            if (s == t || (t->gpu && t->gpu == s->gpu)) return true;
        return false;
    });
    // A memoised or alternated dispatch's own writes are not a change made by something else.
    if (!rs.memo_mark)
        for (Texture* t : storage_bound)
            if (t->gpu) gpu::renew_write_serial(*t->gpu);
    // Pool textures follow the direct ones: the pacer may put them off (into the not-ready set).
    size_t direct = sampled.size();
    if (layout->uses_pools) {
        static std::vector<Texture*> pooled; // render thread only
        pooled.clear();
        pool_textures_to_prepare(bound_pools(rs).first, pooled, rs.frame->serial);
        for (Texture* t : pooled)
            if (!is_target(rs, t, t->gpu, true)) sampled.push_back(t);
    }
    PacingInputs in;
    in.frame = present_count();
    in.loading = nvn::pacing_off_for_loading();
    const uint32_t end = nvn::loading_end_present();
    // With loading ended at present 1000, present 1010 gives 10. An end of 0 keeps the huge
    // default, so no load-in period applies.
    if (end) in.frames_since_loading = in.frame >= end ? in.frame - end : 0;
    // May shorten sampled and lowers direct to match, so the indices used below must come from the
    // lists after this call.
    upload_pacer().pace(sampled, direct, in);
    // With nothing left to record the open pass is kept.
    if (sampled.empty() && storage.empty()) return;
    // The number passed to end_pass tells the causes apart: 1837 when a sampled texture lacks an
    // image or has newer guest content, 1838 when storage images need work, 1839 when only sampled
    // layouts change.
    uint32_t line = storage.empty() ? 1839 : 1838;
    for (Texture* t : sampled)
        if (!t->gpu || !t->gpu->image.image || cpu_written(*t)) line = 1837;
    if (line == 1839) learn_pass_break(rs, sampled); // the same pass next time moves them first
    if (rs.pass.open) count(kCntPassBreaks);
    end_pass(rs, true, "prepare_textures", line);
    for (size_t i = 0; i < sampled.size(); ++i) {
        Texture* t = sampled[i];
        // The lambda runs only if the pacer prepares the entry now; a deferred texture gets
        // neither content nor a transition in this call.
        upload_pacer().prepare_or_defer(t, i, direct, [&] {
            ensure_texture_content(t, *rs.frame);
            if (gpu::TexGpu* g = ensure_texture_gpu(t); g && g->image.image)
                transition_texture(t, *rs.frame, sampled_layout(*g));
        });
    }
    for (Texture* t : storage) {
        // Storage images are used at scale 1, so a scaled one is converted before its content and
        // layout are settled.
        if (t->gpu && t->gpu->render_scale != 1.0f)
            tex_rescale(t, *rs.frame, 1.0f, "bound as a storage image");
        ensure_texture_content(t, *rs.frame);
        transition_texture(t, *rs.frame, VK_IMAGE_LAYOUT_GENERAL);
        // The shader may write the image, so it is marked as written by the GPU.
        if (t->gpu) t->gpu->gpu_written = 1;
    }
    gpu_mark(rs, "uploads/layouts");
}

} // namespace zelk::nvn
