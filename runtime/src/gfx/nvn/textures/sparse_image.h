#pragma once
// Sparse-residency images of very large virtual-pool textures: video memory is bound only where
// the game has mapped memory into the pool. Levels whose rows line up with the guest's 64 KiB
// tiles ("T") are bound tile by tile as data is copied in; the others ("w") and the mip tail
// are bound whole when the image is made. Memory stays bound while the image lives.
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/textures/sparse_layout.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {
class Texture;
namespace gpu {
struct TexGpu;
struct ImageShape;
} // namespace gpu

struct SparseImage {
    gfx::Device* device = nullptr;
    uint64_t block_bytes = 65536;
    uint32_t memory_type = 0;
    uint32_t block_width = 0, block_height = 0, block_depth = 1; // texels
    uint32_t tail_first_level = 0;
    uint64_t tail_size = 0, tail_offset = 0, tail_stride = 0;
    bool single_tail = false;
    std::vector<VkDeviceMemory> chunks;
    uint64_t chunk_used = 0; // bytes taken from the newest chunk
    uint64_t chunk_size = 64ull << 20;
    std::unordered_set<uint64_t> bound; // layer << 48 | level << 40 | block row << 20 | block column
    SparseGuestLayout guest;
    std::vector<VkSparseImageMemoryBind> image_binds;
    std::vector<VkSparseMemoryBind> opaque_binds;
    uint64_t bound_bytes = 0;
    uint64_t tiles_uploaded = 0;
};

// Makes the texture's sparse-residency image into gpu; false with the reason when it cannot.
bool make_sparse_image(Texture* texture, gpu::TexGpu* gpu, const gpu::ImageShape& shape, std::string* reason);
// Fills the record's guest layout from the texture (false without a valid block-linear layout
// of at least `levels` levels) and its block shape, memory type and mip tail from the arguments.
bool init_sparse_record(SparseImage& sparse, const Texture& texture, uint32_t levels, gfx::Device& device,
                        uint32_t block_width, uint32_t block_height, uint64_t block_bytes,
                        uint32_t memory_type, uint32_t tail_first_level);
// Memory for every sparse block the rectangle of (layer, level) touches that is not bound yet,
// as pending binds; false when memory ran out (the binds made so far stay pending).
bool bind_region(gpu::TexGpu& gpu, uint32_t layer, uint32_t level, uint32_t x, uint32_t y, uint32_t width,
                 uint32_t height);
// Bytes (raised to whole blocks) from the newest chunk, or a new chunk.
bool sparse_alloc(SparseImage& sparse, uint64_t bytes, VkDeviceMemory* memory, uint64_t* offset);
// Submits the pending binds and waits for them (bounded by [gfx] gpu_wait_timeout_ms; a hang is
// a lost device). The pending lists are cleared either way.
bool flush_sparse_binds(VkImage image, SparseImage& sparse);
// Binds what the game has mapped of one layer and level before a copy writes it.
void sparse_copy_layer(Texture* texture, gpu::TexGpu* gpu, uint32_t layer, uint32_t level);
// One host pointer per 64 KiB page of the texture's storage, null where nothing is mapped; the
// pools behind them are held in `hold` while the pointers are used.
std::vector<const uint8_t*> virtual_storage_pages(const Texture& texture, std::vector<Ref<MemoryPool>>* hold);
// Frees the record's memory (the image is destroyed by its owner first).
void destroy_sparse_record(gfx::Device& device, SparseImage* sparse);
// Sparse-residency images alive in the process, and the count-down at an image's end.
int64_t sparse_image_count();
void note_sparse_image_gone();

} // namespace zelk::nvn
