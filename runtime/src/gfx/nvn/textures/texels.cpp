/*
 * Copies boxes of texels between a texture's guest storage and the game's own buffer. The read and
 * write procs resolve texture and view with texel_access, check the region and then the game's
 * buffer, and reach copy_region through get_texels or put_texels. Reads call download_texture
 * first, and successful writes end in texture_written. Linear storage is copied row by row in
 * place; a block-linear level is untiled into a temporary, copied there and, for a write, tiled
 * back.
 */
#include "gfx/nvn/textures/texels.h"

#include "core/log.h"
#include "gfx/nvn/api/guest_spans.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_events.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_region.h"
#include "gfx/nvn/textures/texture_snapshots.h"
#include "gfx/nvn/textures/view_record.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace zelk::nvn {
namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}
int64_t level_extent(int32_t size, int32_t level) {
    return std::max<int64_t>(int64_t(size) >> level, 1);
}

// The region's copy plan: which rows of which slices, at which storage and game offsets.
struct Plan {
    uint64_t row_bytes = 0, rows = 0, slices = 0, first_slice = 0;
    uint64_t column_offset = 0; // bytes of the blocks left of x
    uint64_t first_row = 0;     // y in block rows
};

// Expects a region that region_accepted has passed. With 16-byte blocks of 4x4 texels, x 8, y 4,
// width 10 and height 6 give 48 bytes per row, 2 rows, a column offset of 32 and first row 1.
Plan plan_of(const TexelAccess& a, const CopyRegion& r) {
    const TextureLayout& l = a.layout;
    Plan p;
    p.row_bytes = ceil_div(uint64_t(r.width), l.block_width) * l.bytes_per_block;
    p.rows = ceil_div(uint64_t(r.height), l.block_height);
    const bool is_3d = a.texture->desc.target == kTarget3D;
    // Only 3D textures use the region's z and depth; other targets copy one slice and choose the
    // layer through the view.
    p.slices = is_3d ? uint64_t(r.depth) : 1;
    p.first_slice = is_3d ? uint64_t(r.z) : 0;
    p.column_offset = uint64_t(l.bytes_per_block) * (uint64_t(r.x) / l.block_width);
    p.first_row = uint64_t(r.y) / l.block_height;
    return p;
}

// Walks the region's rows: fn(storage offset inside the span, game offset) for each, with the
// span (a linear storage range or an untiled level) given by pitch and rows per slice.
template <class Fn>
void each_row(const Plan& p, uint64_t pitch, uint64_t rows_per_slice, uint64_t slice_base,
              uint64_t row_stride, uint64_t image_stride, Fn&& fn) {
    // Storage offsets step over the full rows and slices of the span, while game offsets start at
    // 0 for the region's first row and follow the game's strides.
    for (uint64_t i = 0; i < p.slices; ++i)
        for (uint64_t j = 0; j < p.rows; ++j)
            fn(p.column_offset +
                   pitch * (rows_per_slice * (slice_base + p.first_slice + i) + p.first_row + j),
               i * image_stride + j * row_stride);
}

// The end (one past the last byte) of the region's rows in a span; each_row's last row.
uint64_t span_end(const Plan& p, uint64_t pitch, uint64_t rows_per_slice, uint64_t slice_base) {
    // Offsets only grow with row and slice, so checking this one end before copying covers every
    // row.
    return p.column_offset +
           pitch * (rows_per_slice * (slice_base + p.first_slice + p.slices - 1) + p.first_row + p.rows - 1) +
           p.row_bytes;
}

