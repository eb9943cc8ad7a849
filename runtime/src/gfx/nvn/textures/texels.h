#pragma once
// CPU texel reads and writes on a texture's guest storage: the access (texture, layout, the
// view's level and layer), the region check, and the copies for linear and block-linear storage.
// All address arithmetic is 64-bit: a region the check refuses never reaches the copies.
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <cstdint>

namespace zelk::nvn {

class Texture;

struct TexelAccess {
    Texture* texture = nullptr;
    TextureLayout layout;
    int32_t level = 0, layer = 0;
    bool ok = false;
};

// The view's level and layer (0, 0 for a null view); valid only inside the layout.
bool view_level_layer(const TextureLayout& layout, uint64_t view, int32_t* level, int32_t* layer);
// The access for a texture struct and view: ok only for a live texture whose storage the CPU
// reaches, a valid layout and a valid level and layer.
TexelAccess texel_access(uint64_t texture_struct, uint64_t view);
// Whether the game's region lies inside the access's level (and is block-aligned).
bool region_accepted(const TexelAccess& access, const CopyRegion& region);
// The tight strides of a region: rows of whole blocks, images of whole block rows.
void tight_strides(const TexelAccess& access, const CopyRegion& region, uint64_t* row_stride,
                   uint64_t* image_stride);

// Storage to the game's buffer, and the game's buffer to storage (recording the CPU write).
// Both refuse (do nothing, false) a rejected access, region or a null data pointer.
bool get_texels(const TexelAccess& access, const CopyRegion* region, uint8_t* data, uint64_t row_stride,
                uint64_t image_stride);
bool put_texels(const TexelAccess& access, const CopyRegion* region, const uint8_t* data, uint64_t row_stride,
                uint64_t image_stride);
bool write_texels(const TexelAccess& access, const CopyRegion* region, const uint8_t* data);
// The game says it wrote the storage itself: the CPU write is recorded.
void flush_texels(uint64_t texture_struct);

void register_texel_procs();

} // namespace zelk::nvn
