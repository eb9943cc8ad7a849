/*
 * Draws partial clears into a rendering pass that is already open, with pipelines built on first
 * use and kept until release. mask_clear_init creates the shader modules and the layout; the two
 * draw functions then check their arguments, clip the rectangle, look up a pipeline by a text key
 * and call build on a miss. A draw function returns false when its arguments don't fit or a
 * pipeline can't be made, and true when the clear was recorded or left nothing to write. Pipeline,
 * viewport and scissor stay changed on the command buffer, so the caller must set its own again
 * before its next draw.
 */
#include "gfx/nvn/passes/mask_clear.h"

#include "core/log.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace zelk::nvn {
namespace {

#include "gfx/nvn/passes/clear_shaders.inc"

auto& vk() {
    return gfx::vk_entry_points;
}

// A non-null device marks the state as initialised. The fragment modules are indexed by value
// kind, then by colour slot, and the two maps own their pipelines until mask_clear_release
// destroys them.
struct MaskClear {
    gfx::Device* device = nullptr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragments[3][8] = {};
    std::map<std::string, VkPipeline> color, depth_stencil;
};
// Allocated once and never destroyed, so no destructor runs at process exit; mask_clear_release
// empties the contents instead.
MaskClear& mc() {
    static MaskClear* m = new MaskClear;
    return *m;
}

// Vulkan's sample count flags have the same numeric value as the count, so build can cast a count
// that passes here. 4 & 3 is 0 and passes, 6 & 5 is 4 and fails, and 0 is refused by the lower
// bound.
bool power_of_two_samples(uint32_t s) {
    return s >= 1 && s <= 64 && (s & (s - 1)) == 0;
}

// The size is in bytes, not words. The gauge rises only on success, which matches the decrease for
// each non-null module in mask_clear_release.
VkShaderModule module(gfx::Device& d, const uint32_t* words, size_t bytes) {
    auto ci = gfx::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    ci.codeSize = bytes;
    ci.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vk().vkCreateShaderModule(d.device, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    gfx::vk_shader_modules_gauge().add(1);
    return m;
}

// The attachment formats of the open pass, in the key and in the pipeline.
std::string targets_text(const ClearTargets& t) {
    // Two colour formats 37 and 44 with depth 126, stencil 0 and 4 samples give "37,44,|126/0|4".
    // The separators keep different lists from running together into the same key.
    std::string s;
    for (uint32_t i = 0; i < t.color_count && i < 8; ++i)
        s += std::to_string(t.color_formats[i]) + ",";
    s += "|" + std::to_string(t.depth_format) + "/" + std::to_string(t.stencil_format) + "|" +
         std::to_string(t.samples);
    return s;
}

// A null fragment module selects the depth/stencil variant, which has one shader stage, no colour
// writes and dynamic stencil state. The targets are borrowed and must live until build returns.
struct PipelineShape {
    const ClearTargets* targets;
    VkShaderModule fragment = VK_NULL_HANDLE;
    uint32_t slot = 0, mask = 0;
    bool depth_write = false, stencil = false;
};

// The create info points at the locals of this function, so they all have to stay in scope until
// vkCreateGraphicsPipelines returns. A null result is left to the caller, which owns the cache
// entry.
VkPipeline build(const PipelineShape& shape) {
    MaskClear& m = mc();
    const ClearTargets& t = *shape.targets;
    VkPipelineShaderStageCreateInfo stages[2];
    for (auto& s : stages)
        s = gfx::vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = m.vertex;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = shape.fragment;
    stages[1].pName = "main";
    auto vi = gfx::vk_struct<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    auto ia = gfx::vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    auto vp = gfx::vk_struct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    vp.viewportCount = vp.scissorCount = 1;
    auto rs = gfx::vk_struct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    auto ms = gfx::vk_struct<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VkSampleCountFlagBits(t.samples);
    auto ds = gfx::vk_struct<VkPipelineDepthStencilStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    // Vulkan writes no depth while the depth test is off, so the test is switched on together with
    // the write, and the ALWAYS comparison lets each fragment through.
    ds.depthTestEnable = shape.depth_write ? VK_TRUE : VK_FALSE;
    ds.depthWriteEnable = shape.depth_write ? VK_TRUE : VK_FALSE;
    ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    ds.stencilTestEnable = shape.stencil ? VK_TRUE : VK_FALSE;
    // All three outcomes replace the stored value, so the result doesn't depend on the depth test.
    // The trailing zeros for write mask and reference are ignored, because the depth/stencil
    // variant sets both dynamically.
    ds.front = {
        VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_REPLACE, VK_COMPARE_OP_ALWAYS, 255, 0, 0};
    ds.back = ds.front;
    VkPipelineColorBlendAttachmentState blend[8]{};
    // The other attachments stay declared, to match the open pass, but get write mask 0. With
    // three attachments, slot 1 and mask 0x5, the masks are 0, 0x5, 0; without a fragment module
    // all are 0.
    for (uint32_t i = 0; i < t.color_count; ++i)
        blend[i].colorWriteMask = !shape.fragment || i != shape.slot ? 0 : shape.mask;
    auto cb = gfx::vk_struct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = t.color_count;
    cb.pAttachments = blend;
    const VkDynamicState dyn[4] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                   VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    auto dy = gfx::vk_struct<VkPipelineDynamicStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    // Colour pipelines take only the first two entries, viewport and scissor, so the order of the
    // array matters.
    dy.dynamicStateCount = shape.fragment ? 2 : 4;
    dy.pDynamicStates = dyn;
    VkFormat formats[8];
    for (uint32_t i = 0; i < t.color_count; ++i)
        formats[i] = VkFormat(t.color_formats[i]);
    auto rendering =
        gfx::vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    rendering.colorAttachmentCount = t.color_count;
    rendering.pColorAttachmentFormats = formats;
    rendering.depthAttachmentFormat = VkFormat(t.depth_format);
    rendering.stencilAttachmentFormat = VkFormat(t.stencil_format);
    auto ci = gfx::vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                                                           &rendering);
    ci.stageCount = shape.fragment ? 2 : 1;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = m.layout;
    VkPipeline p = VK_NULL_HANDLE;
    if (vk().vkCreateGraphicsPipelines(m.device->device, VK_NULL_HANDLE, 1, &ci, nullptr, &p) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    gfx::vk_pipelines_counter().add(1);
    return p;
}

// Cuts the rectangle at zero only; the right and bottom edges stay as given. With x = -10 and
// width = 30 the result starts at 0 and is 20 wide. The sums are made in 64 bits so that a large x
// plus width can't overflow, and an empty or negative size returns false with out untouched.
bool clip(const ClearRect& r, VkRect2D& out) {
    const int64_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int64_t x1 = int64_t(r.x) + r.width, y1 = int64_t(r.y) + r.height;
    if (x0 >= x1 || y0 >= y1) return false;
    out = {{int32_t(x0), int32_t(y0)}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
    return true;
}

// Equal minimum and maximum depth give each fragment exactly this depth, whatever z the vertex
// shader outputs. The scissor confines the writes to the area.
void set_area(VkCommandBuffer cmd, const VkRect2D& a, float depth) {
    const VkViewport v{
        float(a.offset.x), float(a.offset.y), float(a.extent.width), float(a.extent.height), depth, depth};
    vk().vkCmdSetViewport(cmd, 0, 1, &v);
    vk().vkCmdSetScissor(cmd, 0, 1, &a);
}

} // namespace

// A repeated call returns true at once and keeps the first device. A failure logs the step and
// releases what was made so far, so a later call can start again.
bool mask_clear_init(gfx::Device* device) {
    MaskClear& m = mc();
    if (m.device) return true;
    if (!device) return false;
    // Set before anything is created, because mask_clear_release returns early without a device
    // and would then leave a partial set behind.
    m.device = device;
    const char* failed = nullptr;
    m.vertex = module(*device, kClearVertex, sizeof kClearVertex);
    if (!m.vertex) failed = "vertex shader module";
    for (uint32_t k = 0; k < 3 && !failed; ++k)
        for (uint32_t s = 0; s < 8 && !failed; ++s)
            if (!(m.fragments[k][s] =
                      module(*device, kClearFragments[k][s].words, kClearFragments[k][s].bytes)))
                failed = "fragment shader module";
    if (!failed) {
        // These 32 bytes and the fragment stage must match the vkCmdPushConstants call in
        // draw_mask_clear.
        const VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
        auto ci = gfx::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        ci.pushConstantRangeCount = 1;
        ci.pPushConstantRanges = &range;
        if (vk().vkCreatePipelineLayout(device->device, &ci, nullptr, &m.layout) != VK_SUCCESS)
            failed = "pipeline layout";
        else
            gfx::vk_pipeline_layouts_counter().add(1);
    }
    if (failed) {
        log_message(LOG_ERROR, "mask_clear", "%s failed", failed);
        mask_clear_release();
        return false;
    }
    return true;
}

// Only the low four bits of mask count, and none of them set means success with nothing recorded.
// value16 must point to 16 readable bytes.
bool draw_mask_clear(VkCommandBuffer cmd, const ClearTargets& t, uint32_t slot, uint32_t mask, uint32_t kind,
                     const void* value16, const ClearRect& rect) {
    MaskClear& m = mc();
    if (t.color_count < 1 || t.color_count > 8 || !m.device || kind > 2 || slot >= t.color_count ||
        !power_of_two_samples(t.samples))
        return false;
    if (!(mask & 0xF)) return true;
    VkRect2D area;
    if (!clip(rect, area)) return true;
    // Kind and slot choose the shader, mask and targets shape the pipeline. The mask is cut to
    // four bits first, so 0x1F and 0x0F share one entry.
    const std::string key = std::to_string(kind) + ":" + std::to_string(slot) + ":" +
                            std::to_string(mask & 0xF) + ":" + targets_text(t);
    // The lookup inserts a null entry on a miss. It is erased again when the build fails, so
    // mask_clear_pipelines doesn't count it and the next call tries anew; p dangles after that
    // erase.
    VkPipeline& p = m.color[key];
    if (!p) {
        PipelineShape shape{&t, m.fragments[kind][slot], slot, mask & 0xF, false, false};
        p = build(shape);
        if (!p) {
            m.color.erase(key);
            log_message(LOG_ERROR, "mask_clear",
                        "graphics pipeline failed (format %d, %u/%u attachments, mask 0x%x, kind %u)",
                        int(t.color_formats[slot]), slot, t.color_count, mask, kind);
            return false;
        }
    }
    vk().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    set_area(cmd, area, 0.0f);
    // The value is copied bit for bit, so floats and integers take the same path; the other 16
    // bytes are zero.
    uint8_t push[32] = {};
    std::memcpy(push, value16, 16);
    vk().vkCmdPushConstants(cmd, m.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, push);
    vk().vkCmdDraw(cmd, 3, 1, 0, 0);
    return true;
}

bool draw_depth_stencil_clear(VkCommandBuffer cmd, const ClearTargets& t, bool clear_stencil,
                              bool clear_depth, float depth, uint32_t stencil_mask, uint32_t stencil_ref,
                              const ClearRect& rect) {
    MaskClear& m = mc();
    if (!t.samples || !t.depth_format || t.color_count > 8 || !m.device || !power_of_two_samples(t.samples))
        return false;
    // A mask of 0x1F0 becomes 0xF0. If no bit is left, the stencil part counts as not requested.
    // The mask is dynamic state, so the key records only whether there is one, and different masks
    // share a pipeline.
    const uint32_t write_mask = clear_stencil ? stencil_mask & 0xFF : 0;
    if (!write_mask && !clear_depth) return true;
    VkRect2D area;
    if (!clip(rect, area)) return true;
    const std::string key = std::string(write_mask ? "s" : "-") + (clear_depth ? "d" : "-") + targets_text(t);
    VkPipeline& p = m.depth_stencil[key];
    if (!p) {
        PipelineShape shape{&t, VK_NULL_HANDLE, 0, 0, clear_depth, write_mask != 0};
        p = build(shape);
        if (!p) {
            m.depth_stencil.erase(key);
            log_message(
                LOG_ERROR, "mask_clear",
                "depth/stencil clear pipeline failed (depth format %d, stencil %d, %u colour attachments)",
                int(t.depth_format), write_mask ? 1 : 0, t.color_count);
            return false;
        }
    }
    // The negated comparisons also catch NaN, which becomes 0; 1.5 becomes 1.
    const float d = !(depth > 0.0f) ? 0.0f : !(depth < 1.0f) ? 1.0f : depth;
    vk().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    set_area(cmd, area, d);
    // Recorded even for a depth-only clear, since pipelines without a fragment stage declare both
    // stencil values dynamic.
    vk().vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, write_mask);
    vk().vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, stencil_ref & 0xFF);
    vk().vkCmdDraw(cmd, 3, 1, 0, 0);
    return true;
}

