/*
 * Builds a complete graphics pipeline from a state key and a program layout with a single create
 * call. Two fill functions turn the vertex input and colour output parts of the key into Vulkan
 * structures, and build_whole_pipeline adds shader stages and the remaining fixed state. Much of
 * the state is declared dynamic, so the values set here for it are mere placeholders. The
 * structures point at one another and must stay in place until the create call returns.
 */
#include "gfx/nvn/pipelines/whole_pipeline.h"

#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipe_stats.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/pipeline_create.h"
#include "gfx/nvn/pipelines/pipeline_hooks.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "gfx/vulkan/vk_device.h"

namespace zelk::nvn {

namespace {
// The shading rate must stay last: dynamic_state_info leaves it out by passing a count of 22
// instead of 23. A state added to this table needs both counts raised.
constexpr VkDynamicState kDynamicStates[] = {
    VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,
    VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
    VK_DYNAMIC_STATE_CULL_MODE,
    VK_DYNAMIC_STATE_FRONT_FACE,
    VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
    VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
    VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
    VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
    VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE,
    VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
    VK_DYNAMIC_STATE_STENCIL_OP,
    VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
    VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE,
    VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE,
    VK_DYNAMIC_STATE_DEPTH_BIAS,
    VK_DYNAMIC_STATE_BLEND_CONSTANTS,
    VK_DYNAMIC_STATE_DEPTH_BOUNDS,
    VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
    VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
    VK_DYNAMIC_STATE_STENCIL_REFERENCE,
    VK_DYNAMIC_STATE_LINE_WIDTH,
    VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR,
};

// Only the uniform buffer behaviour varies; storage buffers, vertex inputs and images keep the
// device default.
VkPipelineRobustnessCreateInfoEXT robust_record(VkPipelineRobustnessBufferBehaviorEXT ubo) {
    auto r = gfx::vk_struct<VkPipelineRobustnessCreateInfoEXT>(
        VK_STRUCTURE_TYPE_PIPELINE_ROBUSTNESS_CREATE_INFO_EXT);
    r.storageBuffers = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_DEVICE_DEFAULT_EXT;
    r.uniformBuffers = ubo;
    r.vertexInputs = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_DEVICE_DEFAULT_EXT;
    r.images = VK_PIPELINE_ROBUSTNESS_IMAGE_BEHAVIOR_DEVICE_DEFAULT_EXT;
    return r;
}
} // namespace

// Built on the first call and then shared by all callers, so the device must exist by then and
// later changes to the settings have no effect. The pointer stays valid for the whole process.
const VkPipelineDynamicStateCreateInfo* dynamic_state_info() {
    static const VkPipelineDynamicStateCreateInfo info = [] {
        const gfx::Device* d = pipe_device();
        // The shading rate state may be listed only if the device supports it, and it is listed
        // only if one of the two settings asks for it. A pipeline that declares it needs the rate
        // set before each draw.
        const bool rates = d && d->fragment_shading_rate &&
                           (!get_string("nvn", "shading_rate", "").empty() ||
                            !get_string("nvn", "shading_rate_file", "").empty());
        auto i = gfx::vk_struct<VkPipelineDynamicStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
        i.dynamicStateCount = rates ? 23 : 22;
        i.pDynamicStates = kDynamicStates;
        return i;
    }();
    return &info;
}

// Level 1 selects robust buffer access and level 2 the stricter robust access 2; any other level,
// or enabled being false, gives null. The records are static, so the result can be linked into a
// pNext chain without lifetime concerns.
const void* robust_ubo_record(uint32_t level, bool enabled) {
    static const VkPipelineRobustnessCreateInfoEXT one =
        robust_record(VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS_EXT);
    static const VkPipelineRobustnessCreateInfoEXT two =
        robust_record(VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS_2_EXT);
    if (!enabled) return nullptr;
    return level == 2 ? &two : level == 1 ? &one : nullptr;
}

// The setting is read once, but the device's level is looked up on each call. With no device the
// level is 0 and the result is null.
const void* robust_ubo_info() {
    static const bool enabled = get_bool("nvn", "robust_ubo", true);
    const gfx::Device* d = pipe_device();
    return robust_ubo_record(d ? d->ubo_robustness : 0, enabled);
}

// The info structure ends up pointing at arrays inside `out`, so `out` must not be copied or moved
// after this and must outlive the pipeline creation.
void fill_vertex_input(const GraphicsKey& key, VertexInputState& out) {
    // Capped at 16 attributes; those beyond are dropped.
    const uint32_t attr_count = std::min<uint32_t>(key.attr_count, 16);
    uint32_t binding_count = 0;
    for (uint32_t i = 0; i < attr_count; ++i) {
        const VertexAttribute& a = key.attrs[i];
        out.attrs[i] = {a.location, a.binding, VkFormat(a.format), a.offset};
        bool seen = false;
        // Several attributes can read from one binding, but Vulkan wants each binding described
        // once. Attributes on bindings 0, 0 and 2 give two descriptions, for 0 and for 2.
        for (uint32_t b = 0; b < binding_count; ++b)
            seen = seen || out.bindings[b].binding == a.binding;
        if (!seen)
            out.bindings[binding_count++] = {a.binding, 0,
                                             key.binding_instanced[a.binding & 15]
                                                 ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                 : VK_VERTEX_INPUT_RATE_VERTEX};
    }
    out.info = gfx::vk_struct<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    out.info.vertexBindingDescriptionCount = binding_count;
    out.info.pVertexBindingDescriptions = out.bindings;
    out.info.vertexAttributeDescriptionCount = attr_count;
    out.info.pVertexAttributeDescriptions = out.attrs;
    out.assembly = gfx::vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    // The topology is dynamic as well, but the value still matters: unless the device lifts the
    // restriction, Vulkan requires the topology set at draw time to be of the same class (points,
    // lines, triangles or patches).
    out.assembly.topology = VkPrimitiveTopology(key.topology);
}

// As with the vertex input, the filled structures point into `out`, which has to stay where it is
// until the pipeline is created.
void fill_color_output(const GraphicsKey& key, ColorOutputState& out) {
    // The same capped count goes to the blend state and the rendering info, because Vulkan
    // requires their attachment counts to be equal.
    const uint32_t n = std::min<uint32_t>(key.color_count, 8);
    for (uint32_t i = 0; i < n; ++i) {
        out.blends[i] = {key.blend_enable[i] != 0,        VkBlendFactor(key.src_color[i]),
                         VkBlendFactor(key.dst_color[i]), VkBlendOp(key.color_op[i]),
                         VkBlendFactor(key.src_alpha[i]), VkBlendFactor(key.dst_alpha[i]),
                         VkBlendOp(key.alpha_op[i]),      key.write_mask[i]};
        out.formats[i] = VkFormat(key.color_formats[i]);
    }
    out.blend = gfx::vk_struct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    out.blend.logicOpEnable = key.logic_op_enable != 0;
    out.blend.logicOp = VkLogicOp(key.logic_op);
    out.blend.attachmentCount = n;
    out.blend.pAttachments = out.blends;
    out.multisample = gfx::vk_struct<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    // Vulkan's sample count bits equal the counts themselves, so 4 can be cast directly. 0 is not
    // a valid bit and is taken as 1.
    out.multisample.rasterizationSamples = VkSampleCountFlagBits(key.samples ? key.samples : 1);
    out.multisample.alphaToCoverageEnable = key.alpha_to_coverage != 0;
    out.rendering =
        gfx::vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    out.rendering.colorAttachmentCount = n;
    out.rendering.pColorAttachmentFormats = out.formats;
    out.rendering.depthAttachmentFormat = VkFormat(key.depth_format);
    out.rendering.stencilAttachmentFormat = VkFormat(key.stencil_format);
}

// The dash stands for an absent stage in log lines. Otherwise the text belongs to the shader
// record and lives no longer than its key.
const char* stage_name(const ShaderInfo* shader) {
    return shader ? shader->key.c_str() : "-";
}

// Returns null on failure, with the reason in last_pipeline_result(). On success the caller gets
// the only copy of the handle kept by this code and has to see to its destruction.
VkPipeline build_whole_pipeline(const GraphicsKey& key, const ProgLayout& layout) {
    // Comes before the clock is read, so the time logged below covers this pipeline's modules and
    // creation but not the loading of the cache.
    load_pipeline_cache();
    const uint64_t start = now_ns();
    // Set before the early return below, so that a missing device or module is not mistaken for
    // the result of an earlier pipeline.
    last_pipeline_result() = VK_ERROR_UNKNOWN;
    gfx::Device* d = pipe_device();
    VkShaderModule modules[5];
    if (!d || !stage_modules(key, modules)) return VK_NULL_HANDLE;

    static constexpr VkShaderStageFlagBits kStages[5] = {
        VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
        VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT};
    VkPipelineShaderStageCreateInfo stages[5];
    uint32_t stage_count = 0;
    // The module index selects the stage bit, while present stages are packed together. With
    // vertex, fragment and geometry at indices 0 to 2 and no tessellation, stage_count ends at 3.
    for (int i = 0; i < 5; ++i) {
        if (!modules[i]) continue;
        VkPipelineShaderStageCreateInfo& s = stages[stage_count++];
        // Each stage carries the robustness record itself. The cast is needed because the helper
        // takes a non-const pointer; a null record simply ends the chain.
        s = gfx::vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, const_cast<void*>(robust_ubo_info()));
        s.stage = kStages[i];
        s.module = modules[i];
        s.pName = "main";
    }