// Copies between storage and the game's buffer; to_storage picks the direction.
bool copy_region(const TexelAccess& a, const CopyRegion& r, uint8_t* game, uint64_t row_stride,
                 uint64_t image_stride, bool to_storage) {
    const TextureLayout& l = a.layout;
    Texture& t = *a.texture;
    uint8_t* storage = reinterpret_cast<uint8_t*>(t.host_address);
    const Plan p = plan_of(a, r);
    auto move = [&](uint8_t* span, uint64_t s, uint64_t g) {
        if (to_storage)
            std::memcpy(span + s, game + g, p.row_bytes);
        else
            std::memcpy(game + g, span + s, p.row_bytes);
    };
    if (!l.block_linear) {
        const uint64_t rows_per_slice = ceil_div(uint64_t(l.height), l.block_height);
        const uint64_t slices_per_layer = t.desc.target == kTarget3D ? l.depth : 1;
        // In linear storage the layers follow one another as runs of slices, so a layer is reached
        // by skipping that many slices.
        const uint64_t base = uint64_t(a.layer) * slices_per_layer;
        if (span_end(p, l.row_pitch, rows_per_slice, base) > t.storage_size) return false;
        each_row(p, l.row_pitch, rows_per_slice, base, row_stride, image_stride,
                 [&](uint64_t s, uint64_t g) { move(storage, s, g); });
        return true;
    }
    // The index is in range because texel_access refuses a block-linear layout with fewer levels
    // than its level count.
    const LevelLayout& lv = l.levels[size_t(a.level)];
    const uint64_t source = lv.block_linear_offset + uint64_t(a.layer) * l.layer_size;
    // Two bounds: the tiled level must lie inside the storage, and the region inside the untiled
    // copy of that level.
    if (source + lv.block_linear_size > t.storage_size ||
        span_end(p, lv.row_pitch, lv.rows, 0) > lv.linear_size)
        return false;
    // A write untiles the whole level as well, since it is tiled back whole and the texels outside
    // the region must keep their values.
    std::vector<uint8_t> untiled(lv.linear_size);
    // Held from untiling to tiling back, so no other holder of the lock can change the level in
    // between and have its change overwritten.
    std::lock_guard lock(texture_content_lock());
    untile_block_linear(l, lv, storage + source, untiled.data());
    each_row(p, lv.row_pitch, lv.rows, 0, row_stride, image_stride,
             [&](uint64_t s, uint64_t g) { move(untiled.data(), s, g); });
    if (to_storage) untile_region(l, lv, untiled.data(), storage + source);
    return true;
}

std::atomic<bool> g_buffer_warned{false};

// The game's region struct, read only when it lies in guest memory.
bool region_at(uint64_t address, CopyRegion* r) {
    if (!guest_span(address, sizeof *r)) return false;
    // Works on a copy, so the values that were checked are the ones used even if the game changes
    // the struct meanwhile.
    std::memcpy(r, reinterpret_cast<const void*>(address), sizeof *r);
    return true;
}

// Whether every byte the copy touches in the game's buffer (the last row of the last slice at its
// strides) is guest memory: a buffer or a stride that reaches the runtime's own memory is refused.
bool game_buffer_accepted(const TexelAccess& a, const CopyRegion& r, uint64_t data, uint64_t row_stride,
                          uint64_t image_stride) {
    const Plan p = plan_of(a, r);
    using Wide = unsigned __int128;
    // The strides are the game's own 64-bit values and their products can wrap. With 3 rows and a
    // row stride of 2^63, the product 2^64 would become 0 in 64 bits; here it exceeds UINT64_MAX
    // and is refused.
    const Wide extent = Wide(p.slices - 1) * image_stride + Wide(p.rows - 1) * row_stride + p.row_bytes;
    if (extent <= UINT64_MAX && guest_span(data, uint64_t(extent))) return true;
    // The exchange lets one warning through per process, however often a game repeats the call.
    if (!g_buffer_warned.exchange(true, std::memory_order_relaxed))
        log_message(LOG_WARN, "nvn",
                    "nvnTexture texels: the game's buffer or its strides leave guest memory; the copy is "
                    "ignored");
    return false;
}