size_t mask_clear_pipelines() {
    return mc().color.size() + mc().depth_stencil.size();
}

// Also cleans up after a failed mask_clear_init, hence the null checks on the handles. The final
// reset clears device, which allows a new init.
void mask_clear_release() {
    MaskClear& m = mc();
    if (!m.device) return;
    VkDevice d = m.device->device;
    {
        // vkDeviceWaitIdle needs all queues of the device externally synchronised, so the queue
        // lock is held. The wait comes before the destroys because submitted work may still use
        // the pipelines.
        std::lock_guard<std::mutex> lock(m.device->queue_mutex);
        vk().vkDeviceWaitIdle(d);
    }
    for (auto* table : {&m.color, &m.depth_stencil})
        for (auto& [k, p] : *table) {
            vk().vkDestroyPipeline(d, p, nullptr);
            gfx::vk_pipelines_counter().sub(1);
        }
    if (m.layout) {
        vk().vkDestroyPipelineLayout(d, m.layout, nullptr);
        gfx::vk_pipeline_layouts_counter().sub(1);
    }
    auto drop = [&](VkShaderModule s) {
        if (!s) return;
        vk().vkDestroyShaderModule(d, s, nullptr);
        gfx::vk_shader_modules_gauge().sub(1);
    };
    drop(m.vertex);
    for (auto& row : m.fragments)
        for (VkShaderModule s : row)
            drop(s);
    m = MaskClear{};
}

} // namespace zelk::nvn
