#pragma once
// Small counted makers of the Vulkan objects the picture passes own (samplers, set layouts,
// pipeline layouts, pools, shader modules, compute pipelines): each moves its "vk.*" gauge, and
// each destroy takes the handle and zeroes it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {
struct Device;
}

namespace zelk::gfx::output {

VkSampler make_sampler(Device& d, VkFilter filter);
VkDescriptorSetLayout make_set_layout(Device& d, std::initializer_list<VkDescriptorType> bindings,
                                      VkShaderStageFlags stages);
VkPipelineLayout make_pipeline_layout(Device& d, VkDescriptorSetLayout set_layout, uint32_t push_bytes,
                                      VkShaderStageFlags stages);
VkDescriptorPool make_pool(Device& d, uint32_t max_sets, std::initializer_list<VkDescriptorPoolSize> sizes);
bool allocate_sets(Device& d, VkDescriptorPool pool, VkDescriptorSetLayout layout, uint32_t count,
                   VkDescriptorSet* out);
VkShaderModule make_module(Device& d, const uint32_t* words, size_t bytes);
// A pipeline drawing triangles into one colour attachment of `format` (dynamic rendering,
// viewport and scissor dynamic). No vertex input and no blending unless given.
struct GraphicsPipelineDesc {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule vertex = VK_NULL_HANDLE, fragment = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    const VkPipelineVertexInputStateCreateInfo* vertex_input = nullptr;
    const VkPipelineColorBlendAttachmentState* blend = nullptr;
};
VkPipeline make_graphics_pipeline(Device& d, const GraphicsPipelineDesc& desc);
// Colour x source alpha over the target; alpha: source + target x (1 - source alpha).
VkPipelineColorBlendAttachmentState straight_alpha_blend();
// The module is destroyed as soon as the pipeline exists.
VkPipeline make_compute_pipeline(Device& d, VkPipelineLayout layout, const uint32_t* words, size_t bytes);

void destroy(Device& d, VkSampler& s);
void destroy(Device& d, VkDescriptorSetLayout& l);
void destroy(Device& d, VkPipelineLayout& l);
// The pool's sets go with it: the live ones among `sets` lower the sets gauge and are cleared
// (a second ring of the same, already destroyed pool passes the null pool).
void destroy(Device& d, VkDescriptorPool& p, VkDescriptorSet* sets, uint32_t count);
void destroy(Device& d, VkShaderModule& m);
void destroy(Device& d, VkPipeline& p);

} // namespace zelk::gfx::output
