#pragma once
// The present path's side of frame generation: the per-present switching after the acquire
// (DLSS-G's on/off rule and backbuffer tag, FSR 3's frame step) and the end-of-frame step with
// the two-second statistics windows that feed the status and the overlay's ratio.
#include "gfx/present/present_hooks.h"
#include "gfx/upscale/frame_gen_status.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::gfx::upscale {

// After the image is acquired. `hold`: the frame is shown again without new inputs.
void frame_gen_present_step(VkCommandBuffer cmd, VkExtent2D extent, const Rect& rect, bool hold);
// What the last present handed to the step (the status views and tests).
struct FrameGenPresent {
    VkExtent2D extent{};
    Rect rect;
    bool hold = false;
    uint64_t presents = 0;
};
FrameGenPresent last_frame_gen_present();
// Before the swapchain is remade and before the device goes away: DLSS-G off, its tags cleared,
// the eligible presents and the remembered extent forgotten.
void untag_frame_gen();
// After the present.
void end_frame_gen_frame();
// The frame-rate target with frame generation on: under vsync it needs two display refreshes for
// each game frame ([dlss] frame_gen_test_refresh_hz stands for the display's rate in tests).
double frame_gen_frame_rate_target(double target, bool vsync, double refresh_hz);
// The present path's hooks that run the three above.
PresentHooks frame_gen_present_hooks();
// The clock of the statistics windows (steady nanoseconds); tests install their own.
void set_frame_gen_clock(int64_t (*now_ns)());
// Tests: forget the windows and the switch.
void reset_frame_gen_present();

} // namespace zelk::gfx::upscale
