#pragma once
// A BC5 image (made so because a BC5 cache entry served its content) whose content changed to
// one without such an entry is remade in the format ASTC is otherwise stored as.
namespace zelk::nvn {
class Texture;
namespace gpu {
struct TexGpu;
}

// True when the image was replaced (its content is then uploaded afresh); false, without a
// message when no other format is usable, with a warning when the image could not be made.
bool tex_remake_from_bc5(Texture* texture, gpu::TexGpu* gpu);

} // namespace zelk::nvn
