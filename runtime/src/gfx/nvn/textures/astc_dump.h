#pragma once
// Diagnostic dump of a game's ASTC textures: with [nvn] dump_astc naming a folder, level 0 of
// each block-linear ASTC texture (untiled, raw blocks) is written there once, for the probe and
// for comparing a texture with outside tools ([nvn] dump_astc_w = N: only textures N texels wide).
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::nvn {
class Texture;
struct TextureLayout;

// The file name of a dump under the folder: texture id, cache key (or 0), level 0's size, the
// block size and sRGB.
std::string astc_dump_path(const std::string& folder, uint32_t texture_id, uint64_t key,
                           const TextureLayout& layout);

// Whether [nvn] dump_astc names a folder (read once).
bool astc_dump_enabled();

// Writes level 0 of `untiled` (the texture's levels in linear order) unless the dump is off, the
// texture is not a block-linear ASTC one of the chosen width, or the file exists. True when written.
bool dump_astc_level0(const Texture& texture, const TextureLayout& layout, const uint8_t* untiled,
                      size_t size, uint64_t key);

} // namespace zelk::nvn
