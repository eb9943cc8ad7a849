#pragma once
// The picture before the game's user interface, picked out of the game's own draws for frame
// generation: the rules each colour target is judged by, the copy of the chosen one, and the
// frame-generation images it lands in.
#include "gfx/upscale/upscale_pass.h"

#include <cstdint>
#include <string>

namespace zelk::gfx::upscale {

struct HudlessFrame {
    bool window_presented = false;
    uint32_t window_nvn_format = 0, window_vk_format = 0, window_table_vk_format = 0;
    uint32_t evaluated_width = 0, evaluated_height = 0;
    uint32_t region_width = 0, region_height = 0;
    uint32_t accepted_target = 0;
};

struct HudlessCandidate {
    uint32_t id = 0;
    uint32_t width = 0, height = 0;
    uint32_t nvn_format = 0, vk_format = 0, table_vk_format = 0;
    bool is_window_texture = false, blends = false, plain_write_after = false;
};

struct HudlessVerdict {
    bool candidate = false, take = false;
    int32_t rank = 0; // 2 offscreen, 3 the window texture, 4 the target a present accepted
    std::string reason, decision;
};
HudlessVerdict judge_hudless(const HudlessFrame& frame, const HudlessCandidate& c, int32_t current_rank,
                             uint32_t captured_id);

// The format a capture is copied in: sRGB 8-bit formats become the UNORM format of their layout.
uint32_t hudless_copy_format(uint32_t vk_format);
// Keeps or remakes a frame-generation image ("%s %ux%u: not made (%s)" on failure).
bool ensure_fg_image(gfx::Device& device, Img& img, uint32_t width, uint32_t height, uint32_t format,
                     uint32_t usage, const char* name);
// Copies a captured colour image (in TRANSFER_SRC_OPTIMAL) into the slot's copy image.
bool copy_hudless(gfx::Device& device, VkCommandBuffer cmd, VkImage source, uint32_t width, uint32_t height,
                  uint32_t format, Img& copy);

// The per-frame counts and the line every 600 frames.
struct HudlessCounts {
    uint64_t passed = 0, no_composite = 0, composite_not_shown = 0, rejected = 0;
};
HudlessCounts& hudless_counts();
void log_hudless_statistics(uint64_t feed_frames);

} // namespace zelk::gfx::upscale
