/*
 * Works out how many bytes a texture takes in the console's memory and where its levels and layers
 * lie, then copies between that block-linear storage and linear rows. read_texture_builder turns
 * the game's builder bytes into a TextureDesc; compute_texture_layout checks it, picks a GOB block
 * shape and has level_layouts fill the level table, from which it derives storage size and
 * alignment. The copying functions take that finished layout and leave the moving of bytes to
 * gob_copy_level. A caller must check valid, or levels_valid for the level table, because a
 * description that is turned down can still return a partly filled layout.
 */
#include "gfx/nvn/textures/texture_layout.h"

#include "core/log.h"
#include "core/title_profile.h"
#include "gfx/nvn/textures/gob_copy.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace zelk::nvn {
namespace {

// Bytes in one GOB: 64 bytes across by 8 rows, the two numbers the size formulas below divide by.
constexpr uint64_t kGob = 512;
constexpr uint64_t k64K = 64 * 1024;

// b must not be zero, and a + b - 1 must fit in 64 bits.
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}
// Works for any non-zero b, not just powers of two: round_up(400, 32) is 13 * 32 = 416.
uint64_t round_up(uint64_t a, uint64_t b) {
    return ceil_div(a, b) * b;
}
// Accepts 1, 2, 4, 8, 16 and 32, the GOB block heights and depths level_layouts can work with.
bool power_of_two_to_32(uint32_t v) {
    return v && v <= 32 && std::has_single_bit(v);
}

// Copies the bytes instead of casting the pointer, so p + offset needs no alignment for T.
template <class T> T read_at(const uint8_t* p, size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

// Heights used, layer counts and slice counts of each target (buffers are handled apart).
struct TargetShape {
    bool uses_height;
    bool layers_from_depth;
    // Zero where layers_from_depth is set, since the count then comes from the description's
    // depth.
    uint32_t fixed_layers;
    bool slices_from_depth;
    bool one_level;
};
// Indexed by the TextureTarget value, so the rows must keep the enum's order from 0 to 9.
// kTargetBuffer is 10, past the end, and is dealt with before the table is read.
constexpr TargetShape kTargetShapes[] = {
    {false, false, 1, false, false}, // 1D
    {true, false, 1, false, false},  // 2D
    {true, false, 1, true, false},   // 3D
    {false, true, 0, false, false},  // 1D array
    {true, true, 0, false, false},   // 2D array
    {true, false, 1, false, true},   // 2D multisample
    {true, true, 0, false, true},    // 2D multisample array
    {true, false, 1, false, false},  // rectangle
    {true, false, 6, false, false},  // cube map
    {true, true, 0, false, false},   // cube map array
};

// Picks the block height from the rows of texel blocks plus half as many again. A height of 256 in
// 4-high blocks is 64 rows, r = 96, so the block is 8 GOBs high.
uint32_t default_gob_height(uint32_t height, uint32_t block_height) {
    const uint64_t rows = ceil_div(height, block_height);
    const uint64_t r = rows + rows / 2;
    if (r >= 128) return 16;
    if (r >= 64) return 8;
    if (r >= 32) return 4;
    if (r >= 16) return 2;
    return 1;
}

// A packaged height wins over the video decode cap of 2, which in turn wins over the default. The
// two console models read the packaged bytes differently: the newer takes the low four bits and
// allows up to 2^5 = 32 GOBs, the older compares the whole first byte and allows up to 2^4 = 16.
void gob_shape_2d(const TextureDesc& desc, bool newer_model, TextureLayout& l) {
    const uint32_t fallback = default_gob_height(l.height, l.block_height);
    uint32_t h = fallback;
    if (newer_model && desc.packaged_present) {
        const PackagedLayout p = packaged_layout_params(desc);
        h = p.height_log2 < 6 ? 1u << p.height_log2 : fallback;
    } else if (!newer_model && desc.packaged_present && desc.packaged_layout[0] <= 4) {
        h = 1u << desc.packaged_layout[0];
    } else if (desc.flags & kTexVideoDecode) {
        h = std::min(fallback, 2u);
    }
    l.gob_block_height = h;
    l.gob_block_depth = 1;
}

// A sparse texture takes its block from the sparse tile so that one tile is one GOB block high and
// deep. With 4 bytes per texel the tile is 32x32x16, giving 32 / 8 = 4 GOBs high and 16 deep. The
// 32-deep tiles of 1 and 2 byte formats fail td < 17 and go on to the shapes below.
void gob_shape_3d(const TextureDesc& desc, bool newer_model, TextureLayout& l) {
    uint32_t tw = 0, th = 0, td = 0;
    if ((desc.flags & kTexSparse) && sparse_block_extent(desc.target, l.format_row, &tw, &th, &td) &&
        td < 17 && th / l.block_height >= 8) {
        l.gob_block_height = th / l.block_height / 8;
        l.gob_block_depth = td;
        return;
    }
    l.gob_block_height = 1;
    l.gob_block_depth = 16;
    if (newer_model && desc.packaged_present) {
        const PackagedLayout p = packaged_layout_params(desc);
        // Both values must be in range; if one is not, the default of 1 high and 16 deep stays for
        // both.
        if (p.height_log2 <= 5 && p.depth_log2 <= 5) {
            l.gob_block_height = 1u << p.height_log2;
            l.gob_block_depth = 1u << p.depth_log2;
        }
    }
}

} // namespace

