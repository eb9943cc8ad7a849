#pragma once
// Keeping sparse-residency images in step with guest memory: the dirty 64 KiB tiles of a sparse
// texture are uploaded a bounded number per frame, unmapped, all-zero and filler tiles skipped
// (they cost neither an upload nor memory); levels that do not follow the guest tiles are
// uploaded whole. Mapping memory into a virtual pool marks the textures placed there dirty.
#include <cstdint>
#include <vector>

namespace zelk::nvn {
class Texture;
class MemoryPool;
struct Frame;
namespace gpu {
struct TexGpu;
}

struct SparseLimits {
    uint64_t tiles_per_frame = 256;
    uint64_t upload_bytes = 48ull << 20;
    uint64_t filler_min = 4; // a host page mapped this many times or more is filler
};
// The limits from raw setting values (tiles and MiB below 2 become 1, a filler minimum below 3
// becomes 2), and the process's, read once.
SparseLimits sparse_limits_from(int64_t tiles_per_frame, int64_t upload_mb, int64_t filler_min);
const SparseLimits& sparse_limits();
// Whether one more tile may be uploaded in this call.
inline bool sparse_budget_left(const SparseLimits& l, uint64_t uploaded, uint64_t staged_bytes) {
    return uploaded < l.tiles_per_frame && staged_bytes < l.upload_bytes;
}

struct SparseUploadResult {
    uint64_t uploaded = 0, whole_levels = 0, unmapped = 0, zero = 0, filler = 0, failed = 0, left = 0;
    uint64_t staged_bytes = 0;
};
// Uploads this frame's share of the texture's dirty tiles into its sparse image (recorded into
// the frame); tiles over the limits stay dirty for the next use.
SparseUploadResult sparse_upload(Texture& texture, gpu::TexGpu& gpu, Frame& frame);

// The game changed the mapping of [offset, offset + size) of a virtual pool: the textures placed
// there get the overlap as dirty.
void mark_virtual_map_written(MemoryPool* pool, uint64_t offset, uint64_t size);
// The second half of that for a collected list (pool offsets).
void mark_textures_written(const std::vector<Texture*>& textures, uint64_t begin, uint64_t end);
// Adds [begin, end) of the texture's storage to its dirty ranges.
void add_dirty_range(Texture& texture, uint64_t begin, uint64_t end);

// Bytes of a block-compressed image: per level, blocks of 4x4 times bytes per block and depth,
// summed, times layers and samples.
uint64_t bc_storage_size(uint32_t width, uint32_t height, uint32_t depth, uint32_t levels, uint32_t layers,
                         uint32_t samples, uint32_t bytes_per_block);

} // namespace zelk::nvn
