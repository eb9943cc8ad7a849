#pragma once
// The shader pack: the translated SPIR-V of many shaders as zstd frames in one file beside the
// cache folder, each entry tied to a hash of its results.tsv line so that a shader translated
// again is never served from an old pack. Read at open, optionally kept in memory, and
// rewritten in the background as "<folder>.preload.pack.new" for the next start.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/nvn/shaders/shader_cache.h"

namespace zelk::nvn {

inline constexpr uint32_t kPackMaxEntries = 1000000;
inline constexpr uint32_t kPackMaxSpirv = 67108864;

bool shader_pack_enabled();
std::string pack_path(const std::string& folder, const char* suffix);
uint64_t fnv1a64(std::string_view bytes);
uint64_t steady_ms();

// Under the cache lock, from open_shader_cache.
void open_shader_pack(ShaderCache& cache);
// The pack step of a key's read: false when the pack has nothing usable for it.
bool read_pack_entry(ShaderCache& cache, const std::string& key, std::vector<uint8_t>& bytes,
                     LoadSource& source);
// The read-ahead (the body of thread "nvn-pack-read"); `resident` keeps the data region in memory.
void read_shader_pack(ShaderCache& cache);
void make_pack_image(ShaderCache& cache);
// Writes "<pack>.new" holding pack_list (the body of thread "nvn-pack-write"); `missing` is how
// many of pack_list the open pack lacks. False when nothing was written. The thread that runs
// these names itself and sets its own priority: they leave their caller's alone.
bool write_shader_pack(ShaderCache& cache, size_t missing);

} // namespace zelk::nvn