// Copies the fields without judging them: negative sizes and unknown targets or formats are kept
// as they are and turned down later by compute_texture_layout.
TextureDesc read_texture_builder(const void* builder) {
    const auto* b = static_cast<const uint8_t*>(builder);
    using O = BuilderOffsets;
    TextureDesc d;
    d.device = read_at<uint64_t>(b, O::device);
    d.flags = read_at<uint32_t>(b, O::flags);
    d.target = read_at<int32_t>(b, O::target);
    d.width = read_at<int32_t>(b, O::width);
    d.height = read_at<int32_t>(b, O::height);
    d.depth = read_at<int32_t>(b, O::depth);
    d.levels = read_at<int32_t>(b, O::levels);
    d.samples = read_at<int32_t>(b, O::samples);
    d.format = read_at<int32_t>(b, O::format);
    for (int i = 0; i < 4; ++i)
        d.swizzle[i] = read_at<int32_t>(b, O::swizzle + 4 * i);
    d.depth_stencil_mode = read_at<int32_t>(b, O::depth_stencil_mode);
    d.pool = read_at<uint64_t>(b, O::pool);
    d.offset = read_at<int64_t>(b, O::offset);
    d.stride = read_at<int64_t>(b, O::stride);
    d.packaged_data = read_at<uint64_t>(b, O::packaged_data);
    std::memcpy(d.packaged_layout, b + O::packaged_layout, 8);
    d.packaged_present = read_at<uint32_t>(b, O::packaged_present) != 0;
    d.gl_name = read_at<uint32_t>(b, O::gl_name);
    return d;
}

// Byte 0 holds the height in its low four bits and the depth in its high four; the width is the
// low half of byte 1. A first byte of 0x34 means 2^4 = 16 GOBs high and 2^3 = 8 deep.
PackagedLayout packaged_layout_params(const TextureDesc& desc) {
    const PackagedLayout p{desc.packaged_layout[0] & 0xfu, uint32_t(desc.packaged_layout[0] >> 4),
                           desc.packaged_layout[1] & 0xfu};
    static std::mutex mutex;
    static std::unordered_set<uint32_t> seen;
    // Each log2 value is at most 15 and so fills its own four bits; the target starts at bit 12,
    // which keeps different kinds from sharing a key.
    const uint32_t key =
        (p.width_log2 << 8) | (p.depth_log2 << 4) | (uint32_t(desc.target) << 12) | p.height_log2;
    bool first;
    {
        // Covers just the set, so the message is written without holding the lock.
        std::lock_guard lock(mutex);
        first = seen.insert(key).second;
    }
    if (first)
        log_message(
            LOG_INFO, "nvn.tex",
            "packaged texture layout (first of this kind): block height 2^%u, depth 2^%u, width 2^%u GOBs; "
            "target %d, %dx%dx%d format %d",
            p.height_log2, p.depth_log2, p.width_log2, desc.target, desc.width, desc.height, desc.depth,
            desc.format);
    return p;
}

