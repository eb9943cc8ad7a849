#pragma once
// Frame generation's part of a game present, after the picture was drawn into the frame's image:
// the HUD-less capture handed over (drawn by the same output draw as the picture), then the
// per-present step over the rectangle the picture fills. `again`: the frame is shown again
// without new inputs (a held frame), which switches generation off.
#include "gfx/output/present_output.h"
#include "gfx/present/vk_renderer.h"

namespace zelk::nvn {

class Texture;
class Window;
namespace gpu {
struct TexGpu;
}

// `texture` null: nothing was drawn (the texture had no content yet).
void present_frame_gen(gfx::Renderer& renderer, const gfx::FrameInfo& frame, const Window& window,
                       Texture* texture, const gpu::TexGpu& gpu, const gfx::output::PresentPicture& picture,
                       bool again);

} // namespace zelk::nvn
