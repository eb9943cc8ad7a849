#pragma once
// The order file (the keys of shaders in the order the game first needed them) and the preload
// that reads and reflects those shaders ahead on worker threads within a memory budget; also
// what the next shader pack holds and when its reader and writer start; the exit shutdown.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/nvn/shaders/shader_cache.h"

namespace zelk::nvn {

// Keys of an order file's text: one per line, one '\r' dropped, blank lines and repeats skipped.
std::vector<std::string> order_keys(std::string_view text);
// Whether a writer starts for `missing` of `list_size` keys (over 31, or at least 2 %).
bool pack_writer_starts(size_t missing, size_t list_size);

// Under the cache lock, from open_shader_cache after the pack opened.
void start_shader_preload(ShaderCache& cache);
void preload_worker(ShaderCache& cache);
// Stops and joins every thread, closes the pack and appends the last keys to the order file.
void shutdown_shader_cache(ShaderCache& cache);

} // namespace zelk::nvn
