#pragma once
// The frame's HUD-less capture: taken during the replay from the draw the selection chose,
// handed to frame generation at the present (drawn into a swapchain-sized image with the output
// pass's draw and tagged), or counted as a frame whose generation sees its UI.
#include "gfx/upscale/hudless.h"
#include "gfx/upscale/upscale_pass.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace zelk::gfx::upscale {

struct HudlessCapture {
    bool on = true;             // the capture is still wanted this frame
    uint32_t texture_id = 0;    // the captured texture (0: nothing captured)
    uint32_t drawn_into_id = 0; // the presented texture it was then drawn into (0: none seen)
    uint32_t width = 0, height = 0, format = 0;
    uint64_t frame = 0;
};

// Copies a colour texture (in `layout`, restored afterwards) as the frame's capture; false for a
// depth format or when the copy image cannot be made (nothing captured yet: the capture is off).
bool take_hudless(gfx::Device& device, VkCommandBuffer cmd, VkImage texture, VkImageLayout layout,
                  uint32_t id, uint32_t width, uint32_t height, uint32_t format, uint64_t frame);
// The captured texture was drawn into this one (the replay reports the composite).
void note_hudless_drawn_into(uint32_t id);
// The target a present accepted as the capture (ranked first by the selection).
uint32_t accepted_hudless_target();
// The frame's capture so far, and the image the current capture was copied into.
const HudlessCapture& hudless_capture();
const Img& hudless_capture_copy();

// The output pass's draw of `source` (shader-read-only) into `target` (colour attachment) over
// width x height of the source.
using HudlessDraw = std::function<bool(VkCommandBuffer cmd, const Img& source, uint32_t width,
                                       uint32_t height, const Img& target)>;
struct HudlessPresent {
    uint32_t presented_id = 0;        // 0: no texture presented
    std::vector<uint32_t> window_ids; // the window's textures (the game's presented set)
    uint32_t nvn_format = 0, vk_format = 0, table_vk_format = 0; // of the presented texture
    uint32_t region_width = 0, region_height = 0; // the presented region (0: the texture's extent)
    uint32_t texture_width = 0, texture_height = 0;
    VkExtent2D extent{};
    uint32_t format = 0;
    bool hold = false;
    HudlessDraw draw;
};
// At the present, after the output pass and before the acquire ([dlss] frame_gen_hudless).
void hand_off_hudless(gfx::Device& device, VkCommandBuffer cmd, const HudlessPresent& present);
// What the last present told the capture rules is published in hudless_facts.h.
// The image last handed to frame generation (tests and the debug views).
const Img& last_hudless_image();
// Device shut-down (and tests): frees the images and forgets the state.
void release_hudless_handoff(gfx::Device& device);

} // namespace zelk::gfx::upscale
