#pragma once
// The per-texture operations of residency and defragmentation, on the render thread with the
// frame being recorded: whether a texture may shrink or move, the demotion that drops its top
// levels, the move into a fresh allocation, and the restore that makes it whole again.
#include <cstdint>

namespace zelk::nvn {
class Texture;
struct Frame;
struct DefragMove;
struct DefragPendingObjects;
namespace gpu {
struct TexGpu;
}

// Stamps the texture's last use (descriptor binding, the pool-mark harvest).
void stamp_texture_use(gpu::TexGpu& gpu);

// The levels a demotion drops for a larger side of the image: the first level whose larger
// side is at most dim, at most levels - 1.
uint32_t levels_to_drop(uint32_t width, uint32_t height, uint32_t levels, uint32_t dim);

bool can_demote(const Texture& texture, const gpu::TexGpu* gpu);
bool can_move(const Texture& texture, const gpu::TexGpu* gpu);
// Bytes given back, 0 when nothing was done (the texture is then unchanged).
uint64_t tex_demote(Texture& texture, gpu::TexGpu& gpu, Frame& frame);
// The image's byte size (at least 1) once moved into a fresh allocation, 0 when not moved.
uint64_t tex_move(Texture& texture, gpu::TexGpu& gpu, Frame& frame);
// Moves the image into a defragmentation pass's destination place: the old image and its views
// go to the pass's pending lists (destroyed once the copying submission completed).
bool defrag_move_texture(Texture& texture, gpu::TexGpu& gpu, Frame& frame, DefragMove& move,
                         DefragPendingObjects& pending);
// Makes a demoted texture whole again with its content; false keeps the demoted record.
bool restore_texture(Texture& texture, Frame& frame);

} // namespace zelk::nvn
