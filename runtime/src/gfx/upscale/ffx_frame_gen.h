#pragma once
// FSR 3 frame generation: AMD's frame-generation swapchain takes over the device's swapchain
// calls through interceptors in the function table; each frame the staged depth and motion of
// the frame's DLSS evaluation are handed over with the "prepare" dispatch and generation is
// configured on or off.
#include "gfx/upscale/frame_gen_status.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>
#include <string>

namespace zelk::gfx {
struct Device;
}

namespace zelk::gfx::upscale {

// What the frame's first DLSS evaluation staged (cleared at the end of every frame).
struct FsrFrameInputs {
    VkImage depth = VK_NULL_HANDLE, motion = VK_NULL_HANDLE;
    uint32_t render_width = 0, render_height = 0;
    float jitter[2] = {};
    float mv_scale[2] = {};
    bool reset = false, depth_inverted = false, tagged = false;
    bool want_on = false;
    VkImage hudless = VK_NULL_HANDLE;
    VkExtent2D extent{};
    Rect rect;
    float frame_time_ms = 16.7f;
};
FsrFrameInputs& fsr_frame_inputs();

struct FrameGenDllInfo {
    std::string path, version, reason;
};
FrameGenDllInfo find_frame_gen_dll();
bool fsr3_frame_gen_ready();
// The extra queues of the graphics family to make for it (3, or 0).
uint32_t fsr3_queue_count(uint32_t family_queues);
void install_fsr3_frame_gen(gfx::Device& device, uint32_t extra_queues);
// After the image is acquired: the frame's inputs, configure and prepare.
void fsr3_frame_step(VkCommandBuffer cmd, VkExtent2D extent, const Rect& rect, bool hold);
bool fsr3_swapchain_active();
uint64_t fsr3_last_present_count();
bool fsr3_generating();
// Device shut-down: full teardown, the saved swapchain functions back in the table.
void release_fsr3_frame_gen();
// Tests: forget everything (the library stays loaded).
void reset_fsr3_frame_gen();

} // namespace zelk::gfx::upscale
