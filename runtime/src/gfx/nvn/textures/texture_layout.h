#pragma once
// The console's storage layout of a texture: the description the game's texture builder holds,
// the block-linear GOB layout (or linear rows) computed from it, and the copies between the
// block-linear storage and linear rows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zelk::nvn {

struct NvnFormatInfo;

// Texture flag bits the texture code reads.
enum TextureFlag : uint32_t {
    kTexDisplay = 0x01,
    kTexVideoDecode = 0x02,
    kTexImage = 0x04,
    kTexCompressible = 0x08,
    kTexLinear = 0x10,
    kTexSparse = 0x20,
    kTexLinearRenderTarget = 0x40,
};

enum TextureTarget : int32_t {
    kTarget1D = 0,
    kTarget2D = 1,
    kTarget3D = 2,
    kTarget1DArray = 3,
    kTarget2DArray = 4,
    kTarget2DMultisample = 5,
    kTarget2DMultisampleArray = 6,
    kTargetRectangle = 7,
    kTargetCubeMap = 8,
    kTargetCubeMapArray = 9,
    kTargetBuffer = 10,
};

// The description as the runtime keeps it (the builder holds the same fields at the offsets
// named in kBuilder*).
struct TextureDesc {
    uint64_t device = 0;
    uint32_t flags = 0;
    int32_t target = 0;
    int32_t width = 0, height = 0, depth = 0;
    int32_t levels = 1;
    int32_t samples = 0;
    int32_t format = 0;
    int32_t swizzle[4] = {2, 3, 4, 5};
    int32_t depth_stencil_mode = 0;
    uint64_t pool = 0;
    int64_t offset = 0;
    int64_t stride = 0;
    uint64_t packaged_data = 0;
    uint8_t packaged_layout[8] = {};
    uint8_t packaged_present = 0;
    uint32_t gl_name = 0;
};

// Byte offsets of the fields in the game's texture builder struct.
struct BuilderOffsets {
    static constexpr size_t device = 0, pool = 8, offset = 16, stride = 24, packaged_data = 32,
                            packaged_layout = 40, gl_name = 48, flags = 52, target = 56, width = 60,
                            height = 64, depth = 68, levels = 72, samples = 76, format = 80, swizzle = 84,
                            depth_stencil_mode = 100, packaged_present = 104;
    static constexpr size_t size = 108; // bytes the runtime reads
};

// Copies the builder's fields (the caller has checked that the builder's bytes are mapped).
TextureDesc read_texture_builder(const void* builder);

struct LevelLayout {
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t columns = 1, rows = 1;
    uint32_t gob_block_height = 1, gob_block_depth = 1;
    uint32_t zero = 0;
    uint64_t linear_offset = 0; // all layers of the earlier levels come first
    uint64_t row_pitch = 0;
    uint64_t linear_size = 0;         // one layer: rows x depth x row pitch
    uint64_t block_linear_offset = 0; // from the start of a layer
    uint64_t block_linear_size = 0;   // one layer
};

struct TextureLayout {
    uint32_t width = 1, height = 1, depth = 1, level_count = 1, layer_count = 1;
    uint32_t block_width = 1, block_height = 1, bytes_per_block = 4;
    uint32_t gob_block_height = 1, gob_block_depth = 1;
    uint32_t row_alignment = 4;
    uint8_t newer_model = 0; // the newer console model's sector order inside a GOB
    std::vector<LevelLayout> levels;
    uint64_t linear_size = 0;
    uint64_t layer_size = 0;
    uint64_t block_linear_total = 0;
    uint8_t levels_valid = 0;
    uint8_t block_linear = 1;
    uint64_t row_pitch = 0;
    uint64_t storage_size = 0;
    uint64_t alignment = 0;
    const NvnFormatInfo* format_row = nullptr;
    uint8_t valid = 0;
};

// The layout the console uses for desc; valid = 0 when it has none. The sector order follows
// the published title profile's newer-model flag; the second form names it.
TextureLayout compute_texture_layout(const TextureDesc& desc);
TextureLayout compute_texture_layout(const TextureDesc& desc, bool newer_model);

// Fills layout.levels, linear_size, layer_size, block_linear_total and levels_valid from the
// layout's sizes, block shape and GOB block shape.
void level_layouts(TextureLayout& layout);

struct PackagedLayout {
    uint32_t height_log2, depth_log2, width_log2;
};
// Reads the packaged layout bytes; logs the first texture of each kind.
PackagedLayout packaged_layout_params(const TextureDesc& desc);

// The tile shape in texels of a sparse image of this target and format; false when sparse
// residency has no standard shape for it.
bool sparse_block_extent(int32_t target, const NvnFormatInfo* row, uint32_t* width, uint32_t* height,
                         uint32_t* depth);

// One level of one layer from block-linear `source` (the level's first byte) to linear rows.
void untile_block_linear(const TextureLayout& layout, const LevelLayout& level, const uint8_t* source,
                         uint8_t* destination);
// The inverse: one level's linear rows into its block-linear storage.
void untile_region(const TextureLayout& layout, const LevelLayout& level, const uint8_t* linear,
                   uint8_t* storage);
// The whole texture, every level and layer, from block-linear storage into its linear copy.
bool untile_levels(const TextureLayout& layout, const std::vector<LevelLayout>& levels, const uint8_t* data,
                   uint8_t* output);

// Hands a rectangle of 4x4 blocks (x, y, width, height in texels) row of blocks by row of
// blocks: the address of each block row's first block and the row's length in bytes.
void copy_glyph_rows(const uint8_t* data, uint64_t row_pitch, uint32_t bytes_per_block, uint32_t x,
                     uint32_t y, uint32_t width, uint32_t height,
                     const std::function<void(const uint8_t*, size_t)>& consumer);

} // namespace zelk::nvn
