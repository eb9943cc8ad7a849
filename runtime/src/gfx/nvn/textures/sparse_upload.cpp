/*
 * Brings a sparse image up to date with the guest memory behind it. sparse_upload takes the
 * texture's dirty ranges under dirty_mutex, turns them into 64 KiB tiles or whole levels, untiles
 * each piece into one staging vector and records a single copy once the sparse binds are flushed.
 * Tiles over the limits go back into dirty_ranges with the dirty flag set, so a later call picks
 * them up. The marking functions feed the same list: they clip a written pool range to each
 * texture placed there and append the overlap relative to the texture's start.
 */
#include "gfx/nvn/textures/sparse_upload.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/sparse_image.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_virtual.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>

namespace zelk::nvn {
namespace {

constexpr uint64_t kTile = 65536;
std::atomic<uint64_t> g_upload_calls{0};

// What one call stages: the pieces' bytes one after another and their copies (offsets into
// the bytes), copied in one command at the end.
struct Staging {
    Texture& texture;
    gpu::TexGpu& gpu;
    std::vector<uint8_t> data;
    std::vector<VkBufferImageCopy> regions;
    // Sum of the piece sizes without the padding between them; the upload budget is measured
    // against this.
    uint64_t bytes = 0;
};

// The level of the layer holding offset `in` (relative to the layer), or the next level's start
// when `in` lies between levels; false past the last level.
bool level_at(const SparseGuestLayout& g, uint32_t levels, uint64_t in, uint32_t* level, uint64_t* next) {
    for (uint32_t i = 0; i < std::min<size_t>(levels, g.levels.size()); ++i) {
        const SparseGuestLayout::Level& l = g.levels[i];
        // The levels have to be in ascending offset order, since the first one that starts beyond
        // `in` is taken as the next. Level UINT32_MAX marks this gap case for the caller.
        if (in < l.offset) {
            *next = l.offset;
            *level = UINT32_MAX;
            return true;
        }
        if (in < l.offset + l.size) {
            *level = i;
            return true;
        }
    }
    return false;
}

// A block-linear piece of source_width x source_height texels in blocks `gob_height` GOBs high,
// untiled (and transcoded for ASTC images) into staging, copied to (x, y) of the level and layer.
bool stage_sparse_region(Staging& st, const uint8_t* source, uint32_t source_width, uint32_t source_height,
                         uint32_t gob_height, uint32_t level, uint32_t layer, uint32_t x, uint32_t y,
                         uint32_t width, uint32_t height) {
    const Texture& t = st.texture;
    // The piece is described as a one-level 2D texture of the same format, so the ordinary layout
    // and untiling code can handle it.
    TextureDesc d = t.desc;
    d.target = kTarget2D;
    d.width = int32_t(source_width);
    d.height = int32_t(source_height);
    d.depth = 1;
    d.levels = 1;
    TextureLayout layout = compute_texture_layout(d);
    if (!layout.valid) return false;
    layout.layer_count = 1;
    layout.level_count = 1;
    // The piece has to be read with the block height of the level it was cut from, so the computed
    // value is replaced before level_layouts works out the level.
    layout.gob_block_height = gob_height;
    layout.gob_block_depth = 1;
    level_layouts(layout);
    if (layout.levels.empty()) return false;
    const LevelLayout& l = layout.levels[0];
    std::vector<uint8_t> linear(l.linear_size);
    untile_block_linear(layout, l, source, linear.data());
    // Vulkan wants the row length in texels, while the pitch is in bytes: a pitch of 512 with
    // 16-byte blocks 4 texels wide gives 512 / 16 * 4 = 128.
    uint32_t row_texels = uint32_t(l.row_pitch / std::max(layout.bytes_per_block, 1u) * layout.block_width);
    if (st.gpu.transcoded) {
        Bc7Options options;
        options.level = int32_t(get_int("nvn", "sparse_bc7_quality", 1));
        const NvnFormatInfo* row = t.format_row;
        AstcImageDesc desc;
        desc.format = row && row->srgb ? kTfAstcSrgb : kTfAstc;
        desc.width = source_width;
        desc.height = source_height;
        desc.block_width = layout.block_width;
        desc.block_height = layout.block_height;
        // BC7 takes 16 bytes per 4x4 block with both sides rounded up: 10x6 texels make 3 * 2
        // blocks, 96 bytes.
        std::vector<uint8_t> bc7(uint64_t((source_width + 3) / 4) * ((source_height + 3) / 4) * 16);
        uint32_t kind = 0;
        if (astc_transcode(&desc, linear.data(), linear.size(), options, &kind, bc7.data(), bc7.size(),
                           nullptr) != kTranscodeOk)
            return false;
        linear.swap(bc7);
        // The transcoded rows are packed without a pitch, so the row length is the width rounded
        // up to whole blocks, 12 for a width of 10.
        row_texels = (source_width + 3) / 4 * 4;
    }
    st.bytes += linear.size();
    // With 100 bytes staged the next piece starts at 112.
    const uint64_t at = (st.data.size() + 15) / 16 * 16; // a whole number of texel blocks
    st.data.resize(at + linear.size());
    std::memcpy(st.data.data() + at, linear.data(), linear.size());
    VkBufferImageCopy r{};
    // Relative to the staging vector for now; sparse_upload adds the slice's offset once it has
    // one.
    r.bufferOffset = at;
    r.bufferRowLength = row_texels;
    r.bufferImageHeight = source_height;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
    r.imageOffset = {int32_t(x), int32_t(y), 0};
    // The extent may be smaller than the source piece, as for a tile at a level's edge; row length
    // and image height still describe the full source.
    r.imageExtent = {width, height, 1};
    st.regions.push_back(r);
    return true;
}

// Reads eight bytes at a time, so n must be a multiple of 8; the memcpy makes any alignment of
// bytes acceptable.
bool all_zero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v;
        std::memcpy(&v, bytes + i, 8);
        if (v) return false;
    }
    return true;
}

