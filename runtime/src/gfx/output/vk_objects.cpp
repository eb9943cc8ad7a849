/*
 * Creates and destroys Vulkan objects while keeping a live count per kind. A maker fills one
 * create-info struct, calls Vulkan through the entry-point table and raises the count only after
 * success, so a null handle or false means nothing was made and nothing was counted. The matching
 * destroy lowers the same count and nulls the caller's handle, which makes a second call harmless.
 * Descriptor sets are the exception: they are never freed singly and leave the count when their
 * pool is destroyed. The caller owns whatever it gets back.
 */
#include "gfx/output/vk_objects.h"

#include <vector>

#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_failure.h"
#include "gfx/vulkan/vk_gauges.h"

namespace zelk::gfx::output {

// Vulkan functions are reached as members of the vk_entry_points table, so the table must be
// filled in before anything below is called.
#define VK (vk_entry_points)

VkSampler make_sampler(Device& d, VkFilter filter) {
    VkSamplerCreateInfo ci = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    ci.magFilter = ci.minFilter = filter;
    ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Coordinates outside 0..1 repeat the border texel, so a filter that reaches past the edge
    // does not pull in colour from the opposite side.
    ci.addressModeU = ci.addressModeV = ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Caps the level of detail at the view's first mip level.
    ci.maxLod = 0.0f;
    VkSampler s = VK_NULL_HANDLE;
    if (VK.vkCreateSampler(d.device, &ci, nullptr, &s) != VK_SUCCESS) return VK_NULL_HANDLE;
    vk_samplers_gauge().add(1);
    return s;
}

// Binding numbers follow the order of the list: {sampler, storage image} gives the sampler binding
// 0 and the storage image binding 1. Reordering a caller's list therefore renumbers its bindings,
// and its shaders and descriptor writes must change with it. Each binding holds one descriptor,
// visible to the same stages.
VkDescriptorSetLayout make_set_layout(Device& d, std::initializer_list<VkDescriptorType> bindings,
                                      VkShaderStageFlags stages) {
    std::vector<VkDescriptorSetLayoutBinding> rows;
    uint32_t i = 0;
    for (VkDescriptorType t : bindings)
        rows.push_back({i++, t, 1, stages, nullptr});
    VkDescriptorSetLayoutCreateInfo ci =
        vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    ci.bindingCount = static_cast<uint32_t>(rows.size());
    // Taken after the last push_back, since a growing vector would move its rows and leave this
    // pointer dangling.
    ci.pBindings = rows.data();
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    if (VK.vkCreateDescriptorSetLayout(d.device, &ci, nullptr, &l) != VK_SUCCESS) return VK_NULL_HANDLE;
    vk_descriptor_set_layouts_gauge().add(1);
    return l;
}

// One descriptor set at index 0 and one push-constant range starting at offset 0. The range is
// declared unconditionally, so push_bytes has to be a non-zero multiple of 4 within the device's
// limit.
VkPipelineLayout make_pipeline_layout(Device& d, VkDescriptorSetLayout set_layout, uint32_t push_bytes,
                                      VkShaderStageFlags stages) {
    VkPushConstantRange range{stages, 0, push_bytes};
    VkPipelineLayoutCreateInfo ci =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &set_layout;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &range;
    VkPipelineLayout l = VK_NULL_HANDLE;
    if (VK.vkCreatePipelineLayout(d.device, &ci, nullptr, &l) != VK_SUCCESS) return VK_NULL_HANDLE;
    vk_pipeline_layouts_counter().add(1);
    return l;
}

// max_sets limits how many sets can be allocated, while each size counts descriptors over all of
// them together: 16 sets with two storage images each need a storage image size of 32, not 2.
VkDescriptorPool make_pool(Device& d, uint32_t max_sets, std::initializer_list<VkDescriptorPoolSize> sizes) {
    std::vector<VkDescriptorPoolSize> rows(sizes);
    VkDescriptorPoolCreateInfo ci =
        vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    ci.maxSets = max_sets;
    ci.poolSizeCount = static_cast<uint32_t>(rows.size());
    ci.pPoolSizes = rows.data();
    VkDescriptorPool p = VK_NULL_HANDLE;
    if (VK.vkCreateDescriptorPool(d.device, &ci, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
    vk_descriptor_pools_gauge().add(1);
    return p;
}

// Succeeds or fails as a whole: Vulkan nulls all of `out` on failure, so the pool's destroy, which
// counts non-null handles, stays in step with the gauge. `out` needs room for count handles.
bool allocate_sets(Device& d, VkDescriptorPool pool, VkDescriptorSetLayout layout, uint32_t count,
                   VkDescriptorSet* out) {
    // Vulkan wants one layout per set, so the same handle is repeated count times.
    std::vector<VkDescriptorSetLayout> layouts(count, layout);
    VkDescriptorSetAllocateInfo ai =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ai.descriptorPool = pool;
    ai.descriptorSetCount = count;
    ai.pSetLayouts = layouts.data();
    if (VK.vkAllocateDescriptorSets(d.device, &ai, out) != VK_SUCCESS) return false;
    vk_descriptor_sets_gauge().add(count);
    return true;
}

// The size is in bytes, not words: five SPIR-V words are passed as 20. The caller has to destroy
// the module.
VkShaderModule make_module(Device& d, const uint32_t* words, size_t bytes) {
    VkShaderModuleCreateInfo ci =
        vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    ci.codeSize = bytes;
    ci.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    if (VK.vkCreateShaderModule(d.device, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    vk_shader_modules_gauge().add(1);
    return m;
}

VkPipelineColorBlendAttachmentState straight_alpha_blend() {
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    // The factor is ONE because SRC_ALPHA would multiply the source alpha by itself. With source
    // alpha 0.25 over target alpha 0.5 the result is 0.25 + 0.5 x 0.75 = 0.625.
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    return blend;
}

// The shader modules stay the caller's and may be destroyed once this returns. The pointers in
// desc are read only during the call, so they can point at locals of the caller.
VkPipeline make_graphics_pipeline(Device& d, const GraphicsPipelineDesc& desc) {
    VkPipelineShaderStageCreateInfo stages[2];
    for (int i = 0; i < 2; ++i) {
        stages[i] =
            vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        stages[i].pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = desc.vertex;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = desc.fragment;
    auto vi = vk_struct<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    auto ia = vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    auto vp =
        vk_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // Only the counts are given because both states are dynamic; each command buffer must set a
    // viewport and a scissor before it draws with this pipeline.
    vp.viewportCount = vp.scissorCount = 1;
    auto rs = vk_struct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the winding order of the triangles does not matter.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    auto ms = vk_struct<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState att{};
    // A zero mask would write no channels at all, so the default attachment state has to enable
    // them even though blending is off.
    att.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                         VK_COLOR_COMPONENT_A_BIT;
    auto cb = vk_struct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = 1;
    cb.pAttachments = desc.blend ? desc.blend : &att;
    const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto ds =
        vk_struct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    // Chained into the create info in place of a render pass. The format here must match the
    // colour attachment bound when drawing.
    auto rendering =
        vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &desc.format;
    auto ci =
        vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering);
    ci.stageCount = 2;
    ci.pStages = stages;
    ci.pVertexInputState = desc.vertex_input ? desc.vertex_input : &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &ds;
    ci.layout = desc.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (VK.vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    vk_pipelines_counter().add(1);
    return pipeline;
}

VkPipeline make_compute_pipeline(Device& d, VkPipelineLayout layout, const uint32_t* words, size_t bytes) {
    VkShaderModule module = make_module(d, words, bytes);
    if (!module) return VK_NULL_HANDLE;
    VkComputePipelineCreateInfo ci =
        vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    ci.stage =
        vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.layout = layout;
    VkPipeline p = VK_NULL_HANDLE;
    const VkResult r = VK.vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p);
    // Runs before the result is checked, so a failed pipeline does not leave the module behind.
    // Vulkan no longer needs the module once the create call has returned.
    destroy(d, module);
    if (r != VK_SUCCESS) return VK_NULL_HANDLE;
    vk_pipelines_counter().add(1);
    return p;
}

// As with the other overloads, the caller makes sure that no submitted work still uses the object.
void destroy(Device& d, VkSampler& s) {
    if (!s) return;
    VK.vkDestroySampler(d.device, s, nullptr);
    vk_samplers_gauge().sub(1);
    s = VK_NULL_HANDLE;
}
void destroy(Device& d, VkDescriptorSetLayout& l) {
    if (!l) return;
    VK.vkDestroyDescriptorSetLayout(d.device, l, nullptr);
    vk_descriptor_set_layouts_gauge().sub(1);
    l = VK_NULL_HANDLE;
}
void destroy(Device& d, VkPipelineLayout& l) {
    if (!l) return;
    VK.vkDestroyPipelineLayout(d.device, l, nullptr);
    vk_pipeline_layouts_counter().sub(1);
    l = VK_NULL_HANDLE;
}
// The sets are counted and cleared before the pool is tested, which lets two arrays share one
// pool. With two rings of 16, the first call lowers the gauge by 16 and nulls the pool, and the
// second lowers it by the other 16 and returns.
void destroy(Device& d, VkDescriptorPool& p, VkDescriptorSet* sets, uint32_t count) {
    uint32_t live = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Null entries are skipped, so an array that was never allocated, or was already cleared,
        // takes nothing off the gauge.
        live += sets[i] ? 1 : 0;
        sets[i] = VK_NULL_HANDLE;
    }
    vk_descriptor_sets_gauge().sub(live);
    if (!p) return;
    VK.vkDestroyDescriptorPool(d.device, p, nullptr);
    vk_descriptor_pools_gauge().sub(1);
    p = VK_NULL_HANDLE;
}
void destroy(Device& d, VkShaderModule& m) {
    if (!m) return;
    VK.vkDestroyShaderModule(d.device, m, nullptr);
    vk_shader_modules_gauge().sub(1);
    m = VK_NULL_HANDLE;
}
void destroy(Device& d, VkPipeline& p) {
    if (!p) return;
    VK.vkDestroyPipeline(d.device, p, nullptr);
    vk_pipelines_counter().sub(1);
    p = VK_NULL_HANDLE;
}

} // namespace zelk::gfx::output
