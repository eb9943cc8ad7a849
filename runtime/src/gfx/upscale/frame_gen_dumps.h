#pragma once
// Dumps of FSR 3 frame generation: a real frame, the generated frame after it and the next real
// frame, copied by the frame-generation swapchain's present callback into host-visible buffers
// while a dump is armed, written as PNG files by the prepare step.
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::gfx {
struct Device;
}

namespace zelk::gfx::upscale {

bool frame_gen_dumps_enabled();
// The image layout of a FidelityFX resource state.
VkImageLayout ffx_state_layout(uint32_t state);

// The present thread's copy of one presented image into the swapchain's output image, and into
// the armed dump slot when the image's kind matches it.
void frame_gen_present_copy(VkCommandBuffer cmd, VkImage presented, uint32_t presented_state, VkImage output,
                            uint32_t output_state, VkExtent2D presented_size, VkExtent2D output_size,
                            bool generated, uint64_t frame);
// The prepare step: writes a full dump (more than 12 frames after arming), then arms the next.
void frame_gen_dump_step(gfx::Device& device, uint64_t frame_id, double seconds_since_install,
                         VkExtent2D extent, uint32_t format);
// Frees the buffers (device shut-down) and forgets the settings read (tests).
void release_frame_gen_dumps();

} // namespace zelk::gfx::upscale
