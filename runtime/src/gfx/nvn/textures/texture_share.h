#pragma once
// A texture's GPU side on the render thread: made at first use, shared with a live texture over
// the same storage and shape, borrowed by finalized textures, retried after running out of memory.
#include "gfx/nvn/api/nvn_object.h"

namespace zelk::nvn {
class Texture;
namespace gpu {
struct TexGpu;
}

// The texture's usable image record, made or shared when needed; null when none is usable now.
gpu::TexGpu* ensure_texture_gpu(Texture* texture, float render_scale = 1.0f);
// A live texture over the same storage with the same shape that has an image record (any thread).
Ref<Texture> find_storage_twin(const Texture* texture);
// After the GPU wrote the texture (a pass, a copy): it gets an image at scale 1.0 when it has
// none, the image is marked as holding GPU-written content and the CPU-dirty flag is cleared,
// so that a later use does not replace what the GPU wrote with the storage's older bytes.
void mark_gpu_written(Texture* texture);
// True when the texture's image may be made or filled at a later use.
bool image_can_wait(const Texture* texture);

} // namespace zelk::nvn
