/*
 * Re-encodes ASTC textures to BC7 at a chosen preset in the background and stores the result as a
 * cache file. queue_texture_upgrade filters the request and copies the bytes, and the queue later
 * runs upgrade_texture on that copy with a stop flag. The job works from the copied bytes and the
 * description alone, so it does not touch the Texture object.
 */
#include "gfx/nvn/textures/texture_upgrade.h"

#include "core/log.h"
#include "gfx/nvn/textures/astc_output.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_cache_file.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <memory>
#include <vector>

namespace zelk::nvn {

bool upgrade_wanted(uint64_t key) {
    return upgrade_queue().wanted(key);
}

bool queue_texture_upgrade(const Texture& t, const uint8_t* data, size_t size, uint64_t key, int preset,
                           const std::string& folder) {
    // The cheap tests come before the copy, which can be as large as 48 MiB.
    if (!data || !size || size > kUpgradeMaxBytes || !upgrade_wanted(key)) return false;
    // The job runs after this call has returned, so it needs its own bytes; the shared pointer
    // lets copies of the closure share them.
    auto copy = std::make_shared<std::vector<uint8_t>>(data, data + size);
    const TextureDesc desc = t.desc;
    return upgrade_queue().enqueue(key, size, [copy, desc, preset, folder](const std::atomic<bool>& stop) {
        return upgrade_texture(copy->data(), copy->size(), desc, preset, folder, stop);
    });
}

bool upgrade_texture(const uint8_t* data, size_t size, const TextureDesc& desc, int preset,
                     const std::string& folder, const std::atomic<bool>& stop) {
    const TextureLayout layout = compute_texture_layout(desc);
    const NvnFormatInfo* row = layout.format_row;
    // Not ASTC, multisampled, short or inconsistent: nothing to upgrade (no message).
    if (!layout.valid || !layout.levels_valid || !row || !row->astc || desc.samples > 1 ||
        !layout.block_linear || size < layout.storage_size || layout.levels.size() != layout.level_count)
        return false;
    const uint64_t key = texture_cache_key(data, size, layout, desc.format, preset);
    const std::string path = bc7_cache_path(folder, key);
    if (path.empty()) return false;
    // An existing file under this key ends the job as a success before the costly untiling and
    // encoding.
    if (peek_cache_format(path, key)) return true;
    const uint64_t start = steady_now_ns();
    std::vector<uint8_t> linear(layout.linear_size, 0);
    if (!untile_levels(layout, layout.levels, data, linear.data())) return false;
    CacheContent content;
    content.format = astc_output_format(AstcOutput::kBc7, row->srgb);
    content.layers = layout.layer_count;
    content.levels = astc_output_table(layout, AstcOutput::kBc7);
    AstcOutputJob job;
    job.srgb = row->srgb;
    job.preset = preset;
    job.threads = 1; // one thread a job: the pool is small and low priority
    job.stop = &stop;
    AstcOutputResult result;
    if (!astc_to_output(layout, linear.data(), linear.size(), job, content.data, result)) return false;
    // The flag is read again after encoding, so that a stop arriving late still prevents the
    // write.
    if (stop.load() || !write_cache_file(path, key, content)) return false;
    log_message(LOG_INFO, "nvn.texdata",
                "texture cache upgrade: %ux%u, %u levels, %u layers at preset %d: %.0f ms", layout.width,
                layout.height, layout.level_count, layout.layer_count, preset, ms_since(start));
    return true;
}

void stop_upgrades() {
    // Asks for the queue only if it exists, so shutting down does not create one just to stop it.
    if (UpgradeQueue* q = upgrade_queue_if_made()) q->stop();
}

} // namespace zelk::nvn
