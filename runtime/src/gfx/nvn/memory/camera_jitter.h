#pragma once
// The temporal upscalers' sub-pixel jitter of the game's camera: the camera block a draw binds in
// uniform slot 0 of its vertex stage goes to the GPU with the frame's jitter added. The
// upscalers publish the jitter and fill the hooks from the back end's start
// (gfx/nvn/start/back_end_hooks.h); without them no block is jittered.
#include <cstddef>
#include <cstdint>

namespace zelk::nvn {

// The floats of a camera block: the view-projection at 0..15, the view at 52..67.
inline constexpr size_t kCameraFloats = 68;

// The temporal upscaler's jitter for the frame being recorded: the render size it is computed
// for and the frame number. Inactive until an upscaler publishes it.
struct JitterFrame {
    bool active = false;
    uint32_t width = 0, height = 0;
    uint64_t frame = 0;
};

struct CameraJitterHooks {
    // The jitter of the frame being recorded.
    JitterFrame (*frame)() = nullptr;
    // Adds a frame's jitter to a camera block of `floats` floats in place.
    void (*add)(float* block, size_t floats, uint32_t render_width, uint32_t render_height,
                uint64_t frame) = nullptr;
};
void set_camera_jitter_hooks(const CameraJitterHooks& hooks);
const CameraJitterHooks& camera_jitter_hooks();

} // namespace zelk::nvn
