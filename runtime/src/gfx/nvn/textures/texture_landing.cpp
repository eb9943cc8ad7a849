// Empty stage: back-end textures and their GPU sides arrive with the textures subsystem, so
// no texture can be landed yet and every call records nothing and answers false (which the
// transcoder counts as a failed landing).
#include "gfx/nvn/textures/texture_landing.h"

namespace zelk::gfx {

bool land_texture_regions(Texture* texture, VkCommandBuffer* recorder, VkBuffer staging,
                          const std::vector<VkBufferImageCopy>& regions) {
    (void)recorder;
    (void)staging;
    if (!texture || regions.empty()) return false;
    return false;
}

} // namespace zelk::gfx
