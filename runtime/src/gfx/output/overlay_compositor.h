#pragma once
// The overlay over an HDR swapchain: the UI is drawn into an RGBA8 image of the frame's size, and
// one full-screen triangle blends that image onto the presented image, turning its sRGB colours
// into the swapchain's encoding (HDR10 or scRGB) at the current paper white.
#include <cstdint>
#include <map>

#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_memory.h"

namespace zelk::gfx {

struct Device;

struct OverlayCompositor {
    static constexpr uint32_t kSets = 8;
    Device* device = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkShaderModule vertex_shader = VK_NULL_HANDLE, fragment_shader = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet sets[kSets] = {};
    uint32_t next_set = 0;
    std::map<int32_t, VkPipeline> pipelines; // by presented format; a failed one is kept as null
    Image target;
    uint32_t target_width = 0, target_height = 0;
    bool target_sampled = false;

    OverlayCompositor() = default;
    OverlayCompositor(const OverlayCompositor&) = delete;
    OverlayCompositor& operator=(const OverlayCompositor&) = delete;
    ~OverlayCompositor();
};

// What the composite draw pushes (16 bytes, fragment stage).
struct CompositePush {
    float encoding = 0; // 2 HDR10, 3 scRGB
    float paper_white_nits = 203;
    float peak_nits = 1000;
    uint32_t unused = 0;
};

bool init_compositor(OverlayCompositor& c, Device& device);
// Waits for the device, frees everything and leaves the record empty; nothing when not made.
void release_compositor(OverlayCompositor& c);
bool ensure_composite_target(OverlayCompositor& c, uint32_t width, uint32_t height);
VkPipeline pipeline_for_format(OverlayCompositor& c, int32_t format);
// Makes the target a colour attachment again before the UI is drawn into it.
void prepare_composite_target(OverlayCompositor& c, VkCommandBuffer cmd);
// Blends the target onto `view` (in COLOR_ATTACHMENT_OPTIMAL). Records nothing for SDR output
// (kind 0), without a target or a pipeline for the format.
void composite_overlay(OverlayCompositor& c, VkCommandBuffer cmd, VkImageView view, int32_t format,
                       uint32_t width, uint32_t height, uint8_t output_kind, float paper_white_nits,
                       float peak_nits);
// The encoding pushed for an output kind: 2 for HDR10 (1), 3 for any other HDR kind, 0 for SDR.
float composite_encoding(uint8_t output_kind);

} // namespace zelk::gfx
