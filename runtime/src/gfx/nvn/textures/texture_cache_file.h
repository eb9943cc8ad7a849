#pragma once
// The texture cache's files ("NXB7"): one transcoded texture each, written atomically (a
// temporary file renamed over the name) and read back only when every header field matches
// what the texture expects and the data matches the checksum that follows it.
#include "gfx/nvn/textures/texture_layout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

inline constexpr size_t kCacheHeaderBytes = 28;
inline constexpr size_t kCacheEntryBytes = 28;
// After the data: the XXH64 (seed 0) of the data.
inline constexpr size_t kCacheChecksumBytes = 8;

struct CacheLevel {
    uint32_t width = 0, height = 0, depth = 1;
    uint64_t offset = 0, size = 0; // within the data area; the size covers every layer
};

// One file's content: the stored VkFormat, its levels and layers, and the data.
struct CacheContent {
    uint32_t format = 0;
    uint32_t layers = 1;
    std::vector<CacheLevel> levels;
    std::vector<uint8_t> data;
};

void put_u32le(std::vector<uint8_t>& bytes, uint32_t value);
void put_u64le(std::vector<uint8_t>& bytes, uint64_t value);

// The level table of 4x4-block data (block_bytes 16 or 8) over the layout's levels, back to back.
std::vector<CacheLevel> block_level_table(const TextureLayout& layout, uint32_t block_bytes);

// Writes the file atomically; false on any failure, which leaves no temporary file and an
// existing file at the path untouched. Records the stored format for the key.
bool write_cache_file(const std::string& path, uint64_t key, const CacheContent& content);
// Fills content.data when the file's header, key and level table equal content's expectation
// (format, layers, levels) and its data its checksum; a wrong size or a mismatch is logged as a
// warning, and a file whose data fails its checksum is removed.
bool read_cache_file(const std::string& path, uint64_t key, CacheContent& content);

} // namespace zelk::nvn
