#pragma once
// The output pass: the last GPU step before a present. The game's picture (or a spatial
// upscaler's result) placed in the target with one full-screen triangle (letterbox, crop, flip),
// adjusted, and encoded for the output: unchanged, sRGB curve, HDR10 (PQ) or scRGB.
#include <cstdint>
#include <map>

#include "gfx/output/spatial.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {
struct Device;
}

namespace zelk::gfx::output {

// Encode modes.
inline constexpr int32_t kEncodeCopy = 0, kEncodeSrgb = 1, kEncodePq = 2, kEncodeScrgb = 3;

struct OutputPass {
    OutputPass() = default;
    ~OutputPass();
    OutputPass(const OutputPass&) = delete;
    OutputPass& operator=(const OutputPass&) = delete;

    zelk::gfx::Device* device = nullptr;
    VkSampler linear_sampler = VK_NULL_HANDLE, nearest_sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout encode_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout encode_layout = VK_NULL_HANDLE;
    VkShaderModule vertex_module = VK_NULL_HANDLE, encode_module = VK_NULL_HANDLE;
    std::map<int32_t, VkPipeline> encode_pipelines; // null: that format failed and is not retried
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet sets[kSetRing] = {};
    uint32_t next_set = 0;
    Fsr1Spatial fsr1;
    NisSpatial nis;
    bool nis_tried = false;
};

struct Region {
    int32_t x = 0, y = 0, width = 0, height = 0; // width or height 0 or less: the whole image
};

struct PictureAdjust {
    float contrast = 1.0f, saturation = 1.0f, black = 0.0f, gamma = 1.0f;
};

struct OutputFrame {
    VkImageView source_view = VK_NULL_HANDLE;
    uint32_t source_width = 0, source_height = 0;
    Region region;
    bool keep_aspect = true;
    bool flip = false;
    bool scene_hdr = false;
    bool native = false;
    uint8_t output_kind = 0;
    float paper_white = 203.0f, peak = 1000.0f;
    bool fsr1_wanted = false, nis_wanted = false;
    float sharpness = 0.8f;
    bool picture_active = false;
    PictureAdjust picture;
};

bool init_output_pass(OutputPass& pass, zelk::gfx::Device& device);
void release_output_pass(OutputPass& pass);
VkPipeline encode_pipeline_for(OutputPass& pass, int32_t format);

struct OutputTarget {
    VkImageView view = VK_NULL_HANDLE;
    int32_t format = 0;
    uint32_t width = 0, height = 0;
};
struct OutputSource {
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
    Region region;
    VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
};
struct EncodeValues {
    int32_t mode = kEncodeCopy;
    float scale = 203.0f, peak = 1000.0f;
    const PictureAdjust* picture = nullptr; // null: no adjustment
};

// Records the pass into a target in the colour-attachment layout; false when the target's format
// has no pipeline (nothing recorded then).
bool record_output(OutputPass& pass, VkCommandBuffer cmd, const OutputTarget& target,
                   const OutputSource& source, bool keep_aspect, bool flip, const EncodeValues& encode);

// The per-frame step: the encode mode it drew with, or -1 when it drew nothing (not initialised,
// a size of 0, or no pipeline for the target's format), so that the caller draws the frame itself.
int32_t run_output_pass(OutputPass& pass, VkCommandBuffer cmd, const OutputTarget& target,
                        const OutputFrame& frame);

// How the picture fits the target (source: the input or its crop; target: the source fitted in,
// keeping its aspect when asked) and whether a spatial upscaler is to enlarge it.
struct ScalePlan {
    Size2 source, target;
    bool scale = false;
};
ScalePlan plan_output_scaling(const OutputFrame& frame, uint32_t width, uint32_t height);
// NIS when wanted, made and able for the sizes; else FSR 1 when made; else none.
enum class SpatialPick { none, nis, fsr1 };
SpatialPick pick_spatial(bool nis_wanted, bool nis_made, bool nis_fits, bool fsr1_made);

// The encode mode for an output kind (0 sdr8, 1 hdr10, 2 scrgb).
int32_t encode_mode_for(uint8_t output_kind, bool native, bool scene_hdr);

} // namespace zelk::gfx::output
