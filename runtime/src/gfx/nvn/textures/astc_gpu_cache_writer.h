#pragma once
// GPU-encoded results into the texture cache: read-backs of finished GPU transcodes are queued
// to the thread "nvn-astcgpu", which writes each as a cache file, so that the render thread
// never touches the disk. Read-backs waiting for it are limited to 256 MiB in all.
#include "gfx/nvn/textures/texture_cache_file.h"
#include "gfx/vulkan/vk_memory.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

inline constexpr uint64_t kReadbackLimit = 256ull << 20;

// Where and how a GPU result is stored: its cache file and key, the stored VkFormat, layers,
// bytes per 4x4 block (16 BC7, 8 BC1) and the levels (width, height, depth).
struct AstcGpuCacheDesc {
    std::string path;
    uint64_t key = 0;
    uint32_t format = 0, layers = 1, block_bytes = 16;
    std::vector<CacheLevel> levels;
};

// A read-back buffer (host-visible, written by the GPU) and what to store it as; results that
// are in host memory already (a synchronous run's) come as bytes, without a buffer.
struct ReadbackItem {
    gfx::Device* device = nullptr;
    gfx::Buffer buffer;
    AstcGpuCacheDesc desc;
    std::vector<uint8_t> bytes;
};

// The bytes the description's levels take, back to back.
uint64_t gpu_result_bytes(const AstcGpuCacheDesc& desc);
// Writes the data as the description's cache file; false (nothing written) when the
// description is incomplete or the data is not exactly its size.
bool write_gpu_result(const AstcGpuCacheDesc& desc, std::vector<uint8_t> data);

// Hands a read-back to the writer, starting it when it is not running; while a stop is under
// way the buffer is freed unwritten. The buffer's size must be counted in astc_readback_bytes.
void queue_cache_write(ReadbackItem item);
// Stops the writer: everything queued before is written first; then it ends and is joined.
void stop_cache_writer();

// Bytes of read-back buffers not yet written (or freed), and the writer's counts: results
// stored as cache files, and results not stored (a failed write, or dropped by a stop).
std::atomic<uint64_t>& astc_readback_bytes();
struct CacheWriterCounts {
    uint64_t written = 0, failed = 0;
};
CacheWriterCounts cache_writer_counts();

} // namespace zelk::nvn