// Registers x0 to x3 hold the texture, the view, the region's address and the buffer. Any refusal
// returns silently or with the one warning, leaving the game's buffer untouched.
void read_proc(GuestContext* c, uint64_t row_stride, uint64_t image_stride, bool tight) {
    const TexelAccess a = texel_access(c->x[0], c->x[1]);
    CopyRegion r;
    if (!a.ok || !c->x[3] || !region_at(c->x[2], &r)) return;
    if (!region_accepted(a, r)) return;
    // The strides must be final before the buffer check, which measures the extent with them.
    if (tight) tight_strides(a, r, &row_stride, &image_stride);
    if (!game_buffer_accepted(a, r, c->x[3], row_stride, image_stride)) return;
    // Comes after all the checks, so a refused call does not cost a download.
    download_texture(a.texture);
    get_texels(a, &r, reinterpret_cast<uint8_t*>(c->x[3]), row_stride, image_stride);
}

void read_texels_proc(GuestContext* c) {
    read_proc(c, 0, 0, true);
}
void read_texels_strided_proc(GuestContext* c) {
    read_proc(c, c->x[4], c->x[5], false);
}
void write_proc(GuestContext* c, uint64_t row_stride, uint64_t image_stride, bool tight) {
    const TexelAccess a = texel_access(c->x[0], c->x[1]);
    CopyRegion r;
    if (!a.ok || !c->x[3] || !region_at(c->x[2], &r) || !region_accepted(a, r)) return;
    if (tight) tight_strides(a, r, &row_stride, &image_stride);
    if (!game_buffer_accepted(a, r, c->x[3], row_stride, image_stride)) return;
    const auto* data = reinterpret_cast<const uint8_t*>(c->x[3]);
    // The tight path works out the same strides again inside write_texels, which also records the
    // trace event; strided writes go without that event.
    if (tight)
        write_texels(a, &r, data);
    else
        put_texels(a, &r, data, row_stride, image_stride);
}
void write_texels_proc(GuestContext* c) {
    write_proc(c, 0, 0, true);
}
void write_texels_strided_proc(GuestContext* c) {
    write_proc(c, c->x[4], c->x[5], false);
}
// Only the texture is looked at, so a flush of any range counts as a write to the whole texture.
void flush_texels_proc(GuestContext* c) {
    flush_texels(c->x[0]);
}
// As with the flush, the range is ignored and the whole texture is downloaded.
void invalidate_texels_proc(GuestContext* c) {
    Texture* t = handle_obj<Texture>(c->x[0]);
    if (t && t->host_address) download_texture(t);
}

constexpr NvnProcImpl kTexelProcs[] = {
    {"nvnTextureWriteTexels", entry<write_texels_proc>, 'v', "pppp"},
    {"nvnTextureWriteTexelsStrided", entry<write_texels_strided_proc>, 'v', "ppppll"},
    {"nvnTextureReadTexels", entry<read_texels_proc>, 'v', "pppp"},
    {"nvnTextureReadTexelsStrided", entry<read_texels_strided_proc>, 'v', "ppppll"},
    {"nvnTextureFlushTexels", entry<flush_texels_proc>, 'v', "ppp"},
    {"nvnTextureInvalidateTexels", entry<invalidate_texels_proc>, 'v', "ppp"},
};

} // namespace

// A zero view, or one that names no level or layer, selects 0. The outputs are written even when
// the result is false, so they count only after true.
bool view_level_layer(const TextureLayout& layout, uint64_t view, int32_t* level, int32_t* layer) {
    *level = 0;
    *layer = 0;
    // Negative values are tested before the unsigned comparison below, which would otherwise see
    // them as very large numbers.
    if (view) {
        const TextureViewDesc d = decode_texture_view(view);
        if (d.has_levels) *level = d.base_level;
        if (d.has_layers) *layer = d.min_layer;
    }
    return *level >= 0 && uint32_t(*level) < layout.level_count && *layer >= 0 &&
           uint32_t(*layer) < layout.layer_count;
}

