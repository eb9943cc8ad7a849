#pragma once
// Sampled-texture and storage-image resolution: a binding's 32-bit texture handle (texture pool
// entry in bits 0-19, sampler pool entry in bits 20-31) fetched from its source, resolved into a
// ResolvedTexture once per draw (the resolve memo), and the textures made ready for the draw
// before its descriptors are written. Render thread only.
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/bind/sampler_cache.h"

#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct LayoutBinding;
struct ProgLayout;

struct ResolvedTexture {
    Texture* texture = nullptr;
    TextureViewDesc view = default_view();
    uint8_t has_view = 0;
    SamplerKey sampler = default_sampler_key();
    uint8_t has_sampler = 0;
    uint8_t no_sampler_id = 0;
    // Keeps the pool entry's texture alive for the draw while the game re-registers the entry.
    Ref<Texture> hold;
};
bool same_resolved(const ResolvedTexture& a, const ResolvedTexture& b);

// The handle a binding reads from its source (bound texture, bound image, uniform buffer word).
uint32_t binding_handle(ReplayState& rs, const LayoutBinding& binding, bool image);
void resolve_texture_uncached(ReplayState& rs, ResolvedTexture* out, const LayoutBinding* binding);
void resolve_image_uncached(ReplayState& rs, ResolvedTexture* out, const LayoutBinding* binding);

// The memo for the layout about to draw: one entry per binding, valid until the next call.
void begin_resolve_memo(const ProgLayout* layout);
// Drops the memo's entries and the texture references they hold (back-end tear-down).
void release_resolve_memo();
const ResolvedTexture& resolve_texture(ReplayState& rs, const ProgLayout* layout, size_t index);
const ResolvedTexture& resolve_image(ReplayState& rs, const ProgLayout* layout, size_t index);

namespace gpu {
struct TexGpu;
}
// The layout a sampled image is read in (depth formats: the depth read-only one).
uint32_t sampled_layout(const gpu::TexGpu& g);
// The texture's guest memory holds content newer than its image.
bool cpu_written(const Texture& t);
// A 2D texture that a binding declared 3D (Dim3D) samples through a one-slice 3D copy.
bool needs_volume_copy(uint32_t declared_dim, const Texture* t);

// Makes the layout's sampled textures and storage images ready for the draw (images, content,
// layouts), ending the open pass first when that needs barriers.
void prepare_textures(ReplayState& rs, const ProgLayout* layout);

// A texture of the same description with no storage behind it, for copies the replay makes
// of a game's texture (ids from 0xC0000000 up).
Ref<Texture> new_copy_texture(const Texture& like);

// The one-slice 3D copy that a 3D binding samples in place of a 2D texture in this draw (null
// when none), and the copies made so far; copies unused for 600 submissions are dropped.
Texture* vol3d_subst(Texture* source);
uint64_t vol3d_copies_made();
void drop_old_vol3d_copies(uint64_t serial);
void release_vol3d_copies();

struct ResolveCounters {
    uint64_t texture_uncached = 0, image_uncached = 0, memo_hits = 0;
};
ResolveCounters& resolve_counters();

} // namespace zelk::nvn
