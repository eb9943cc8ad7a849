#pragma once
// ASTC content made on the CPU in the format its image stores: every depth slice of every
// layer and level of the untiled blocks is decoded and encoded (BC7 or BC1) or kept decoded
// (RGBA8), at the places of the output's level table.
#include "gfx/nvn/textures/texture_cache_file.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

// BC5 is only ever read from the cache (entries made elsewhere); it has no sRGB form.
enum class AstcOutput : uint8_t { kBc7, kBc1, kRgba8, kBc5 };

// The kind an image of this VkFormat stores ASTC as; false for other formats.
bool astc_output_for(uint32_t vk_format, AstcOutput* kind);
uint32_t astc_output_format(AstcOutput kind, bool srgb);
const char* astc_output_name(AstcOutput kind); // "BC7", "BC1", "RGBA8"
// The output's level table: 4x4 blocks of 16 (BC7) or 8 (BC1) bytes, or 4-byte texels.
std::vector<CacheLevel> astc_output_table(const TextureLayout& layout, AstcOutput kind);

struct AstcOutputJob {
    AstcOutput kind = AstcOutput::kBc7;
    bool srgb = false;
    int preset = 1;                          // BC7 preset 0..6, or the BC1 level 0..18
    int threads = 0;                         // encoder threads; 1 keeps the work on the caller
    const std::atomic<bool>* stop = nullptr; // checked before every slice (and BC7 strip)
    uint32_t first_level = 0;                // levels before it are left zero
};
struct AstcOutputResult {
    bool alpha_found = false; // a decoded texel of a BC1 output has alpha under 255
    std::string error;
};
// linear: the layout's untiled ASTC blocks (levels at their linear offsets, layers back to
// back). out is sized to the table's total. False with the error text (empty when stopped).
bool astc_to_output(const TextureLayout& layout, const uint8_t* linear, size_t size, const AstcOutputJob& job,
                    std::vector<uint8_t>& out, AstcOutputResult& result);

// The quick stand-in's level split: levels before encode_level are solid blocks sampled from
// full_level's decode; the rest are encoded at the fastest preset. split false: every level is
// encoded at the fastest preset (one level, a 3D level 0, a small level 0, or none small).
struct StandinSplit {
    bool split = false;
    uint32_t full_level = 0, encode_level = 0;
};
// full_px: [nvn] standin_full_px (below 16 becomes 16); encode_px: standin_encode_px (below 1
// becomes 1).
StandinSplit standin_split(const TextureLayout& layout, int64_t full_px, int64_t encode_px);
StandinSplit read_standin_split(const TextureLayout& layout);

// A quick stand-in of BC7 or BC1 output from the untiled ASTC (only the levels from the split's
// full level on are read); copy_rows: a block row sampling the same source row as the one above
// is copied ([nvn] standin_copy).
bool astc_quick_standin(const TextureLayout& layout, const uint8_t* linear, size_t size, AstcOutput kind,
                        bool srgb, const StandinSplit& split, bool copy_rows, std::vector<uint8_t>& out,
                        AstcOutputResult& result);

// The rows variant of a split BC7 stand-in ([nvn] standin_rows): each filled level stores one
// row of blocks per distinct source row, and every (layer, block row) of it names the stored
// row it shows. Encoded levels are stored whole (no row table) at their offset.
struct StandinRows {
    std::vector<uint64_t> level_offsets;            // per level, in the data
    std::vector<std::vector<uint64_t>> row_offsets; // per level: layers x block rows, or empty
};
// False (nothing made) when the variant does not apply: no split, or not BC7.
bool astc_quick_standin_rows(const TextureLayout& layout, const uint8_t* linear, size_t size, bool srgb,
                             const StandinSplit& split, std::vector<uint8_t>& out, StandinRows& rows,
                             AstcOutputResult& result);
// The whole-level data the rows variant stands for (the plain stand-in's bytes).
std::vector<uint8_t> expand_standin_rows(const TextureLayout& layout, const std::vector<uint8_t>& data,
                                         const StandinRows& rows);

// BC7 of one RGBA8 image in strips of at most 32 texel rows on the calling thread; false for
// bad arguments, a short output or a raised stop flag.
bool encode_bc7_image(uint32_t width, uint32_t height, const uint8_t* rgba, int preset, uint8_t* out,
                      size_t out_len, const std::atomic<bool>* stop);

} // namespace zelk::nvn
