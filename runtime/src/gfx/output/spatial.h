#pragma once
// Spatial upscalers in compute passes: FSR 1 (its edge-adaptive upscale followed by its robust
// contrast-adaptive sharpening, as the algorithm is published), and a six-tap scaler with detail
// sharpening for 1x to 2x (NIS-like). Both are written here from the published descriptions; both
// can carry linear HDR values through a reversible tone curve. Render thread only.
#include <cstdint>

#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_memory.h"

namespace zelk::gfx {
struct Device;
}

namespace zelk::gfx::output {

struct Size2 {
    uint32_t width = 0, height = 0;
};

// An image a pass writes, with the layout it was last left in.
struct PassImage {
    zelk::gfx::Image image;
    uint32_t width = 0, height = 0;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

class SpatialUpscaler {
  public:
    virtual ~SpatialUpscaler() = default;
    // The upscale of the input region (at the source's origin) to the output size; the view of the
    // result (general layout, readable by fragment and compute shaders), or null.
    virtual VkImageView record(VkCommandBuffer cmd, VkImageView source, Size2 input, Size2 extent,
                               Size2 output, bool linear, float tone_scale, float sharpness) = 0;
    virtual bool can_scale(Size2 input, Size2 output) const = 0;
    uint64_t runs = 0;
    uint32_t image_remakes = 0;
};

inline constexpr uint32_t kSetRing = 16;

class Fsr1Spatial final : public SpatialUpscaler {
  public:
    ~Fsr1Spatial() override;
    VkImageView record(VkCommandBuffer cmd, VkImageView source, Size2 input, Size2 extent, Size2 output,
                       bool linear, float tone_scale, float sharpness) override;
    bool can_scale(Size2, Size2) const override { return true; }

    zelk::gfx::Device* device = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout easu_set_layout = VK_NULL_HANDLE, rcas_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout easu_layout = VK_NULL_HANDLE, rcas_layout = VK_NULL_HANDLE;
    VkPipeline easu = VK_NULL_HANDLE, rcas = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet easu_sets[kSetRing] = {}, rcas_sets[kSetRing] = {};
    uint32_t next_set = 0;
    PassImage easu_out, rcas_out;
};

class NisSpatial final : public SpatialUpscaler {
  public:
    ~NisSpatial() override;
    VkImageView record(VkCommandBuffer cmd, VkImageView source, Size2 input, Size2 extent, Size2 output,
                       bool linear, float tone_scale, float sharpness) override;
    bool can_scale(Size2 input, Size2 output) const override;

    zelk::gfx::Device* device = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet sets[kSetRing] = {};
    uint32_t next_set = 0;
    PassImage out;
};

bool init_fsr1(Fsr1Spatial& fsr, zelk::gfx::Device& device);
bool init_nis(NisSpatial& nis, zelk::gfx::Device& device);
void release_spatial(Fsr1Spatial& fsr);
void release_spatial(NisSpatial& nis);

// The pieces of the passes' constants, exposed for tests.
float rcas_stops(float sharpness);
// Float to half the way the sharpening constants want it: truncated, and 0x7BFF (the largest
// finite half) for anything beyond the half range.
uint16_t truncating_half(float value);
// The 28-value scaler configuration; false when the sizes are outside 1x..2x.
bool nis_config(uint32_t out[28], float sharpness, Size2 input, Size2 extent, Size2 output);

// The process-wide upscaler for scene textures during replay (NIS when asked for and able, else
// FSR 1), or null.
SpatialUpscaler* scene_upscaler(zelk::gfx::Device& device, Size2 input, Size2 output);
// Frees them (the replay's tear-down, with the GPU idle).
void release_scene_upscalers();

} // namespace zelk::gfx::output
