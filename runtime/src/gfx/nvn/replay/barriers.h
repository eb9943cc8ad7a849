#pragma once
// Every pipeline barrier of the replay goes through here (the command-buffer level ones and their
// reason tables: submit/cmd_barriers.h): update barriers, the layout transition of a texture, the
// pass end before a transfer and the closing of the memory-write window.
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct Frame;
namespace gpu {
struct TexGpu;
}

// After transfer writes of buffer memory, into the current frame.
void update_barrier(ReplayState& rs, const char* site, uint32_t line);
// One image layout barrier over the subresource range (masks by layout when the replay narrows
// barriers, else all commands), counted in the image-barrier gauge.
void transition_image(ReplayState& rs, VkCommandBuffer cmd, VkImage image, uint32_t old_layout,
                      uint32_t new_layout, uint32_t aspect, uint32_t base_level, uint32_t level_count,
                      uint32_t base_layer, uint32_t layer_count);
// Moves the whole image (every level and layer) to the layout and records it; nothing when it is there.
void set_image_layout(ReplayState& rs, VkCommandBuffer cmd, gpu::TexGpu& image, uint32_t new_layout);
// Moves the texture's whole image into the layout (nothing without an image or when it is there).
void transition_texture(Texture* texture, Frame& frame, uint32_t new_layout);
void end_pass_for_transfer(ReplayState& rs, const char* site, uint32_t line);
void close_pending_wm(ReplayState& rs);
// Closes the compute window: its full barrier ("cs_close") only when no full barrier was recorded
// into its command buffer since it opened. clear_compute_window drops it without a barrier.
void close_compute_window(ReplayState& rs);
void clear_compute_window(ReplayState& rs);

} // namespace zelk::nvn
