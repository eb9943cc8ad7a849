#pragma once
// GPU transcodes of the game's ASTC textures: a small one runs inside the upload; one too big
// to transcode inside it becomes a work that lands over later presents within the GPU budget,
// while the texture shows its stand-in; a work whose texture changed meanwhile is dropped, a failed one goes
// back to the CPU path. Render thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk::nvn {

class Texture;
struct TextureLayout;
struct Frame;
namespace gpu {
struct TexGpu;
}

// At upload of an ASTC texture stored as BC7 or BC1 (data: its untiled blocks, level after
// level), on the frame being recorded: landed when the GPU transcoded it at once (the frame
// copies the results into the image); queued when it lands over later presents, after standin
// has shown the stand-in; not handled when the caller transcodes it on the CPU (the GPU off, a
// format not handled, a failed run), data unchanged. cache_path and cache_key name the texture
// cache's entry of the GPU-encoded result ("" when it is not to be stored).
enum class AstcGpuUpload { kNotHandled, kLanded, kQueued };
AstcGpuUpload astc_gpu_upload(Texture& t, gpu::TexGpu& g, Frame& frame, const TextureLayout& layout,
                              std::vector<uint8_t>& data, bool srgb, const std::function<void()>& standin,
                              const std::string& cache_path = {}, uint64_t cache_key = 0);

// Once per present, before the frame touches any texture: lands finished async results on the
// frame and works off the queue.
void astc_gpu_pump_textures(Frame& frame);

} // namespace zelk::nvn
