#pragma once
// How ASTC textures are stored on a GPU that does not sample ASTC: the [gfx] astc_bc decision
// (BC7, or BC1 for opaque textures when video memory is short), the [gfx] astc_quality and
// [nvn] bc7_quality readings, the texture cache's file names, keys and header check, and the
// lookup of a texture's non-default storage format in the cache.
#include "gfx/nvn/textures/texture_layout.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

// What the [gfx] astc_bc decision needs of the device.
struct AstcBcFacts {
    uint64_t largest_local_heap = 0; // bytes of the largest device-local heap, 0 none
    bool integrated = false;
    bool native_astc = false;
    bool bc1_encoder = false;    // this build carries a BC1 encoder
    bool bc1_sampleable = false; // a 1x1 BC1 sRGB image for transfer and sampling can be made
};
struct AstcBcDecision {
    bool bc1 = false;
    bool warned = false; // the value was not one of the known ones
    std::string line;    // the log line
};
AstcBcDecision decide_astc_bc(const std::string& value, const AstcBcFacts& facts);
AstcBcFacts astc_bc_facts(gfx::Device& device);
// Whether opaque ASTC textures are stored as BC1: false before the device exists (not
// remembered); decided once on the first call after it exists, logged, and kept.
bool astc_bc1_for_opaque();
// Drops the decision, so that the next device decides again (a device change, tests).
void forget_astc_bc_decision();
// Whether this build has a BC1 encoder.
bool have_bc1_encoder();

enum AstcQuality : int { kAstcFast = 0, kAstcHigh = 1, kAstcUncompressed = 2 };
AstcQuality read_astc_quality();
int read_bc7_quality();
int bc7_quality_levels(AstcQuality quality, int levels[2]);
// The same readings over given values, for the tables (warn: set when the value was bad).
AstcQuality parse_astc_quality(const std::string& value, bool* warn);
int parse_bc7_quality(int64_t value, bool* warn);

// Texture cache files: <folder>/<first two hex digits>/<key %016llx>.bc7.
std::string bc7_cache_path(const std::string& folder, uint64_t key);
std::string bc7_cache_file(uint64_t key); // under [nvn] bc7_cache (default "bc7_cache")
// The stored VkFormat when the file's header has magic "NXB7", version 1 and the key; else 0.
uint32_t peek_cache_format(const std::string& path, uint64_t key);

inline constexpr int32_t kCacheVariantBc1 = 261;
// BC7 and BC1 encoded by the GPU transcoder (256 x (1 for BC1) + 513).
inline constexpr int32_t kCacheVariantGpuBc7 = 513, kCacheVariantGpuBc1 = 769;
// The cache key: XXH64 of the data seeded with the XXH64 of the 80-byte layout record.
uint64_t texture_cache_key(const uint8_t* data, size_t size, const TextureLayout& layout, int32_t nvn_format,
                           int32_t variant);

// One level of a texture's stored data as the preparation sees it.
struct LevelRegion {
    uint32_t width, height, depth, blocks_across, blocks_down;
    uint64_t offset, size;
};
static_assert(sizeof(LevelRegion) == 40, "a level region is 40 bytes");
std::vector<LevelRegion> source_level_regions(const TextureDesc& desc, const TextureLayout& layout);

// A texture's data as the preparation holds it.
struct AstcSource {
    const uint8_t* data = nullptr; // the host copy, null when there is none
    size_t size = 0;
    TextureDesc desc;
    bool has_pieces = false;  // read from guest pieces
    uint64_t piece_hash = 0;  // their piecewise hash when there is no host copy
    bool host_edited = false; // the host replaces this texture's content
};
bool source_content_hash(const AstcSource& source, uint64_t* hash);
// Whether an ASTC texture's data is opaque and may be stored as BC1 (never for virtual-pool,
// multisampled, 3D or host-edited textures); counts the scans and logs their statistics.
bool astc_opaque_for_bc1(const TextureDesc& desc, const uint8_t* data, size_t size, bool virtual_pool,
                         bool host_edited);
struct Bc1ScanStats {
    uint64_t scans, opaque, scanned_bytes, scan_ns;
};
Bc1ScanStats bc1_scan_stats();
// The format the texture's image takes instead of BC7; 0 means BC7.
uint32_t astc_cached_storage_format(const AstcSource& source, bool bc1_allowed, bool use_index,
                                    bool bc5_allowed);
// The VkFormat of an ASTC texture's image on a GPU without ASTC: BC1 for opaque content when
// [gfx] astc_bc allows it (or a BC1 cache entry), RGBA8 for [gfx] astc_quality = uncompressed
// (or an RGBA8 entry), BC5 for content with a BC5 entry, else BC7.
class Texture;
// bc5_allowed: a BC5 entry of the content gives BC5 (not for sRGB formats).
uint32_t astc_storage_format(const Texture& texture, bool bc5_allowed = true);

} // namespace zelk::nvn
