#pragma once
// The texture cache upgrade: a texture first stored at a fast BC7 preset is encoded again at
// a higher one on the low-priority "nvn-texup" workers, and the result becomes its cache file,
// so that later runs load the better version.
#include "gfx/nvn/textures/texture_layout.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::nvn {
class Texture;

// Largest storage that is copied into the upgrade queue.
inline constexpr uint64_t kUpgradeMaxBytes = 0x3000000;

// Whether an upgrade under this key would be taken now.
bool upgrade_wanted(uint64_t key);
// Queues the upgrade of the texture's storage bytes (copied) under key at preset into the
// cache folder; false when it is too large, not wanted or refused.
bool queue_texture_upgrade(const Texture& texture, const uint8_t* data, size_t size, uint64_t key, int preset,
                           const std::string& cache_folder);
// The job body: untiles, decodes and encodes every slice at preset, and writes the cache
// file; true when the file is written or was already there. Nothing is written when stopped.
bool upgrade_texture(const uint8_t* data, size_t size, const TextureDesc& desc, int preset,
                     const std::string& cache_folder, const std::atomic<bool>& stop);
// Stops and joins the upgrade workers and drops their queue (back-end shut-down).
void stop_upgrades();

} // namespace zelk::nvn