    VertexInputState input;
    fill_vertex_input(key, input);
    auto tess = gfx::vk_struct<VkPipelineTessellationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO);
    tess.patchControlPoints = key.patch_points;

    auto clip = gfx::vk_struct<VkPipelineViewportDepthClipControlCreateInfoEXT>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT);
    clip.negativeOneToOne = key.depth_minus_one;
    auto viewport = gfx::vk_struct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // The clip control structure may be chained only where the device supports it. Viewport and
    // scissor counts are not filled in, as both are dynamic.
    if (d->depth_clip_control) viewport.pNext = &clip;

    auto raster = gfx::vk_struct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.depthClampEnable = key.depth_clamp;
    raster.polygonMode = VkPolygonMode(key.polygon_mode);
    // Line width is dynamic, so this value does not reach a draw.
    raster.lineWidth = 1.0f;

    // Depth and stencil tests, writes, compare operations and bounds are all dynamic, which is why
    // nothing from the key is used here.
    auto depth = gfx::vk_struct<VkPipelineDepthStencilStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    depth.maxDepthBounds = 1.0f;

    ColorOutputState output;
    fill_color_output(key, output);
    // The rendering info in the chain supplies the attachment formats in place of a render pass.
    auto info = gfx::vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                                                             &output.rendering);
    info.stageCount = stage_count;
    info.pStages = stages;
    info.pVertexInputState = &input.info;
    info.pInputAssemblyState = &input.assembly;
    // Passed only for keys with patch points, since a patch size of 0 is not valid in Vulkan.
    info.pTessellationState = key.patch_points ? &tess : nullptr;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &output.multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &output.blend;
    info.pDynamicState = dynamic_state_info();
    info.layout = layout.pipeline_layout;

    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = create_graphics_pipeline(d->device, pipeline_cache_handle(), info, &pipeline);
    // Stored for success and failure alike, before the failure branch returns.
    last_pipeline_result() = r;
    const double ms = double(now_ns() - start) / 1e6;
    if (r != VK_SUCCESS) {
        log_message(LOG_ERROR, "nvn.pipe", "graphics pipeline failed (%d): vs %s fs %s, %u colour targets",
                    int(r), stage_name(key.vs), stage_name(key.fs), key.color_count);
        return VK_NULL_HANDLE;
    }
    // Reached only with a valid pipeline, so failed attempts do not count as created and do not
    // mark the cache as changed.
    count_pipeline(PipelineCount::created);
    mark_cache_changed(true);
    pipelines_created_gauge().add(1);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "nvn.pipe", "graphics pipeline created in %.1f ms (vs %s fs %s)", ms,
                    stage_name(key.vs), stage_name(key.fs));
    return pipeline;
}

} // namespace zelk::nvn
