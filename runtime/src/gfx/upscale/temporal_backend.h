#pragma once
// The interface every outside temporal upscaler sits behind, the record of one evaluation's
// inputs, and the makers that hand out the process-wide instance for the current device. A kind
// without a maker (its library not loaded) has no back end, and the built-in pass answers.
#include "gfx/vulkan/vk_api.h"

#include <cstdint>
#include <string>

namespace zelk::gfx {
struct Device;
}

namespace zelk::gfx::upscale {

struct BackendImage {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t format = 0, width = 0, height = 0;
    uint32_t usage = 15;
};

struct BackendInputs {
    BackendImage colour, depth, motion, output; // all in GENERAL layout
    uint32_t input_width = 0, input_height = 0, output_width = 0, output_height = 0;
    float jitter[2] = {};
    float mv_scale[2] = {};
    bool reset = false;
    float frame_time_ms = 16.7f;
    float camera_near = 0.1f, camera_far = 1000.0f, camera_fov = 1.0f, camera_aspect = 1.0f;
    float sharpness = 0;
    float view_to_clip[16], clip_to_view[16], clip_to_prev_clip[16], prev_clip_to_clip[16];
    float camera_pos[3] = {}, camera_up[3] = {}, camera_right[3] = {}, camera_forward[3] = {};
    BackendInputs();
};

class TemporalBackend {
  public:
    virtual ~TemporalBackend() = default;
    virtual const char* name() const = 0;
    // True when the result is recorded into the output image.
    virtual bool evaluate(VkCommandBuffer cmd, const BackendInputs& in) = 0;
    virtual std::string last_error() const = 0;
};

// The maker of a kind (2 FSR 3, 3 DLSS, 5 XeSS): the instance for the device, or null. Tests
// install their own; null puts the built-in one back.
using BackendMaker = TemporalBackend* (*)(gfx::Device& device, bool dlaa);
void set_backend_maker(int32_t kind, BackendMaker maker);
TemporalBackend* backend_for(int32_t kind, gfx::Device& device, bool dlaa);

// What frame generation takes from an evaluation (the converted depth and motion images).
struct FrameGenInputs {
    VkImage depth = VK_NULL_HANDLE, motion = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
    float jitter[2] = {};
    bool reset = false, depth_inverted = false, flip = false;
};
// Frame generation's side of an evaluation: the tagged inputs and the evaluated picture's size.
struct FrameGenFeed {
    void (*tag_inputs)(gfx::Device& device, VkCommandBuffer cmd, const FrameGenInputs& in) = nullptr;
    void (*note_output)(uint32_t width, uint32_t height) = nullptr;
};
void set_frame_gen_feed(const FrameGenFeed& feed);
const FrameGenFeed& frame_gen_feed();

} // namespace zelk::gfx::upscale
