#pragma once
// A complete graphics pipeline from one key and program layout, without pipeline libraries:
// dynamic rendering, the shared dynamic-state list and the process's pipeline cache.
#include "gfx/nvn/shaders/graphics_key.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct ProgLayout;

// Null on failure; the calling thread's last_pipeline_result tells why.
VkPipeline build_whole_pipeline(const GraphicsKey& key, const ProgLayout& layout);
// The dynamic states every graphics pipeline and library part shares (22, or 23 with shading rates).
const VkPipelineDynamicStateCreateInfo* dynamic_state_info();
// The robustness record a shader stage chains, or null.
const void* robust_ubo_info();
// The record for a uniform-buffer robustness level (0, 1 or 2) and the setting.
const void* robust_ubo_record(uint32_t level, bool enabled);
// The vertex input and colour output state of a key, shared by whole builds and library parts.
struct VertexInputState {
    VkVertexInputAttributeDescription attrs[16];
    VkVertexInputBindingDescription bindings[16];
    VkPipelineVertexInputStateCreateInfo info;
    VkPipelineInputAssemblyStateCreateInfo assembly;
};
void fill_vertex_input(const GraphicsKey& key, VertexInputState& out);
struct ColorOutputState {
    VkPipelineColorBlendAttachmentState blends[8];
    VkFormat formats[8];
    VkPipelineColorBlendStateCreateInfo blend;
    VkPipelineMultisampleStateCreateInfo multisample;
    VkPipelineRenderingCreateInfo rendering;
};
void fill_color_output(const GraphicsKey& key, ColorOutputState& out);
// The code key of a stage for messages ("-" when absent).
const char* stage_name(const ShaderInfo* shader);

} // namespace zelk::nvn
