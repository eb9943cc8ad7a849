/*
 * Reads and writes block rectangles by way of a linear copy of a layer's whole first level. Both
 * directions first have plan_layer check the request and locate the layer, then untile under one
 * process-wide lock. A write patches the copy, tiles it back and only then announces the change. A
 * separate function gathers references to registered textures.
 */
#include "gfx/nvn/textures/texture_region.h"

#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <cstring>
#include <limits>

namespace zelk::nvn {
namespace {

// The layer's first-level layout and where its storage begins; false when the region does not fit.
struct LayerPlan {
    TextureLayout layout;
    uint64_t source = 0;
    uint64_t row_bytes = 0;
};

bool plan_layer(const Texture& t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t layer,
                LayerPlan& p) {
    // ORing the four values tests them at once: a low bit set in any one leaves a remainder.
    if (!t.host_address || !t.block_linear || !w || !h || (x | y | w | h) % 4) return false;
    if (layer >= (t.layer_count ? t.layer_count : 1)) return false;
    p.layout = compute_texture_layout(t.desc);
    const TextureLayout& l = p.layout;
    if (!l.valid || !l.block_linear || l.levels.empty() || l.block_width != 4 || l.block_height != 4)
        return false;
    const LevelLayout& lv = l.levels[0];
    // Widened to 64 bits so that x + w cannot wrap around and pass.
    if (uint64_t(x) + w > lv.width || uint64_t(y) + h > lv.height) return false;
    p.source = uint64_t(layer) * l.layer_size + lv.block_linear_offset;
    // The whole level has to fit, not just the region, because untiling reads all of it.
    if (p.source + lv.block_linear_size > t.storage_size) return false;
    p.row_bytes = uint64_t(w / 4) * l.bytes_per_block;
    return true;
}

uint8_t* storage_of(const Texture& t) {
    return reinterpret_cast<uint8_t*>(t.host_address);
}

} // namespace

std::mutex& texture_content_lock() {
    static std::mutex m;
    return m;
}

bool texture_region_fits(const Texture& t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t layer) {
    LayerPlan p;
    return plan_layer(t, x, y, w, h, layer, p);
}

bool read_texture_region(const Texture& t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t layer,
                         const std::function<void(const uint8_t*, uint64_t)>& rows) {
    LayerPlan p;
    if (!plan_layer(t, x, y, w, h, layer, p)) return false;
    const LevelLayout& lv = p.layout.levels[0];
    std::vector<uint8_t> linear(lv.linear_size);
    std::lock_guard lock(texture_content_lock());
    untile_block_linear(p.layout, lv, storage_of(t) + p.source, linear.data());
    // The mutex is not recursive, so the callback must not call back into these functions; the
    // pointer dies on return.
    rows(linear.data(), lv.row_pitch);
    return true;
}

bool write_texture_region(Texture& t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t layer,
                          const uint8_t* blocks, size_t size) {
    LayerPlan p;
    if (!blocks || !plan_layer(t, x, y, w, h, layer, p) || size < p.row_bytes * (h / 4)) return false;
    const LevelLayout& lv = p.layout.levels[0];
    std::vector<uint8_t> linear(lv.linear_size);
    {
        std::lock_guard lock(texture_content_lock());
        uint8_t* storage = storage_of(t) + p.source;
        // Tiling back rewrites the level, so the blocks outside the region must be loaded first or
        // they would become zeros.
        untile_block_linear(p.layout, lv, storage, linear.data());
        const uint64_t column = uint64_t(x / 4) * p.layout.bytes_per_block;
        // Counts block rows: y = 8 starts at linear row 2.
        for (uint32_t row = 0; row < h / 4; ++row)
            std::memcpy(linear.data() + lv.row_pitch * (y / 4 + row) + column, blocks + p.row_bytes * row,
                        p.row_bytes);
        untile_region(p.layout, lv, linear.data(), storage);
    }
    // Set after the copy; the release order makes the new texels visible to a thread that acquires
    // the flag.
    t.dirty.store(1, std::memory_order_release);
    cpu_wrote(t.host_address, t.storage_size);
    return true;
}

std::vector<Ref<Texture>> collect_textures(const std::function<bool(const Texture&)>& keep) {
    std::vector<Ref<Texture>> out;
    for_each_texture_overlapping(0, std::numeric_limits<uint64_t>::max(), [&](Texture& t) {
        // Finalized textures are skipped before keep sees them.
        if (!t.finalized.load(std::memory_order_acquire) && keep(t)) out.push_back(Ref<Texture>::share(&t));
    });
    return out;
}

} // namespace zelk::nvn