// The outputs are written only when the answer is true. Table shapes are in texel blocks and are
// scaled to texels at the end: an 8-byte 4x4 format on a 2D target takes 128x64 blocks, which is
// 512x256 texels.
bool sparse_block_extent(int32_t target, const NvnFormatInfo* row, uint32_t* width, uint32_t* height,
                         uint32_t* depth) {
    if (!row || row->aspect != kAspectColour || target == kTarget2DMultisample ||
        target == kTarget2DMultisampleArray || target == kTargetBuffer)
        return false;
    // The standard sparse block shapes of single-sample images, by bytes per texel block.
    struct Shape {
        uint32_t w, h, d;
    };
    // Ordered by log2 of the bytes per block, 1 to 16. Every shape comes to 64 KiB, for example
    // 128 * 128 * 4.
    static constexpr Shape k2D[] = {{256, 256, 1}, {256, 128, 1}, {128, 128, 1}, {128, 64, 1}, {64, 64, 1}};
    static constexpr Shape k3D[] = {{64, 32, 32}, {32, 32, 32}, {32, 32, 16}, {32, 16, 16}, {16, 16, 16}};
    const uint32_t b = row->bytes_per_block;
    if (b == 0 || b > 16 || !std::has_single_bit(b)) return false;
    const Shape s = (target == kTarget3D ? k3D : k2D)[std::countr_zero(b)];
    *width = s.w * row->block_width;
    *height = s.h * row->block_height;
    *depth = s.d;
    return true;
}

// Walks the levels from largest to smallest, keeping a running offset for the linear copy and
// another for the block-linear storage. Unusable input leaves an empty table with levels_valid at
// 0.
void level_layouts(TextureLayout& l) {
    l.levels.clear();
    l.levels_valid = 0;
    if (!l.width || !l.height || !l.depth || !l.level_count || !l.layer_count || !l.block_width ||
        !l.block_height || !l.row_alignment)
        return;
    if (l.bytes_per_block == 0 || l.bytes_per_block > 16 || !std::has_single_bit(l.bytes_per_block)) return;
    if (!power_of_two_to_32(l.gob_block_height) || !power_of_two_to_32(l.gob_block_depth)) return;
    // A block two or more GOBs deep counts as 3D even for a texture of depth 1; such a texture may
    // have one layer only.
    const bool is_3d = l.depth > 1 || l.gob_block_depth >= 2;
    if (is_3d && l.layer_count != 1) return;

    // Carried from level to level and only ever halved, so a smaller level never has a larger
    // block than the one before it.
    uint32_t h = l.gob_block_height, d = l.gob_block_depth;
    uint32_t h0 = 1, d0 = 1;
    uint64_t linear_sum = 0, bl_sum = 0, bl_trimmed = 0;
    l.levels.reserve(l.level_count);
    for (uint32_t i = 0; i < l.level_count; ++i) {
        LevelLayout v;
        // The shift is capped at 31 because shifting a 32-bit value by 32 or more is undefined.
        v.width = std::max(l.width >> std::min(i, 31u), 1u);
        v.height = std::max(l.height >> std::min(i, 31u), 1u);
        v.depth = std::max(l.depth >> std::min(i, 31u), 1u);
        v.columns = uint32_t(ceil_div(v.width, l.block_width));
        v.rows = uint32_t(ceil_div(v.height, l.block_height));
        // Halves the block while half of it still covers the rows. With 20 rows, 16 goes to 8 (64
        // rows) and then 4 (32 rows), and stops there because 2 GOBs cover just 16.
        while (h > 1 && uint64_t(h / 2) * 8 >= v.rows)
            h /= 2;
        if (i == 0) {
            // Level 0 keeps its full block depth in d and shrinks only the copy d0; later levels
            // halve d at most once each.
            h0 = h;
            d0 = d;
            while (d0 > 1 && v.depth <= d0 / 2)
                d0 /= 2;
        } else if (d > 1 && v.depth <= d / 2) {
            d /= 2;
        }
        v.gob_block_height = h;
        v.gob_block_depth = d;
        const uint64_t row_bytes = uint64_t(v.columns) * l.bytes_per_block;
        v.row_pitch = round_up(row_bytes, l.row_alignment);
        v.linear_size = uint64_t(v.rows) * v.depth * v.row_pitch;
        // Bytes of one GOB block times the blocks across, down and deep. For 100x100 texels of 4
        // bytes and h = 16, a row is 400 bytes or 7 GOBs, 100 rows fit one block of 128, and the
        // level takes 16 * 512 * 7 = 57344 bytes.
        v.block_linear_size = uint64_t(d) * (h * kGob) * ceil_div(row_bytes, 64) *
                              ceil_div(v.rows, uint64_t(h) * 8) * ceil_div(v.depth, d);
        // The last slices of a 3D texture's last GOB block hold nothing: the level ends before
        // them, though a single layer's size still counts them.
        const uint64_t untrimmed = v.block_linear_size;
        // With depth 20 in blocks 16 deep and 1 high, the last block uses 4 slices, so 12 * 512 =
        // 6144 bytes come off.
        if (is_3d && i + 1 == l.level_count && v.depth % d != 0)
            v.block_linear_size -= uint64_t(h) * kGob * (d - v.depth % d);
        // The linear copy groups the layers of a level together, while block-linear storage groups
        // the levels of a layer; hence the factor here and none on the next line.
        v.linear_offset = linear_sum * l.layer_count;
        v.block_linear_offset = bl_trimmed;
        linear_sum += v.linear_size;
        bl_sum += untrimmed;
        bl_trimmed += v.block_linear_size;
        l.levels.push_back(v);
    }
    l.linear_size = linear_sum * l.layer_count;
    if (l.layer_count == 1) {
        l.layer_size = bl_sum;
        l.block_linear_total = bl_trimmed;
    } else {
        // Rounded to level 0's block, so that every layer starts at a whole number of those blocks
        // from the first.
        l.layer_size = round_up(bl_trimmed, uint64_t(h0) * d0 * kGob);
        l.block_linear_total = l.layer_count * l.layer_size;
    }
    l.levels_valid = 1;
}

