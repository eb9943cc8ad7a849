#include "gfx/nvn/textures/gpu_untile.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <atomic>

namespace zelk::nvn::be {
namespace {

std::atomic<PoolPartLookup> g_import_on_use{nullptr}, g_imported_only{nullptr};

constexpr uint64_t kMaxLinear = 0x3FFFC00;

const char* decide(Texture& t, gpu::TexGpu& g, bool every_frame) {
    static const bool import_mode_setting = get_bool("nvn", "untile_import", false);
    static const bool on = get_bool("nvn", "gpu_untile", true);
    const bool import_mode = every_frame || import_mode_setting;
    if (!on) return "off";
    if (!t.host_address || t.virtual_pool || t.level_count != 1 || t.layer_count != 1 || t.storage_size <= 0xFFFF)
        return "storage, levels or layers";
    if (g.level_count != 1 || g.layer_count != 1 || g.transcoded || !g.format_row || g.format_row->vk_format != g.format ||
        !(g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT))
        return "image format or usage";
    const TextureLayout l = compute_texture_layout(t.desc);
    if (!l.valid || (l.format_row && l.format_row->astc) || l.level_count > 1 || l.layer_count > 1) return "layout";
    // Linear layouts take the pitch-linear GPU copy, which the submission side has not yet.
    if (!l.block_linear) return "pitch";
    if (!t.block_linear || l.levels.size() != 1) return "layout levels";
    const LevelLayout& v = l.levels[0];
    const uint64_t row = uint64_t(v.columns) * l.bytes_per_block;
    if (v.depth != 1 || v.gob_block_depth != 1 || row % 16 || v.block_linear_offset) return "3D or row size";
    const uint64_t linear = row * v.rows;
    if (linear == 0 || linear > kMaxLinear) return "";
    const uint64_t bh = v.gob_block_height;
    const uint64_t bl_size = 512 * ((row + 63) / 64) * bh * ((v.rows + 8 * bh - 1) / (8 * bh));
    if (bl_size > t.storage_size) return "storage size";
    const PoolPartLookup lookup = (import_mode ? g_import_on_use : g_imported_only).load(std::memory_order_acquire);
    const PoolPart part = lookup ? lookup(t.host_address, bl_size) : PoolPart{};
    if (!part.buffer || !part.covers) return import_mode ? "not in a pool" : "pool part not imported";
    if (!untile_pipeline_ready()) return "";
    return "";
}

} // namespace

void set_pool_part_lookups(PoolPartLookup import_on_use, PoolPartLookup imported_only) {
    g_import_on_use.store(import_on_use, std::memory_order_release);
    g_imported_only.store(imported_only, std::memory_order_release);
}

bool untile_pipeline_ready() { return false; }

bool gpu_untile_impl(Texture& t, gpu::TexGpu& g, Frame&, bool every_frame, const char** reason) {
    *reason = decide(t, g, every_frame);
    static std::atomic<uint32_t> lines{0};
    if (t.storage_size > 0xFFFFF && lines.fetch_add(1) < 12)
        log_message(LOG_INFO, "nvn.tex", "texture %u: GPU untile not used (%s): CPU upload", t.id, *reason);
    return false;
}

void untile_scratch_tick(uint32_t) {
    // No scratch slot holds a buffer until the untile pipeline exists.
    if (!untile_pipeline_ready()) return;
}

} // namespace zelk::nvn::be