// A side never drops below one texel: 100 is 12 at level 3 and 1 at level 7, where the shift alone
// gives 0.
uint32_t level_extent(uint32_t size, uint32_t level) {
    return std::max(size >> level, 1u);
}

} // namespace

// The lower bounds are applied before the casts, so negative settings cannot turn into huge
// unsigned limits. At least one tile and one MiB let each call get past the budget check at least
// once, and a filler minimum of 2 means a page mapped only once is never taken for filler.
SparseLimits sparse_limits_from(int64_t tiles, int64_t mb, int64_t filler) {
    SparseLimits l;
    l.tiles_per_frame = tiles < 2 ? 1 : uint64_t(tiles);
    l.upload_bytes = (mb < 2 ? 1 : uint64_t(mb)) << 20;
    l.filler_min = filler < 3 ? 2 : uint64_t(filler);
    return l;
}

const SparseLimits& sparse_limits() {
    static const SparseLimits l =
        sparse_limits_from(get_int("nvn", "sparse_tiles_per_frame", 256),
                           get_int("nvn", "sparse_upload_mb", 48), get_int("nvn", "sparse_filler_min", 4));
    return l;
}

SparseUploadResult sparse_upload(Texture& t, gpu::TexGpu& g, Frame& frame) {
    SparseUploadResult res;
    SparseImage* s = g.sparse;
    if (!s) return res;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    {
        // The dirty state is taken and cleared in one locked step, so a write marked while this
        // call runs lands in the emptied list and is seen by the next call.
        std::lock_guard lock(t.dirty_mutex);
        if (t.whole_dirty) {
            t.whole_dirty = 0;
            t.dirty_ranges.clear();
            ranges.push_back({0, t.storage_size});
        } else {
            ranges.swap(t.dirty_ranges);
        }
    }
    // An image marked gpu_written takes no guest bytes; the ranges taken above are dropped with
    // it.
    if (ranges.empty() || g.gpu_written) return res;
    std::sort(ranges.begin(), ranges.end());

    // Dirty bytes to tiles of guest-tiled levels and to whole levels.
    const SparseGuestLayout& gl = s->guest;
    // At least 1, because the walk below divides by it.
    const uint64_t stride = std::max<uint64_t>(gl.layer_stride, 1);
    // Sets, so overlapping ranges stage a tile or level once. They also fix the order: when the
    // budget runs out, the tiles with the lowest offsets have gone first.
    std::set<uint64_t> tiles;
    std::set<std::pair<uint32_t, uint32_t>> whole;
    for (auto [begin, end] : ranges) {
        end = std::min(end, t.storage_size);
        uint64_t at = begin;
        // Each step moves past the tile, level, gap or layer tail that holds `at`, so the walk
        // always advances. In a guest-tiled level the range 70000 to 140000 yields the tiles at
        // 65536 and 131072.
        while (at < end) {
            const uint64_t layer = at / stride;
            if (layer >= g.layer_count) break;
            uint32_t level;
            uint64_t next = 0;
            // Behind the layer's last level there is nothing to upload, so the walk goes on at the
            // next layer.
            if (!level_at(gl, g.level_count, at - layer * stride, &level, &next)) {
                at = (layer + 1) * stride;
                continue;
            }
            if (level == UINT32_MAX) {
                at = layer * stride + next;
                continue;
            }
            if (level_by_guest_tile(gl, level)) {
                const uint64_t tile = at / kTile * kTile;
                tiles.insert(tile);
                at = tile + kTile;
            } else {
                whole.insert({uint32_t(layer), level});
                at = layer * stride + gl.levels[level].offset + gl.levels[level].size;
            }
        }
    }

    const SparseLimits& limits = sparse_limits();
    std::vector<uint8_t> scratch(kTile);
    std::vector<Ref<MemoryPool>> hold;
    // One host pointer per 64 KiB of storage, null where nothing is mapped; hold stays in scope
    // for as long as the pointers are used.
    const std::vector<const uint8_t*> pages = virtual_storage_pages(t, &hold);
    std::map<const uint8_t*, uint64_t> uses;
    // Counts how many pages of this texture share one host page. With a minimum of 4, a host page
    // behind five tiles makes all five filler; null pages are left out.
    for (const uint8_t* p : pages)
        if (p) ++uses[p];

    Staging st{t, g, {}, {}, 0};
    std::vector<uint64_t> left;
    for (uint64_t tile : tiles) {
        const uint64_t page = tile / kTile;
        const uint8_t* host = page < pages.size() ? pages[page] : nullptr;
        if (!host) {
            ++res.unmapped;
            continue;
        }
        if (uses[host] >= limits.filler_min) {
            ++res.filler;
            continue;
        }
        // Checked after the pointer tests, so unmapped and filler tiles are not queued again, but
        // before the 64 KiB read and zero scan, so a tile put back costs neither in this call.
        if (!sparse_budget_left(limits, res.uploaded, st.bytes)) {
            left.push_back(tile);
            continue;
        }
        if (!read_virtual_storage(t, tile, kTile, scratch.data())) {
            ++res.unmapped;
            continue;
        }
        if (all_zero(scratch.data(), kTile)) {
            ++res.zero;
            continue;
        }
        // Layer and level are looked up again from the tile's start, because the rectangle and the
        // bytes read both begin there and not at the first dirty byte.
        const uint32_t layer = uint32_t(tile / stride);
        uint32_t level;
        uint64_t next;
        if (!level_at(gl, g.level_count, tile - layer * stride, &level, &next) || level == UINT32_MAX)
            continue;
        const SparseGuestLayout::Level& l = gl.levels[level];
        const uint32_t lw = level_extent(g.width, level), lh = level_extent(g.height, level);
        SparseRect r;
        if (!sparse_tile_rect(gl, level, tile - layer * stride - l.offset, lw, lh, r)) continue;
        const uint32_t G = std::max(l.gob_height, 1u);
        // A tile is 8192 / G bytes wide and 8 * G block rows high, 65536 bytes in total. With G =
        // 16 and 16-byte blocks of 4x4 texels that is 512 bytes or 128 texels across, and 128
        // block rows or 512 texels down.
        const uint32_t source_width = uint32_t((8192 / G) / gl.bytes_per_block * gl.block_width);
        const uint32_t source_height = 8 * G * gl.block_height;
        // The bind comes first and short-circuits, so no copy is staged for a region that could
        // not get memory.
        if (bind_region(g, layer, level, r.x, r.y, r.width, r.height) &&
            stage_sparse_region(st, scratch.data(), source_width, source_height, G, level, layer, r.x, r.y,
                                r.width, r.height))
            ++res.uploaded;
        else
            ++res.failed;
    }
    // Taken before the whole levels are staged, so the reported bytes cover the tiles alone. Whole
    // levels are not held to the limits.
    const uint64_t tile_bytes = st.bytes;
    for (auto [layer, level] : whole) {
        const SparseGuestLayout::Level& l = gl.levels[level];
        std::vector<uint8_t> bytes(l.size, 0);
        read_virtual_storage(t, layer * stride + l.offset, l.size, bytes.data()); // holes stay zero
        const uint32_t lw = level_extent(g.width, level), lh = level_extent(g.height, level);
        if (stage_sparse_region(st, bytes.data(), lw, lh, std::max(l.gob_height, 1u), level, layer, 0, 0, lw,
                                lh))
            ++res.whole_levels;
        else
            ++res.failed;
    }
    res.staged_bytes = tile_bytes;
    res.left = left.size();

    StagingSlice slice;
    if (!st.regions.empty()) {
        slice = staging_for(frame, st.data.size());
        if (slice.buffer) {
            std::memcpy(slice.mapped, st.data.data(), st.data.size());
            // Slices start at 0 or at a multiple of 256 within their buffer, so the 16-byte
            // alignment of the pieces survives the shift.
            for (VkBufferImageCopy& r : st.regions)
                r.bufferOffset += slice.offset;
        } else {
            res.failed += res.uploaded + res.whole_levels; // no staging memory: nothing went up
            res.uploaded = res.whole_levels = 0;
            st.regions.clear();
        }
    }
    // The copy is recorded only when the flush succeeds, since it writes to memory that these
    // binds attach. The flush also runs when nothing was staged.
    if (flush_sparse_binds(g.image.image, *s)) {
        if (!st.regions.empty()) {
            copy_to_image(frame, g, slice.buffer, st.regions);
        } else if (g.current_layout == VK_IMAGE_LAYOUT_UNDEFINED) {
            set_image_layout(*frame.replay, frame.cmd, g, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
        s->tiles_uploaded += res.uploaded;
        g.content_valid = 1;
        if (!left.empty()) {
            {
                std::lock_guard lock(t.dirty_mutex);
                for (uint64_t tile : left)
                    t.dirty_ranges.push_back({tile, tile + kTile});
            }
            // Set after the ranges are in the list and with release order, so a thread that
            // acquires the flag also finds them.
            t.dirty.store(1, std::memory_order_release);
        }
    }

    const uint64_t call = g_upload_calls.fetch_add(1, std::memory_order_relaxed);
    // Logs the first 40 calls over all textures, then every 50th, and any call with a failure.
    if (call < 40 || res.failed || call % 50 == 49)
        log_message(LOG_INFO, "nvn.tex",
                    "texture %u: sparse upload: %lld tiles (%llu total), %zu whole levels, %llu unmapped, "
                    "%llu zero and "
                    "%llu filler skipped, %llu failed, %zu left; %llu MB bound",
                    t.id, static_cast<long long>(res.uploaded),
                    static_cast<unsigned long long>(s->tiles_uploaded), size_t(res.whole_levels),
                    static_cast<unsigned long long>(res.unmapped), static_cast<unsigned long long>(res.zero),
                    static_cast<unsigned long long>(res.filler), static_cast<unsigned long long>(res.failed),
                    size_t(res.left), static_cast<unsigned long long>(s->bound_bytes >> 20));
    return res;
}

// Only appends: the dirty flag is left to the caller, and ranges are neither merged nor clipped,
// since sparse_upload does both. An empty or reversed range is ignored.
void add_dirty_range(Texture& t, uint64_t begin, uint64_t end) {
    if (end <= begin) return;
    std::lock_guard lock(t.dirty_mutex);
    t.dirty_ranges.push_back({begin, end});
}

void mark_textures_written(const std::vector<Texture*>& textures, uint64_t begin, uint64_t end) {
    for (Texture* t : textures) {
        const uint64_t start = t->virtual_offset, stop = t->virtual_offset + t->storage_size;
        // Clips in pool offsets, then makes the overlap relative: a texture at 0x20000 and a write
        // of 0x18000 to 0x28000 give the dirty range 0 to 0x8000.
        const uint64_t a = std::max(start, begin), b = std::min(stop, end);
        if (a >= b) continue;
        add_dirty_range(*t, a - start, b - start);
        t->dirty.store(1, std::memory_order_release);
        texture_written(t);
    }
}

void mark_virtual_map_written(MemoryPool* pool, uint64_t offset, uint64_t size) {
    if (!pool || !size) return;
    // These references keep the textures alive while the raw pointers in list are in use.
    std::vector<Ref<Texture>> held = textures_in_virtual_pool(pool, offset, offset + size);
    std::vector<Texture*> list;
    for (Ref<Texture>& t : held)
        list.push_back(t.get());
    mark_textures_written(list, offset, offset + size);
}

// 8x8 texels in two levels with 16-byte blocks need 4 * 16 + 1 * 16 = 80 bytes. Zero depth, layers
// or samples count as 1, but zero levels give 0.
uint64_t bc_storage_size(uint32_t w, uint32_t h, uint32_t d, uint32_t levels, uint32_t layers,
                         uint32_t samples, uint32_t bytes_per_block) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < levels; ++i)
        total += uint64_t(bytes_per_block) * ((std::max(w >> i, 1u) + 3) / 4) *
                 ((std::max(h >> i, 1u) + 3) / 4) * std::max(d >> i, 1u);
    return total * std::max(layers, 1u) * std::max(samples, 1u);
}

} // namespace zelk::nvn
