/*
 * Finds font sheets among the registered textures, and reads and writes rectangles of their
 * blocks, offered to the glyph patch as one table of functions. find_sheets gives out ids and not
 * pointers. The read and the write look the id up again each time, so they return false once the
 * texture is no longer registered.
 */
#include "port/glyph_textures.h"

#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_region.h"

#include <algorithm>
#include <cstring>

namespace zelk::port {
namespace {

using nvn::Ref;
using nvn::Texture;

constexpr uint32_t kNvnRgtc1Unorm = 73;

// A layer count of 0 is taken as 1, so a texture that states 0 matches a request for 1.
uint32_t layers_of(uint32_t n) {
    return n ? n : 1;
}

bool is_bc4_sheet(const Texture& t, uint32_t width, uint32_t height, uint32_t layers) {
    const auto* f = t.format_row;
    return t.host_address && t.block_linear && f && f->nvn_format == kNvnRgtc1Unorm && f->compressed &&
           f->block_width == 4 && f->block_height == 4 && uint32_t(t.desc.width) == width &&
           uint32_t(t.desc.height) == height && layers_of(t.layer_count) == layers_of(layers);
}

Ref<Texture> texture_by_id(uint32_t id) {
    auto found = nvn::collect_textures([id](const Texture& t) { return t.id == id; });
    return found.empty() ? Ref<Texture>() : std::move(found.front());
}

std::vector<uint32_t> find_sheets(uint32_t width, uint32_t height, uint32_t layers, const uint8_t* sheet,
                                  size_t sheet_size, const std::vector<uint32_t>& known) {
    std::vector<uint32_t> ids;
    if (!sheet || !sheet_size) return ids;
    // Format, size and layers first (cheap, registry walk); the sheet bytes only for those.
    const auto candidates = nvn::collect_textures([&](const Texture& t) {
        // Ids the caller already knows are left out, so a repeated search returns just the new
        // sheets.
        return is_bc4_sheet(t, width, height, layers) &&
               std::find(known.begin(), known.end(), t.id) == known.end();
    });
    // The size test comes first to keep the comparison inside the texture's storage. The bytes are
    // compared as stored, so the sheet must be in the same block-linear layout.
    for (const Ref<Texture>& t : candidates)
        if (t->storage_size >= sheet_size &&
            std::memcmp(reinterpret_cast<const void*>(t->host_address), sheet, sheet_size) == 0)
            ids.push_back(t->id);
    return ids;
}

bool read_blocks(uint32_t id, uint32_t layer, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                 std::vector<uint8_t>* out) {
    // Cleared before the lookup, so an unknown id leaves the output empty and not with an earlier
    // cell's blocks.
    out->clear();
    const Ref<Texture> t = texture_by_id(id);
    if (!t) return false;
    const uint32_t bytes = t->format_row ? t->format_row->bytes_per_block : 0;
    // The rows are joined end to end in the output, in the order the callback receives them.
    return nvn::read_texture_region(*t, x, y, w, h, layer, [&](const uint8_t* linear, uint64_t pitch) {
        nvn::copy_glyph_rows(linear, pitch, bytes, x, y, w, h,
                             [&](const uint8_t* row, size_t n) { out->insert(out->end(), row, row + n); });
    });
}

bool write_blocks(uint32_t id, uint32_t layer, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                  const uint8_t* blocks, size_t size) {
    const Ref<Texture> t = texture_by_id(id);
    return t && nvn::write_texture_region(*t, x, y, w, h, layer, blocks, size);
}

} // namespace

GlyphTextureOps texture_glyph_ops() {
    GlyphTextureOps ops;
    ops.find_sheets = find_sheets;
    ops.read_blocks = read_blocks;
    ops.write_blocks = write_blocks;
    return ops;
}

} // namespace zelk::port
