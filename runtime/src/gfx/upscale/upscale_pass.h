#pragma once
// The GPU objects of the DLSS answers: kept images (history, converted inputs, dumps), the one
// pass object per device with its two compute pipelines (the built-in temporal upscaler and the
// conversion of the game's inputs into fixed formats), and the recording of both passes.
#include "gfx/upscale/temporal_backend.h"
#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>

namespace zelk::gfx {
struct Device;
}

namespace zelk::gfx::upscale {

// An image the upscaler keeps: one level, one layer, usable as transfer source and
// destination, sampled and storage image.
struct Img {
    gfx::Image image;
    uint32_t format = 0, width = 0, height = 0;
    bool general = false; // already moved from UNDEFINED to GENERAL
};

// Keeps the image when size and format match, else retires the old one and makes a new one;
// false (logged, record cleared) when the device refuses it.
bool ensure_upscale_image(gfx::Device& device, Img& img, uint32_t width, uint32_t height, uint32_t format,
                          const char* name);
// Frees the image once the GPU work submitted so far has completed; the record is cleared now.
void retire(gfx::Device& device, Img& img);
void make_general_once(VkCommandBuffer cmd, Img& img);
// The same with the usage and the failure line of a frame-generation image ("%s %ux%u: not made
// (%s)", category "framegen").
bool ensure_kept_image(gfx::Device& device, Img& img, uint32_t width, uint32_t height, uint32_t format,
                       uint32_t usage, const char* name, bool frame_gen);
// The back end's inputs over four kept images (colour, depth, motion at the input size; output).
BackendInputs backend_inputs(const Img& colour, const Img& depth, const Img& motion, const Img& output);
// Moves a GENERAL image to a transfer layout for a copy (TRANSFER_SRC_OPTIMAL by default), and back.
void general_to_transfer(VkCommandBuffer cmd, const Img& img,
                         VkImageLayout layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
void transfer_to_general(VkCommandBuffer cmd, const Img& img,
                         VkImageLayout layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);

struct Vec2 {
    float x = 0, y = 0;
};

// The values of both compute passes for one evaluation.
struct PassInputs {
    VkImageView colour_view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE, motion_view = VK_NULL_HANDLE,
                mask_view = VK_NULL_HANDLE;
    uint32_t colour_layout = 5, depth_layout = 4, motion_layout = 5, mask_layout = 5;
    VkImageView history_read_view = VK_NULL_HANDLE, history_write_view = VK_NULL_HANDLE;
    uint32_t out_width = 0, out_height = 0;
    Vec2 in_size, in_base, jitter, mv_scale, mv_offset;
    Vec2 depth_base, depth_ratio{1, 1}, mv_base, mv_ratio{1, 1}, mask_base, mask_ratio{1, 1};
    bool reset = false, depth_inverted = false, mv_at_output = false, bilinear = false;
    float max_weight = 12;
};

// The conversion pass's values: the three inputs, the three converted images and eight pushes.
struct ConvertInputs {
    VkImageView colour_view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE, motion_view = VK_NULL_HANDLE;
    uint32_t colour_layout = 5, depth_layout = 4, motion_layout = 5;
    VkImageView out_colour = VK_NULL_HANDLE, out_depth = VK_NULL_HANDLE, out_motion = VK_NULL_HANDLE;
    Vec2 in_size, in_base, mv_scale, mv_offset, depth_base, depth_ratio{1, 1}, mv_base, mv_ratio{1, 1};
};

struct UpscalePass {
    gfx::Device* device = nullptr;
    VkSampler nearest = VK_NULL_HANDLE, linear = VK_NULL_HANDLE;
    VkDescriptorSetLayout temporal_set_layout = VK_NULL_HANDLE, convert_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout temporal_layout = VK_NULL_HANDLE, convert_layout = VK_NULL_HANDLE;
    VkPipeline temporal = VK_NULL_HANDLE, convert = VK_NULL_HANDLE;
};

// The pass of this device, made at first use; null when making it failed for this device.
UpscalePass* upscale_pass(gfx::Device& device);
bool make_upscale_pipelines(UpscalePass& pass);
void destroy_pass_objects(UpscalePass& pass);
// Destroys the kept pass (device shut-down) and forgets the device and its failure mark.
void release_upscale_pass();

// Write the set's six descriptors in one update, bind, push and dispatch 8x8 groups.
void run_temporal_pass(const UpscalePass& pass, VkCommandBuffer cmd, VkDescriptorSet set,
                       const PassInputs& in);
void run_convert_pass(const UpscalePass& pass, VkCommandBuffer cmd, VkDescriptorSet set,
                      const ConvertInputs& in);

// The push blocks as the programs read them (104 and 64 bytes).
struct TemporalPush {
    Vec2 in_size, in_base, out_size, jitter, mv_scale, mv_offset, depth_base, depth_ratio, mv_base, mv_ratio,
        mask_base, mask_ratio;
    uint32_t flags;
    float max_weight;
};
static_assert(sizeof(TemporalPush) == 104);
struct ConvertPush {
    Vec2 in_size, in_base, mv_scale, mv_offset, depth_base, depth_ratio, mv_base, mv_ratio;
};
static_assert(sizeof(ConvertPush) == 64);
TemporalPush temporal_push(const PassInputs& in);

} // namespace zelk::gfx::upscale
