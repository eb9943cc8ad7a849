// The texture builder, texture getter and texture view entry points: plain fields of the game's
// structs, the storage answers computed from the layout, and texture and view comparison.
#include "gfx/nvn/textures/texture_procs.h"

#include "gfx/nvn/api/guest_fields.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/textures/texels.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/nvn/textures/view_record.h"

#include <algorithm>
#include <cstring>

namespace zelk::nvn {
namespace {

using O = BuilderOffsets;
// Bytes of the game's builder struct that builder_defaults clears; a value above the size the game
// reserves would overwrite its neighbouring memory.
constexpr uint64_t kBuilderBytes = 128;

// --- Builder ----------------------------------------------------------------------------
void builder_defaults(GuestContext* c) {
    // The clear also wipes fields set earlier within those bytes, so a game has to call this
    // before the other setters. The nonzero defaults go in after the clear, or it would erase
    // them.
    const uint64_t b = c->x[0];
    if (!b) return;
    std::memset(reinterpret_cast<void*>(b), 0, kBuilderBytes);
    put_field<int32_t>(b, O::target, kTarget2D);
    put_field<int32_t>(b, O::levels, 1);
    // The four consecutive slots get 2, 3, 4 and 5, so a builder whose swizzle is not set does not
    // keep the cleared zeros.
    for (int i = 0; i < 4; ++i)
        put_field<int32_t>(b, O::swizzle + 4 * i, 2 + i);
}
// The argument is compared as a signed number, so both 0 and 0xFFFFFFFF (-1) store 1. Width and
// height use this; the depth setter in the table stores its argument as given.
template <uint64_t Off> void set_at_least_1(GuestContext* c) {
    if (c->x[0]) put_field<int32_t>(c->x[0], Off, std::max<int32_t>(int32_t(arg_i(c, 1)), 1));
}
void builder_size_1d(GuestContext* c) {
    if (!c->x[0]) return;
    // Reads the same argument 1 from the context, so the 1D width gets the same lower bound as the
    // plain width setter.
    set_at_least_1<O::width>(c);
    // Height and depth are reset so that a builder reused after a 2D or 3D size does not keep the
    // old extents.
    put_field<int32_t>(c->x[0], O::height, 1);
    put_field<int32_t>(c->x[0], O::depth, 1);
}
void builder_size_2d(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<int32_t>(c->x[0], O::width, std::max<int32_t>(int32_t(arg_i(c, 1)), 1));
    put_field<int32_t>(c->x[0], O::height, std::max<int32_t>(int32_t(arg_i(c, 2)), 1));
    // Without this reset, a depth left by an earlier 3D size would remain in the builder.
    put_field<int32_t>(c->x[0], O::depth, 1);
}
void builder_size_3d(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<int32_t>(c->x[0], O::width, std::max<int32_t>(int32_t(arg_i(c, 1)), 1));
    put_field<int32_t>(c->x[0], O::height, std::max<int32_t>(int32_t(arg_i(c, 2)), 1));
    // Depth gets no lower bound, so 0 or a negative value is stored as it came; readers have to
    // cope with it, as texture_view_offset does by flooring it at 0.
    put_field<int32_t>(c->x[0], O::depth, int32_t(arg_i(c, 3)));
}
void builder_set_swizzle(GuestContext* c) {
    if (!c->x[0]) return;
    // Arguments 1 to 4 go in as full 32-bit values, without the 3-bit packing that
    // view_set_swizzle applies.
    for (int i = 0; i < 4; ++i)
        put_field<int32_t>(c->x[0], O::swizzle + 4 * i, int32_t(arg_i(c, 1 + i)));
}
// The output pointers are in x1 to x4, with x0 holding the object. A null source writes 0 to all
// four, which is how the getters answer for a null builder or a texture that does not resolve.
void swizzle_out(GuestContext* c, const int32_t* s) {
    for (int i = 0; i < 4; ++i)
        put_out<int32_t>(c->x[1 + i], s ? s[i] : 0);
}
void builder_get_swizzle(GuestContext* c) {
    if (!c->x[0]) return swizzle_out(c, nullptr);
    int32_t s[4];
    // All four values are copied out before the first output is written, so an output pointer into
    // the builder itself cannot change a value still to be returned.
    std::memcpy(s, reinterpret_cast<const void*>(c->x[0] + O::swizzle), sizeof s);
    swizzle_out(c, s);
}
void builder_set_storage(GuestContext* c) {
    if (!c->x[0]) return;
    // The pool is kept as a raw handle and is not resolved here; texture_get_address resolves the
    // texture's own copy at the time of the query.
    put_field<uint64_t>(c->x[0], O::pool, c->x[1]);
    put_field<uint64_t>(c->x[0], O::offset, c->x[2]);
}
void builder_set_packaged_layout(GuestContext* c) {
    if (!c->x[0] || !c->x[1]) return;
    // The 8 bytes are copied by value, so the game's source need not outlive the call. With either
    // pointer null, the earlier layout and its present flag stay as they were.
    std::memcpy(reinterpret_cast<void*>(c->x[0] + O::packaged_layout), reinterpret_cast<const void*>(c->x[1]),
                8);
    put_field<int32_t>(c->x[0], O::packaged_present, 1);
}
void builder_get_packaged_layout(GuestContext* c) {
    const bool has = c->x[0] && field<int32_t>(c->x[0], O::packaged_present) != 0;
    // Only the low 12 bits of the first 16 are reported: a stored 0xF234 comes back as 0x234.
    // Without the present flag the output is 0 and the call returns false, which tells a missing
    // layout from one whose bits are 0.
    put_out<uint32_t>(c->x[1], has ? field<uint16_t>(c->x[0], O::packaged_layout) & 0xFFFu : 0);
    ret_bool(c, has);
}
void builder_storage_size(GuestContext* c) {
    if (!c->x[0]) return ret_x(c, 0);
    // The layout is computed anew from the builder's current fields on every call, so the answer
    // follows each setter at once; nothing is cached. An invalid layout gives 0.
    const TextureLayout l =
        compute_texture_layout(read_texture_builder(reinterpret_cast<const void*>(c->x[0])));
    ret_x(c, l.valid ? l.storage_size : 0);
}
void builder_storage_alignment(GuestContext* c) {
    if (!c->x[0]) return ret_x(c, 0);
    const TextureLayout l =
        compute_texture_layout(read_texture_builder(reinterpret_cast<const void*>(c->x[0])));
    // An alignment of 0 means that there is no builder or no valid layout, so a caller must not
    // round with it.
    ret_x(c, l.valid ? l.alignment : 0);
}
void builder_raw_storage_class(GuestContext* c) {
    if (!c->x[0]) return ret_x(c, 0);
    ret_x(c, storage_class(field<uint32_t>(c->x[0], O::flags), field<int32_t>(c->x[0], O::format)));
}

// Copied byte for byte into the game's memory, so the order of the fields and their 32-bit width
// are part of the interface.
struct SparseTileLayout {
    int32_t levels, width, height, depth;
};
// Counts the leading mip levels that are still at least one sparse block in size. With a block
// width of 64 and a texture width of 256, levels 0 to 2 (256, 128, 64) pass and level 3 (32) stops
// the count, if height, depth and the level count allow that many.
SparseTileLayout sparse_tile_layout(const TextureDesc& d) {
    SparseTileLayout out{};
    uint32_t w, h, dep;
    // A target and format without a sparse block extent give all zeros, levels included.
    if (!sparse_block_extent(d.target, nvn_format_info(d.format), &w, &h, &dep)) return out;
    out.width = int32_t(w);
    out.height = int32_t(h);
    out.depth = int32_t(dep);
    // Shifting a 32-bit value by 32 or more is undefined in C++, and the level count comes
    // unchecked from the game. From 31 on, the helper returns what an arithmetic shift tends to:
    // 0, or -1 for a negative value.
    auto shr = [](int32_t v, int32_t j) { return j < 31 ? (v >> j) : (v < 0 ? -1 : 0); };
    if (d.target == kTarget3D) {
        // The level limit is tested after counting, so a level count of 0 or less still lets level
        // 0 count, as the max does in the branch below. Depth halves with each level here and has
        // to reach the block depth too.
        for (int32_t j = 0;; ++j) {
            if (shr(d.width, j) < out.width || shr(d.height, j) < out.height) break;
            if (shr(d.depth, j) < out.depth) break;
            ++out.levels;
            if (j + 1 >= d.levels) break;
        }
    } else {
        // Depth is left out for the other targets; only width and height shrink against the block.
        for (int32_t j = 0;
             j < std::max(d.levels, 1) && shr(d.width, j) >= out.width && shr(d.height, j) >= out.height; ++j)
            ++out.levels;
    }
    return out;
}
void builder_sparse_tile_layout(GuestContext* c) {
    SparseTileLayout s{};
    // With a null builder the zeroed struct is still written out, so the game does not read stale
    // memory.
    if (c->x[0]) s = sparse_tile_layout(read_texture_builder(reinterpret_cast<const void*>(c->x[0])));
    if (c->x[1]) std::memcpy(reinterpret_cast<void*>(c->x[1]), &s, sizeof s);
}

// --- Texture getters --------------------------------------------------------------------
Texture* live(GuestContext* c) {
    // Resolves x0 to the live texture. The getters below test the result for null and answer 0 in
    // that case.
    return handle_obj<Texture>(c->x[0]);
}

template <auto Member> void texture_get(GuestContext* c) {
    const Texture* t = live(c);
    if (!t) return ret_x(c, 0);
    // The cast through int64_t sign-extends a signed field, so a 32-bit -1 fills the whole return
    // register with ones.
    ret_x(c, static_cast<uint64_t>(static_cast<int64_t>(t->desc.*Member)));
}
void texture_get_pool(GuestContext* c) {
    const Texture* t = live(c);
    // Gives the stored handle without checking that the pool is still live, unlike
    // texture_get_address.
    ret_x(c, t ? t->desc.pool : 0);
}
void texture_get_levels(GuestContext* c) {
    const Texture* t = live(c);
    // Takes the count from the computed layout and not from desc.levels, so it can differ from the
    // number the builder was given.
    ret_x(c, t ? compute_texture_layout(t->desc).level_count : 0);
}
void texture_get_swizzle(GuestContext* c) {
    const Texture* t = live(c);
    swizzle_out(c, t ? t->desc.swizzle : nullptr);
}
void texture_get_storage_size(GuestContext* c) {
    const Texture* t = live(c);
    ret_x(c, t ? t->storage_size : 0);
}
void texture_get_debug_id(GuestContext* c) {
    const Texture* t = live(c);
    ret_x(c, t ? t->id : 0);
}
void texture_get_address(GuestContext* c) {
    const Texture* t = live(c);
    const MemoryPool* p = t ? handle_obj<MemoryPool>(t->desc.pool) : nullptr;
    // Pool base plus offset: a pool at 0x10000 and an offset of 0x200 give 0x10200. If either the
    // texture or its pool does not resolve, the answer is 0.
    ret_x(c, p ? p->gpu_address + uint64_t(t->desc.offset) : 0);
}
void texture_raw_storage_class(GuestContext* c) {
    const Texture* t = live(c);
    ret_x(c, t ? storage_class(t->desc.flags, t->desc.format) : 0);
}
void texture_view_offset(GuestContext* c) {
    const Texture* t = live(c);
    if (!t) return ret_x(c, 0);
    const TextureLayout l = compute_texture_layout(t->desc);
    int32_t level, layer;
    // The view's record in x1 is turned into a level and a layer against this layout; a failure
    // there gives 0, which is also the valid offset of the first level and layer.
    if (!l.valid || !view_level_layer(l, c->x[1], &level, &layer)) return ret_x(c, 0);
    if (l.block_linear) {
        // The cast turns a negative level into a huge index, so this one test rejects both ends of
        // the range.
        if (size_t(level) >= l.levels.size()) return ret_x(c, 0);
        // Layers lie layer_size apart, and the level's offset is counted from the start of its
        // layer.
        return ret_x(c, l.levels[size_t(level)].block_linear_offset + uint64_t(layer) * l.layer_size);
    }
    // Height is rounded up to whole block rows: 10 texels with 4-texel blocks make 3 rows. With a
    // pitch of 256 and no 3D depth, layer 2 then starts at 2 * 256 * 3 = 1536. The level has no
    // part in the linear result.
    const uint64_t rows = (uint64_t(l.height) + l.block_height - 1) / l.block_height;
    const uint64_t slices = t->desc.target == kTarget3D ? uint64_t(std::max(t->desc.depth, 0)) : 1;
    ret_x(c, uint64_t(layer) * l.row_pitch * rows * slices);
}
void texture_sparse_tile_layout(GuestContext* c) {
    const Texture* t = live(c);
    const SparseTileLayout s = t ? sparse_tile_layout(t->desc) : SparseTileLayout{};
    if (c->x[1]) std::memcpy(reinterpret_cast<void*>(c->x[1]), &s, sizeof s);
}
void texture_compare(GuestContext* c) {
    // Passes the raw struct addresses and not resolved textures, because textures_equal falls back
    // to comparing addresses when one does not resolve.
    ret_bool(c, textures_equal(c->x[0], c->x[1]));
}

// --- Views ------------------------------------------------------------------------------
using V = ViewOffsets;
// Every view setter ORs its bit, keeps the swizzle's top bits and the last byte clear.
void view_mark(uint64_t v, uint8_t bit) {
    // The OR keeps the bits of earlier setters. Clearing the spare bits below matters because
    // view_compare goes by raw bytes, where a stray bit would make two equal views differ.
    put_field<uint8_t>(v, V::set_bits, field<uint8_t>(v, V::set_bits) | bit);
    put_field<uint16_t>(v, V::swizzle, field<uint16_t>(v, V::swizzle) & 0x0FFF);
    put_field<uint8_t>(v, V::zero, 0);
}
void view_defaults(GuestContext* c) {
    // Also clears the set bits, so every view getter returns false until its setter has run.
    if (c->x[0]) std::memset(reinterpret_cast<void*>(c->x[0]), 0, V::size);
}
// Off names the first of two adjacent 16-bit fields, the second being 2 bytes further on.
// Arguments are cut to 16 bits: -1 is stored as 0xFFFF and view_get_pair, reading it as signed,
// gives -1 again.
template <uint64_t Off, uint8_t Bit> void view_set_pair(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<uint16_t>(c->x[0], Off, uint16_t(arg_i(c, 1)));
    put_field<uint16_t>(c->x[0], Off + 2, uint16_t(arg_i(c, 2)));
    view_mark(c->x[0], Bit);
}
// T is the width of the stored field, so a format keeps its low 16 bits and a target or
// depth-stencil mode its low 8.
template <class T, uint64_t Off, uint8_t Bit> void view_set_one(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<T>(c->x[0], Off, T(arg_i(c, 1)));
    view_mark(c->x[0], Bit);
}
void view_set_swizzle(GuestContext* c) {
    if (!c->x[0]) return;
    const uint32_t r = arg_i(c, 1), g = arg_i(c, 2), b = arg_i(c, 3), a = arg_i(c, 4);
    // Packs 3 bits per channel, red lowest: 2, 3, 4, 5 become 2 + 24 + 256 + 2560 = 0xB1A. The
    // masks keep an oversized argument from spilling into the next channel.
    put_field<uint16_t>(c->x[0], V::swizzle,
                        uint16_t((r & 7) | ((g << 3) & 0x38) | ((b << 6) & 0x1C0) | ((a << 9) & 0xE00)));
    view_mark(c->x[0], kViewSwizzle);
}
bool view_bit(GuestContext* c, uint8_t bit) {
    return c->x[0] && (field<uint8_t>(c->x[0], V::set_bits) & bit);
}
// The outputs are written whether or not the bit is set; the return value tells the caller if the
// values were ever chosen.
template <uint64_t Off, uint8_t Bit> void view_get_pair(GuestContext* c) {
    const uint64_t v = c->x[0];
    put_out<int32_t>(c->x[1], v ? field<int16_t>(v, Off) : 0);
    put_out<int32_t>(c->x[2], v ? field<int16_t>(v, Off + 2) : 0);
    ret_bool(c, view_bit(c, Bit));
}
template <class T, uint64_t Off, uint8_t Bit> void view_get_one(GuestContext* c) {
    // Widens an unsigned field, so unlike the pairs a large stored value does not come back
    // negative.
    put_out<uint32_t>(c->x[1], c->x[0] ? uint32_t(field<T>(c->x[0], Off)) : 0);
    ret_bool(c, view_bit(c, Bit));
}
void view_get_swizzle(GuestContext* c) {
    const uint16_t s = c->x[0] ? field<uint16_t>(c->x[0], V::swizzle) : 0;
    for (int i = 0; i < 4; ++i)
        put_out<uint32_t>(c->x[1 + i], (s >> (3 * i)) & 7u);
    ret_bool(c, view_bit(c, kViewSwizzle));
}
void view_compare(GuestContext* c) {
    const uint64_t a = c->x[0], b = c->x[1];
    // Two nulls count as equal, a single null does not. The set bits are compared too, so a field
    // explicitly set to 0 differs from one left at its default.
    ret_bool(c, a == b || (a && b &&
                           std::memcmp(reinterpret_cast<const void*>(a), reinterpret_cast<const void*>(b),
                                       V::size) == 0));
}

// Binds each entry point name to its handler. A field's setter and getter rows have to agree on
// offset, type and, for views, the set bit; otherwise the getter would report another field's
// value or state.
constexpr NvnProcImpl kTextureObjectProcs[] = {
    {"nvnTextureBuilderSetDevice", entry<set_field<uint64_t, O::device>>, 'v', "pp"},
    {"nvnTextureBuilderGetDevice", entry<get_field<uint64_t, O::device>>, '?', "?"},
    {"nvnTextureBuilderSetDefaults", entry<builder_defaults>, 'v', "p"},
    {"nvnTextureBuilderSetFlags", entry<set_field<int32_t, O::flags>>, 'v', "pi"},
    {"nvnTextureBuilderGetFlags", entry<get_field<int32_t, O::flags>>, 'i', "p"},
    {"nvnTextureBuilderSetTarget", entry<set_field<int32_t, O::target>>, 'v', "pi"},
    {"nvnTextureBuilderGetTarget", entry<get_field<int32_t, O::target>>, 'i', "p"},
    {"nvnTextureBuilderSetWidth", entry<set_at_least_1<O::width>>, 'v', "pi"},
    {"nvnTextureBuilderSetHeight", entry<set_at_least_1<O::height>>, 'v', "pi"},
    {"nvnTextureBuilderSetDepth", entry<set_field<int32_t, O::depth>>, 'v', "pi"},
    {"nvnTextureBuilderSetSize1D", entry<builder_size_1d>, 'v', "pi"},
    {"nvnTextureBuilderSetSize2D", entry<builder_size_2d>, 'v', "pii"},
    {"nvnTextureBuilderSetSize3D", entry<builder_size_3d>, 'v', "piii"},
    {"nvnTextureBuilderGetWidth", entry<get_field<int32_t, O::width>>, 'i', "p"},
    {"nvnTextureBuilderGetHeight", entry<get_field<int32_t, O::height>>, 'i', "p"},
    {"nvnTextureBuilderGetDepth", entry<get_field<int32_t, O::depth>>, 'i', "p"},
    {"nvnTextureBuilderSetLevels", entry<set_field<int32_t, O::levels>>, 'v', "pi"},
    {"nvnTextureBuilderGetLevels", entry<get_field<int32_t, O::levels>>, 'i', "p"},
    {"nvnTextureBuilderSetSamples", entry<set_field<int32_t, O::samples>>, 'v', "pi"},
    {"nvnTextureBuilderGetSamples", entry<get_field<int32_t, O::samples>>, 'i', "p"},
    {"nvnTextureBuilderSetFormat", entry<set_field<int32_t, O::format>>, 'v', "pi"},
    {"nvnTextureBuilderGetFormat", entry<get_field<int32_t, O::format>>, 'i', "p"},
    {"nvnTextureBuilderSetSwizzle", entry<builder_set_swizzle>, 'v', "piiii"},
    {"nvnTextureBuilderGetSwizzle", entry<builder_get_swizzle>, 'v', "ppppp"},
    {"nvnTextureBuilderSetDepthStencilMode", entry<set_field<int32_t, O::depth_stencil_mode>>, 'v', "pi"},
    {"nvnTextureBuilderGetDepthStencilMode", entry<get_field<int32_t, O::depth_stencil_mode>>, 'i', "p"},
    {"nvnTextureBuilderSetStorage", entry<builder_set_storage>, 'v', "ppl"},
    {"nvnTextureBuilderGetMemoryPool", entry<get_field<uint64_t, O::pool>>, 'S', "p"},
    {"nvnTextureBuilderGetMemoryOffset", entry<get_field<int64_t, O::offset>>, 'l', "p"},
    {"nvnTextureBuilderSetStride", entry<set_field<int64_t, O::stride>>, 'v', "pl"},
    {"nvnTextureBuilderGetStride", entry<get_field<int64_t, O::stride>>, 'l', "p"},
    {"nvnTextureBuilderSetPackagedTextureData", entry<set_field<uint64_t, O::packaged_data>>, 'v', "pp"},
    {"nvnTextureBuilderGetPackagedTextureData", entry<get_field<uint64_t, O::packaged_data>>, 'p', "p"},
    {"nvnTextureBuilderSetPackagedTextureLayout", entry<builder_set_packaged_layout>, 'v', "pp"},
    {"nvnTextureBuilderGetPackagedTextureLayout", entry<builder_get_packaged_layout>, '?', "?"},
    {"nvnTextureBuilderSetGLTextureName", entry<set_field<int32_t, O::gl_name>>, 'v', "pi"},
    {"nvnTextureBuilderGetGLTextureName", entry<get_field<int32_t, O::gl_name>>, 'i', "p"},
    {"nvnTextureBuilderGetStorageSize", entry<builder_storage_size>, 'l', "p"},
    {"nvnTextureBuilderGetStorageAlignment", entry<builder_storage_alignment>, 'l', "p"},
    {"nvnTextureBuilderGetRawStorageClass", entry<builder_raw_storage_class>, '?', "?"},
    {"nvnTextureBuilderGetSparseTileLayout", entry<builder_sparse_tile_layout>, 'v', "pp"},
    {"nvnTextureBuilderGetStorageClass", nvn_zero_proc, 'i', "p"},
    {"nvnTextureBuilderGetViewOffset", nvn_zero_proc, '?', "?"},
    {"nvnTextureBuilderGetZCullStorageSize", nvn_zero_proc, 'l', "p"},

    {"nvnTextureGetFlags", entry<texture_get<&TextureDesc::flags>>, 'i', "p"},
    {"nvnTextureGetTarget", entry<texture_get<&TextureDesc::target>>, 'i', "p"},
    {"nvnTextureGetWidth", entry<texture_get<&TextureDesc::width>>, 'i', "p"},
    {"nvnTextureGetHeight", entry<texture_get<&TextureDesc::height>>, 'i', "p"},
    {"nvnTextureGetDepth", entry<texture_get<&TextureDesc::depth>>, 'i', "p"},
    {"nvnTextureGetSamples", entry<texture_get<&TextureDesc::samples>>, 'i', "p"},
    {"nvnTextureGetFormat", entry<texture_get<&TextureDesc::format>>, 'i', "p"},
    {"nvnTextureGetDepthStencilMode", entry<texture_get<&TextureDesc::depth_stencil_mode>>, 'i', "p"},
    {"nvnTextureGetLevels", entry<texture_get_levels>, 'i', "p"},
    {"nvnTextureGetSwizzle", entry<texture_get_swizzle>, 'v', "ppppp"},
    {"nvnTextureGetMemoryPool", entry<texture_get_pool>, 'S', "p"},
    {"nvnTextureGetMemoryOffset", entry<texture_get<&TextureDesc::offset>>, 'l', "p"},
    {"nvnTextureGetStride", entry<texture_get<&TextureDesc::stride>>, 'l', "p"},
    {"nvnTextureGetStorageSize", entry<texture_get_storage_size>, 'i', "p"},
    {"nvnTextureGetDebugID", entry<texture_get_debug_id>, 'l', "p"},
    {"nvnTextureGetTextureAddress", entry<texture_get_address>, 'l', "p"},
    {"nvnTextureGetRawStorageClass", entry<texture_raw_storage_class>, '?', "?"},
    {"nvnTextureGetViewOffset", entry<texture_view_offset>, 'l', "pp"},
    {"nvnTextureGetSparseTileLayout", entry<texture_sparse_tile_layout>, 'v', "pp"},
    {"nvnTextureCompare", entry<texture_compare>, 'i', "pp"},
    {"nvnTextureGetStorageClass", nvn_zero_proc, 'i', "p"},
    {"nvnTextureGetZCullStorageSize", nvn_zero_proc, 'l', "p"},
    {"nvnTextureSetDebugLabel", nvn_noop_proc, 'v', "pp"},

    {"nvnTextureViewSetDefaults", entry<view_defaults>, 'v', "p"},
    {"nvnTextureViewSetLevels", entry<view_set_pair<V::base_level, kViewLevels>>, 'v', "pii"},
    {"nvnTextureViewSetLayers", entry<view_set_pair<V::base_layer, kViewLayers>>, 'v', "pii"},
    {"nvnTextureViewSetFormat", entry<view_set_one<uint16_t, V::format, kViewFormat>>, 'v', "pi"},
    {"nvnTextureViewSetSwizzle", entry<view_set_swizzle>, 'v', "piiii"},
    {"nvnTextureViewSetDepthStencilMode",
     entry<view_set_one<uint8_t, V::depth_stencil_mode, kViewDepthStencil>>, 'v', "pi"},
    {"nvnTextureViewSetTarget", entry<view_set_one<uint8_t, V::target, kViewTarget>>, 'v', "pi"},
    {"nvnTextureViewGetLevels", entry<view_get_pair<V::base_level, kViewLevels>>, 'i', "ppp"},
    {"nvnTextureViewGetLayers", entry<view_get_pair<V::base_layer, kViewLayers>>, 'i', "ppp"},
    {"nvnTextureViewGetFormat", entry<view_get_one<uint16_t, V::format, kViewFormat>>, 'i', "pp"},
    {"nvnTextureViewGetSwizzle", entry<view_get_swizzle>, 'i', "ppppp"},
    {"nvnTextureViewGetDepthStencilMode",
     entry<view_get_one<uint8_t, V::depth_stencil_mode, kViewDepthStencil>>, 'i', "pp"},
    {"nvnTextureViewGetTarget", entry<view_get_one<uint8_t, V::target, kViewTarget>>, 'i', "pp"},
    {"nvnTextureViewCompare", entry<view_compare>, 'i', "pp"},
};

} // namespace

uint32_t storage_class(uint32_t flags, int32_t format) {
    // Either of the two flag bits decides alone, before the format is looked at, so even format 0
    // gives 1 here.
    if (flags & 0x50) return 1;
    if (format > 54) return 2;
    if (format <= 0) return 0;
    static constexpr uint8_t kDepthClasses[] = {3, 3, 4, 2, 4, 5}; // formats 49..54
    // The tests above leave 1 to 54, so the table index stays within 0 to 5. Format 48 gives 2
    // without the table, 49 gives 3 and 54 gives 5.
    return format < 49 ? 2 : kDepthClasses[format - 49];
}

bool textures_equal(uint64_t first, uint64_t second) {
    const Texture* a = handle_obj<Texture>(first);
    const Texture* b = handle_obj<Texture>(second);
    // Without two live textures there is no storage to compare, so only the same struct address
    // counts as equal.
    if (!a || !b) return first == second;
    if (a == b) return true;
    if (a->virtual_pool) {
        // Virtual textures have to share the same pool object and the same offset in it; their
        // host addresses are not consulted.
        if (!b->virtual_pool || a->virtual_pool.get() != b->virtual_pool.get() ||
            a->virtual_offset != b->virtual_offset)
            return false;
    } else if (b->virtual_pool || !a->host_address || a->host_address != b->host_address) {
        // A virtual texture never equals one that is not, and two distinct textures without a host
        // address are unequal, since nothing shows that they share storage.
        return false;
    }
    const TextureDesc &x = a->desc, &y = b->desc;
    // Flags and stride are not compared, so textures that differ only in those are equal.
    return a->storage_size == b->storage_size && x.format == y.format && x.target == y.target &&
           x.width == y.width && x.height == y.height && x.depth == y.depth && x.levels == y.levels &&
           x.samples == y.samples && x.depth_stencil_mode == y.depth_stencil_mode &&
           std::equal(x.swizzle, x.swizzle + 4, y.swizzle);
}

void register_texture_object_procs() {
    // The texel and texture pool entry points follow in the same call, so the caller needs no
    // separate registration for them.
    register_nvn_batch(kTextureObjectProcs);
    register_texel_procs();
    register_texture_pool_procs();
}

} // namespace zelk::nvn
