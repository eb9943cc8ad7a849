#pragma once
// Runs SPIR-V words on lavapipe: a compute dispatch or one dynamic-rendering draw (optionally
// capturing transform feedback), with buffers and images bound by set and binding, and reads
// everything back. The device has the validation layer and synchronization validation on;
// `messages()` counts what the layer said (errors and warnings), so a test fails on any.
// Build a test with gpu_harness.cpp in its sources.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gfx/vulkan/vk_device.h"

namespace qorn_test {

struct GpuImage {
    VkImageType type = VK_IMAGE_TYPE_2D;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    uint32_t width = 1, height = 1, depth = 1;
    VkImageViewType view_type = VK_IMAGE_VIEW_TYPE_2D;
    std::vector<uint8_t> texels; // tightly packed, uploaded before the run
};

// One descriptor binding. Arrays (`count` > 1) get the same buffer, image or sampler in every element.
struct GpuBinding {
    uint32_t set = 0, binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    uint32_t count = 1;
    std::vector<uint8_t> data; // buffers: contents in, read back after the run
    GpuImage image;            // sampled images and combined image samplers
};

struct GpuAttribute {
    uint32_t location = 0;
    VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
    uint32_t offset = 0;
};

struct GpuDraw {
    std::vector<uint32_t> vertex, fragment; // fragment empty: rasterizer discard
    std::vector<GpuBinding> bindings;
    std::vector<GpuAttribute> attributes;
    std::vector<uint8_t> vertex_data;
    uint32_t vertex_stride = 0;
    uint32_t vertex_count = 3;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkFormat color_format = VK_FORMAT_R32G32B32A32_SFLOAT;
    uint32_t width = 4, height = 4;
    uint32_t push_constant_bytes = 0;
    std::vector<uint8_t> push_constants;
    uint32_t xfb_bytes = 0; // > 0: capture transform feedback buffer 0 of this size
    // Out:
    std::vector<uint8_t> pixels; // width x height texels of color_format
    std::vector<uint8_t> xfb;
};

struct GpuDispatch {
    std::vector<uint32_t> shader;
    std::vector<GpuBinding> bindings;
    uint32_t groups[3] = {1, 1, 1};
};

// A draw with a pipeline made elsewhere: every state of the shared dynamic list is set here
// (viewport and scissor cover the target, no culling, depth and stencil off, line width 1).
// Multisampled targets are resolved (average) into the pixels read back.
struct GpuPipelineDraw {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkFormat color_format = VK_FORMAT_R8G8B8A8_UNORM;
    uint32_t width = 8, height = 8;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    std::vector<std::vector<uint8_t>> vertex_buffers; // by binding; empty ones get 64 zero bytes
    std::vector<uint32_t> strides;                    // by binding
    uint32_t vertex_count = 3, instance_count = 1;
    float clear[4] = {0, 0, 0, 0};
    float blend_constants[4] = {0, 0, 0, 0};
    VkPipelineLayout layout = VK_NULL_HANDLE; // with push constants
    VkShaderStageFlags push_stages = 0;
    std::vector<uint8_t> push;
    std::vector<uint8_t> pixels; // out
};

class GpuHarness {
  public:
    // The device, or null (with the reason) when none can be made.
    static std::unique_ptr<GpuHarness> open(std::string* reason = nullptr);
    ~GpuHarness();

    bool dispatch(GpuDispatch& job, std::string* error = nullptr);
    bool draw(GpuDraw& job, std::string* error = nullptr);
    bool draw_pipeline(GpuPipelineDraw& job, std::string* error = nullptr);

    zelk::gfx::Device& device() { return *device_; }
    // Errors and warnings of the validation layers so far, and the first error's text.
    uint64_t messages() const;
    std::string first_message() const;

  private:
    GpuHarness() = default;
    std::unique_ptr<zelk::gfx::Device> device_;
};

} // namespace qorn_test
