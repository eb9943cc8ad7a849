#include "gfx/nvn/bind/texture_resolution.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/be/barriers.h"
#include "gfx/nvn/be/replay_state.h"
#include "gfx/nvn/bind/image_bindings.h"
#include "gfx/nvn/nvn_pools.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/pipe/prog_layouts.h"
#include "gfx/nvn/pool_registry.h"
#include "gfx/nvn/sampler_pool.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/texture_pool.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zelk::nvn::be {
namespace {

using gfx::spirv::BindingClass;

struct MemoEntry {
    uint64_t texture_generation = 0, image_generation = 0;
    ResolvedTexture texture, image;
};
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
uint32_t uniform_word(uint32_t stage, int32_t slot, int32_t word) {
    if (slot < 0 || slot > 15 || word < 0 || stage > 5) return 0;
    const BufBinding& u = replay_state().uniform[stage][slot];
    if (!u.address || u.size < 4ull * uint64_t(word) + 4) return 0;
    const PoolHit hit = pool_lookup(u.address + 4ull * uint64_t(word));
    if (!hit.pool || !hit.pool->storage || hit.offset + 4 > hit.pool->size) return 0;
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(hit.pool->storage + hit.offset), 4);
    return v;
}

void fill(ResolvedTexture* out, uint32_t handle, bool with_sampler) {
    *out = ResolvedTexture{};
    ReplayState& rs = replay_state();
    if (with_sampler) out->no_sampler_id = handle < 0x100000 ? 1 : 0;
    if (Obj* o = rs.texture_pool.get(); o && o->type_code == TexturePool::kType) {
        auto* pool = static_cast<TexturePool*>(o);
        const uint32_t id = handle & 0xFFFFF;
        std::shared_lock lock(pool->lock);
        if (id < pool->entries.size()) {
            const TexturePoolEntry& e = pool->entries[id];
            if (e.registered && e.texture) {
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

const ResolvedTexture& memo_resolve(const ProgLayout* layout, size_t index, bool image) {
    Memo& m = memo();
    thread_local ResolvedTexture outside;
    const LayoutBinding& b = layout->bindings[index];
    if (m.layout != layout || index >= m.entries.size()) {
        image ? resolve_image_uncached(&outside, &b) : resolve_texture_uncached(&outside, &b);
        return outside;
    }
    MemoEntry& e = m.entries[index];
    uint64_t& gen = image ? e.image_generation : e.texture_generation;
    ResolvedTexture& r = image ? e.image : e.texture;
    if (gen == m.generation) {
        ++resolve_counters().memo_hits;
        if (rt_check_on()) {
            ResolvedTexture fresh;
            image ? resolve_image_uncached(&fresh, &b) : resolve_texture_uncached(&fresh, &b);
            if (!same_resolved(fresh, r))
                log_message(LOG_WARN, "nvn.rtcheck", "mismatch: %s", image ? "resolve_image memo" : "resolve_texture memo");
        }
        return r;
    }
    image ? resolve_image_uncached(&r, &b) : resolve_texture_uncached(&r, &b);
    gen = m.generation;
    return r;
}

uint32_t sampled_layout(const gpu::TexGpu& g) {
    return g.depth_or_stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

bool cpu_written(const Texture& t) { return t.dirty.load(std::memory_order_acquire) != 0; }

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

ResolveCounters& resolve_counters() {
    static ResolveCounters c;
    return c;
}

bool same_resolved(const ResolvedTexture& a, const ResolvedTexture& b) {
    return a.texture == b.texture && std::memcmp(&a.view, &b.view, sizeof a.view) == 0 && a.has_view == b.has_view &&
           same_key(a.sampler, b.sampler) && a.has_sampler == b.has_sampler && a.no_sampler_id == b.no_sampler_id;
}

uint32_t binding_handle(const LayoutBinding& binding, bool image) {
    const gfx::spirv::ShaderBinding* r = binding_record(binding);
    if (!r || binding.slot < 0 || binding.slot > 5) return 0;
    const ReplayState& rs = replay_state();
    const uint32_t stage = uint32_t(binding.slot);
    switch (r->binding_class) {
    case BindingClass::bound_texture:
        if (image) return 0;
        return r->class_index >= 0 && r->class_index < 64 ? uint32_t(rs.textures[stage][r->class_index]) : 0;
    case BindingClass::bound_image:
        return r->class_index >= 0 && r->class_index < 16 ? uint32_t(rs.images[stage][r->class_index]) : 0;
    case BindingClass::cbuf_texture: return uniform_word(stage, r->cbuf_slot - 3, r->handle_offset);
    default: return 0;
    }
}

void resolve_texture_uncached(ResolvedTexture* out, const LayoutBinding* binding) {
    ++resolve_counters().texture_uncached;
    fill(out, binding ? binding_handle(*binding, false) : 0, true);
}

void resolve_image_uncached(ResolvedTexture* out, const LayoutBinding* binding) {
    ++resolve_counters().image_uncached;
    fill(out, binding ? binding_handle(*binding, true) : 0, false);
}

void begin_resolve_memo(const ProgLayout* layout) {
    Memo& m = memo();
    m.layout = layout;
    if (layout && m.entries.size() < layout->bindings.size()) m.entries.resize(layout->bindings.size());
    ++m.generation;
}

const ResolvedTexture& resolve_texture(const ProgLayout* layout, size_t index) { return memo_resolve(layout, index, false); }
const ResolvedTexture& resolve_image(const ProgLayout* layout, size_t index) { return memo_resolve(layout, index, true); }

void prepare_textures(const ProgLayout* layout) {
    ReplayState& rs = replay_state();
    if (!layout || !rs.frame) return;
    begin_resolve_memo(layout);
    prepare_dummies(*rs.frame, layout);
    thread_local std::vector<Texture*> sampled, storage, storage_bound;
    sampled.clear();
    storage.clear();
    storage_bound.clear();
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& b = layout->bindings[i];
        if (b.descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
            Texture* t = resolve_texture(layout, i).texture;
            if (!t) continue;
            gpu::TexGpu* g = t->gpu && t->gpu->image.image ? t->gpu : nullptr;
            if (!g) {
                if (image_can_wait(t)) {
                    sampled.push_back(t);
                    continue;
                }
                g = ensure_texture_gpu(t);
                if (!g || !g->image.image) continue;
            }
            if (is_target(rs, t, g, b.slot != 5)) continue;
            if (!cpu_written(*t) && g->current_layout == sampled_layout(*g)) continue;
            sampled.push_back(t);
        } else if (b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
            Texture* t = resolve_image(layout, i).texture;
            gpu::TexGpu* g = t ? ensure_texture_gpu(t) : nullptr;
            if (!g || !(g->usage & VK_IMAGE_USAGE_STORAGE_BIT)) continue;
            storage_bound.push_back(t);
            if (cpu_written(*t) || g->no_image || g->current_layout != VK_IMAGE_LAYOUT_GENERAL || g->render_scale != 1.0f)
                storage.push_back(t);
        }
    }
    // A texture also bound as a storage image ends up in GENERAL only.
    std::erase_if(sampled, [&](Texture* t) {
        for (Texture* s : storage_bound)
            if (s == t || (t->gpu && t->gpu == s->gpu)) return true;
        return false;
    });
    if (sampled.empty() && storage.empty()) return;
    uint32_t line = storage.empty() ? 1839 : 1838;
    for (Texture* t : sampled)
        if (!t->gpu || !t->gpu->image.image || cpu_written(*t)) line = 1837;
    if (rs.pass.open) count(kCntPassBreaks);
    end_pass(true, "prepare_textures", line);
    for (Texture* t : sampled) {
        ensure_texture_content(t, *rs.frame);
        if (gpu::TexGpu* g = ensure_texture_gpu(t); g && g->image.image) transition_texture(t, *rs.frame, sampled_layout(*g));
    }
    for (Texture* t : storage) {
        ensure_texture_content(t, *rs.frame);
        transition_texture(t, *rs.frame, VK_IMAGE_LAYOUT_GENERAL);
        if (t->gpu) t->gpu->gpu_written = 1;
    }
}

} // namespace zelk::nvn::be