TextureLayout compute_texture_layout(const TextureDesc& desc) {
    return compute_texture_layout(desc, title_profile().newer_model != 0);
}

// Returns early with valid at 0 when the description has no layout. Buffers and linear textures
// leave before level_layouts runs, so their level table stays empty and untile_levels refuses
// them.
TextureLayout compute_texture_layout(const TextureDesc& desc, bool newer_model) {
    TextureLayout l;
    const NvnFormatInfo* row = nvn_format_info(desc.format);
    // A row that carries another format number counts as no row.
    if (!row || row->nvn_format != uint32_t(desc.format)) return l;
    l.format_row = row;
    l.block_width = row->block_width;
    l.block_height = row->block_height;
    l.bytes_per_block = row->bytes_per_block;

    if (desc.target == kTargetBuffer) {
        if (desc.width <= 0) return l;
        l.width = uint32_t(desc.width);
        l.block_linear = 0;
        l.row_pitch = l.storage_size = uint64_t(row->bytes_per_block) * l.width;
        l.alignment = 32;
        l.valid = 1;
        return l;
    }
    if (desc.target < 0 || desc.target >= int32_t(std::size(kTargetShapes))) return l;
    // Height must be positive even for 1D targets, which then use 1 instead of it.
    if (desc.width <= 0 || desc.height <= 0) return l;
    const TargetShape& t = kTargetShapes[desc.target];
    if ((t.layers_from_depth || t.slices_from_depth) && desc.depth <= 0) return l;
    // Depth counts faces here, so 12 means two cubes and 12 layers.
    if (desc.target == kTargetCubeMapArray && desc.depth % 6 != 0) return l;

    l.width = uint32_t(desc.width);
    l.height = t.uses_height ? uint32_t(desc.height) : 1;
    l.depth = t.slices_from_depth ? uint32_t(desc.depth) : 1;
    l.layer_count = t.layers_from_depth ? uint32_t(desc.depth) : t.fixed_layers;
    const uint32_t largest = std::max({l.width, l.height, l.depth});
    // Length of the full mip chain: a largest side of 256 gives 9 levels, 256 down to 1. Requests
    // outside 1 to that length are clamped.
    const uint32_t chain = uint32_t(std::bit_width(largest));
    l.level_count = t.one_level ? 1 : uint32_t(std::clamp<int64_t>(desc.levels, 1, chain));
    const uint64_t samples = uint64_t(std::max(desc.samples, 1));

    if (desc.flags & kTexLinear) {
        if (desc.stride < 0) return l;
        const uint64_t row_bytes = ceil_div(l.width, l.block_width) * l.bytes_per_block;
        // A given stride must hold a whole row. Without one, the row is rounded up to 32 bytes, so
        // 100 texels of 4 bytes take 416.
        if (desc.stride != 0 && uint64_t(desc.stride) < row_bytes) return l;
        l.level_count = 1;
        l.block_linear = 0;
        l.row_pitch = desc.stride ? uint64_t(desc.stride) : round_up(row_bytes, 32);
        l.storage_size =
            uint64_t(l.depth) * l.layer_count * samples * ceil_div(l.height, l.block_height) * l.row_pitch;
        l.alignment = 4096;
        l.valid = 1;
        return l;
    }

    // Replaces the default of 4, so the rows of the linear copy are packed without padding.
    l.row_alignment = 1;
    l.newer_model = newer_model;
    if (desc.target == kTarget3D)
        gob_shape_3d(desc, newer_model, l);
    else
        gob_shape_2d(desc, newer_model, l);
    level_layouts(l);
    if (!l.levels_valid || l.levels.empty()) return l;
    // Uses level 0's block height after level_layouts has shrunk it, not the height chosen above.
    const uint64_t h0_bytes = uint64_t(l.levels[0].gob_block_height) * kGob;
    l.storage_size = samples * l.layer_count * l.layer_size;
    l.alignment = std::max<uint64_t>(kGob, h0_bytes);
    if (desc.flags & kTexSparse) {
        if (desc.target == kTarget3D) {
            l.storage_size = round_up(l.storage_size, k64K);
        } else if (l.layer_count >= 2 && samples < 2) {
            // Every layer but the last is counted in whole 64 KiB steps. Three layers of 96 KiB
            // take 2 * 128 + 96 = 352 KiB.
            const uint64_t rounded = round_up(l.layer_size, k64K);
            l.storage_size = (l.layer_count - 1) * rounded + l.layer_size;
            l.block_linear_total = l.storage_size;
        }
        l.alignment = std::max(k64K, h0_bytes);
    }
    l.valid = 1;
    return l;
}