// The early returns leave ok unset while texture may already be filled in, so callers must go by
// ok and not by the pointer.
TexelAccess texel_access(uint64_t texture_struct, uint64_t view) {
    TexelAccess a;
    a.texture = handle_obj<Texture>(texture_struct);
    if (!a.texture || !a.texture->host_address) return a;
    a.layout = compute_texture_layout(a.texture->desc);
    if (!a.layout.valid || (a.layout.block_linear && a.layout.levels.size() < a.layout.level_count)) return a;
    a.ok = view_level_layer(a.layout, view, &a.level, &a.layer);
    return a;
}

// Limits are those of the chosen level: 32 texels wide at level 0 is 16 at level 1, so x 8 with
// width 8 passes and width 9 does not.
bool region_accepted(const TexelAccess& a, const CopyRegion& r) {
    if (!a.ok) return false;
    const TextureDesc& d = a.texture->desc;
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) return false;
    // 64-bit sums: offsets and sizes near INT32_MAX must not wrap into range.
    if (int64_t(r.x) + r.width > level_extent(d.width, a.level) ||
        int64_t(r.y) + r.height > level_extent(d.height, a.level))
        return false;
    // Only the origin has to sit on a block boundary. Width and height may end inside a block,
    // which is then copied whole.
    if (uint32_t(r.x) % a.layout.block_width || uint32_t(r.y) % a.layout.block_height) return false;
    if (d.target == kTarget3D &&
        (r.z < 0 || r.depth <= 0 || int64_t(r.z) + r.depth > level_extent(d.depth, a.level)))
        return false;
    return true;
}

// Rows and slices follow each other without gaps: 10x6 texels in 16-byte blocks of 4x4 give a row
// stride of 48 and an image stride of 96.
void tight_strides(const TexelAccess& a, const CopyRegion& r, uint64_t* row_stride, uint64_t* image_stride) {
    *row_stride = ceil_div(uint64_t(r.width), a.layout.block_width) * a.layout.bytes_per_block;
    *image_stride = *row_stride * ceil_div(uint64_t(r.height), a.layout.block_height);
}

bool get_texels(const TexelAccess& a, const CopyRegion* region, uint8_t* data, uint64_t row_stride,
                uint64_t image_stride) {
    if (!region || !data || !region_accepted(a, *region)) return false;
    return copy_region(a, *region, data, row_stride, image_stride, false);
}

bool put_texels(const TexelAccess& a, const CopyRegion* region, const uint8_t* data, uint64_t row_stride,
                uint64_t image_stride) {
    if (!region || !data || !region_accepted(a, *region)) return false;
    // The const_cast leaves the caller's data unchanged, as copy_region only reads the buffer in
    // this direction. A failed copy returns before the texture is marked as written.
    if (!copy_region(a, *region, const_cast<uint8_t*>(data), row_stride, image_stride, true)) return false;
    texture_written(a.texture);
    return true;
}

bool write_texels(const TexelAccess& a, const CopyRegion* region, const uint8_t* data) {
    if (!region || !data || !region_accepted(a, *region)) return false;
    uint64_t row_stride, image_stride;
    tight_strides(a, *region, &row_stride, &image_stride);
    trace_tex_event(a.texture, "write_texels",
                    uint64_t(uint32_t(region->x)) | uint64_t(uint32_t(region->y)) << 32,
                    uint64_t(uint32_t(region->width)) | uint64_t(uint32_t(region->height)) << 32);
    return put_texels(a, region, data, row_stride, image_stride);
}

void flush_texels(uint64_t texture_struct) {
    Texture* t = handle_obj<Texture>(texture_struct);
    // A texture without storage is not marked as written but still leaves a trace event.
    if (t && t->host_address) texture_written(t);
    if (t) trace_tex_event(t, "flush_texels", 0, 0);
}

void register_texel_procs() {
    register_nvn_batch(kTexelProcs);
}

} // namespace zelk::nvn
