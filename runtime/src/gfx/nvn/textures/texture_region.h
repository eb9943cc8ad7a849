#pragma once
// A rectangle of blocks in one layer of a texture's first level, read and written on the CPU:
// the layer is untiled from guest memory into a linear copy (and, for a write, tiled back)
// under the content lock, so that two CPU copies of the same storage never interleave.
#include "gfx/nvn/api/nvn_object.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace zelk::nvn {

class Texture;

// Held around every CPU untile-copy-tile of a texture's storage.
std::mutex& texture_content_lock();

// x, y, width and height in texels, multiples of 4, width and height non-zero; the region lies
// inside the first level, the layer below the layer count (0 counts as 1) and the layer's data
// inside the storage. Otherwise both calls give false and touch nothing.
bool texture_region_fits(const Texture& texture, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                         uint32_t layer);

// Hands the untiled layer (linear rows of blocks) and its row pitch to `rows`, lock held.
bool read_texture_region(const Texture& texture, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                         uint32_t layer,
                         const std::function<void(const uint8_t* linear, uint64_t row_pitch)>& rows);

// Replaces the region's block rows (top row first, width / 4 blocks each) and tiles the layer
// back; then marks the texture written and reports its storage to cpu_wrote. False, with
// nothing written, when the region does not fit or `size` is short of the region's blocks.
bool write_texture_region(Texture& texture, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                          uint32_t layer, const uint8_t* blocks, size_t size);

// Counted references to every live addressed texture for which `keep` holds, in registry
// (address) order. `keep` runs with no lock held.
std::vector<Ref<Texture>> collect_textures(const std::function<bool(const Texture&)>& keep);

} // namespace zelk::nvn