void untile_block_linear(const TextureLayout& layout, const LevelLayout& level, const uint8_t* source,
                         uint8_t* destination) {
    // The flag true copies from storage to linear rows, and false the other way. One routine
    // serves both directions with mutable pointers, hence the casts.
    gob_copy_level(layout, level, const_cast<uint8_t*>(source), destination, true,
                   gob_copy_path(level, destination, true));
}

void untile_region(const TextureLayout& layout, const LevelLayout& level, const uint8_t* linear,
                   uint8_t* storage) {
    gob_copy_level(layout, level, storage, const_cast<uint8_t*>(linear), false,
                   gob_copy_path(level, storage, false));
}

// False means a null pointer or no valid level table; an empty level list is a success that copies
// nothing.
bool untile_levels(const TextureLayout& layout, const std::vector<LevelLayout>& levels, const uint8_t* data,
                   uint8_t* output) {
    if (!data || !output || !layout.levels_valid) return false;
    if (levels.empty() || layout.layer_count == 0) return true;
    for (const LevelLayout& level : levels)
        for (uint32_t i = 0; i < layout.layer_count; ++i)
            untile_block_linear(layout, level, data + i * layout.layer_size + level.block_linear_offset,
                                output + level.linear_offset + i * level.linear_size);
    return true;
}

// Texel values are divided by 4 and rounded down. With x 8, y 4, width 16, height 8 and 16 bytes
// per block, the consumer gets two rows of 64 bytes, the first at row_pitch + 32.
void copy_glyph_rows(const uint8_t* data, uint64_t row_pitch, uint32_t bytes_per_block, uint32_t x,
                     uint32_t y, uint32_t width, uint32_t height,
                     const std::function<void(const uint8_t*, size_t)>& consumer) {
    const size_t length = size_t(width / 4) * bytes_per_block;
    for (uint32_t row = 0; row < height / 4; ++row)
        consumer(data + row_pitch * (row + y / 4) + size_t(x / 4) * bytes_per_block, length);
}

} // namespace zelk::nvn
