/*
 * Blends a separately drawn UI image over a frame that is already in the swapchain's HDR encoding.
 * init_compositor makes the objects that depend on neither size nor format; the target image and
 * one pipeline per format are made on demand. For a frame, the target is sized by
 * ensure_composite_target, made drawable by prepare_composite_target, filled with the UI by the
 * caller, and sampled by composite_overlay. target_sampled carries the image's layout from one
 * frame's composite to the next prepare, so the two must be recorded in that order.
 */
#include "gfx/output/overlay_compositor.h"

#include "core/log.h"
#include "gfx/output/output_tri.vert.spv.h"
#include "gfx/output/overlay_composite.frag.spv.h"
#include "gfx/output/vk_objects.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

namespace zelk::gfx {

#define VK (vk_entry_points)

namespace {

constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kSampled = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

// Runs the steps in order; the first that fails is named in the log.
template <typename Step> bool make_step(const char* name, Step&& step) {
    if (step()) return true;
    log_message(LOG_ERROR, "ovlcomp", "%s failed", name);
    return false;
}

} // namespace

// Includes the device wait, so the Device must still exist here unless release_compositor has
// already run.
OverlayCompositor::~OverlayCompositor() {
    release_compositor(*this);
}

// Kind 1 gives 2 and kind 2 gives 3, the same numbers as kEncodePq and kEncodeScrgb in the output
// pass.
float composite_encoding(uint8_t output_kind) {
    return output_kind == 0 ? 0.0f : output_kind == 1 ? 2.0f : 3.0f;
}

// Once made, a further call returns true and keeps the first device, even if another is passed.
// After a failure the record is empty again, so a later call starts from the beginning.
bool init_compositor(OverlayCompositor& c, Device& d) {
    if (c.device) return true;
    // Set before the first step because release_compositor returns early on a null device;
    // otherwise a failed init would leak what the earlier steps had made.
    c.device = &d;
    using namespace output;
    // The && chain stops at the first failing step, so the later lambdas do not run. The order
    // follows need: the pipeline layout takes the set layout, and the sets take both the pool and
    // the set layout.
    const bool made =
        make_step("overlay sampler",
                  [&] { return (c.sampler = make_sampler(d, VK_FILTER_LINEAR)) != VK_NULL_HANDLE; }) &&
        make_step("overlay set layout",
                  [&] {
                      return (c.set_layout = make_set_layout(d, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
                                                             VK_SHADER_STAGE_FRAGMENT_BIT)) != VK_NULL_HANDLE;
                  }) &&
        make_step("overlay pipeline layout",
                  [&] {
                      return (c.pipeline_layout = make_pipeline_layout(d, c.set_layout, sizeof(CompositePush),
                                                                       VK_SHADER_STAGE_FRAGMENT_BIT)) !=
                             VK_NULL_HANDLE;
                  }) &&
        make_step("overlay descriptor pool",
                  [&] {
                      return (c.descriptor_pool = make_pool(d, OverlayCompositor::kSets,
                                                            {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                              OverlayCompositor::kSets}})) != VK_NULL_HANDLE;
                  }) &&
        make_step("overlay descriptor sets",
                  [&] {
                      return allocate_sets(d, c.descriptor_pool, c.set_layout, OverlayCompositor::kSets,
                                           c.sets);
                  }) &&
        make_step("overlay shader modules", [&] {
            // Both modules are attempted before the check; if just one is made, the release below
            // destroys it.
            c.vertex_shader = make_module(d, k_output_tri_vert, sizeof k_output_tri_vert);
            c.fragment_shader = make_module(d, k_overlay_composite_frag, sizeof k_overlay_composite_frag);
            return c.vertex_shader && c.fragment_shader;
        });
    if (!made) release_compositor(c);
    return made;
}

void release_compositor(OverlayCompositor& c) {
    if (!c.device) return;
    Device& d = *c.device;
    // Submitted work may still use the pipelines, sets and target, and Vulkan forbids destroying
    // them before it ends.
    wait_idle(d);
    if (c.target.image) free_image(d, c.target);
    c.target = Image{};
    c.target_width = c.target_height = 0;
    for (auto& [format, pipeline] : c.pipelines)
        if (pipeline) output::destroy(d, pipeline);
    c.pipelines.clear();
    output::destroy(d, c.pipeline_layout);
    output::destroy(d, c.descriptor_pool, c.sets, OverlayCompositor::kSets);
    output::destroy(d, c.set_layout);
    output::destroy(d, c.vertex_shader);
    output::destroy(d, c.fragment_shader);
    output::destroy(d, c.sampler);
    // A null device marks the record as not made: a second release, such as the destructor's, does
    // nothing, and init_compositor can run again.
    c.device = nullptr;
    c.next_set = 0;
    c.target_sampled = false;
}

bool ensure_composite_target(OverlayCompositor& c, uint32_t width, uint32_t height) {
    if (!c.device) return false;
    if (c.target.image && c.target_width == width && c.target_height == height) return true;
    if (c.target.image) {
        // Earlier frames may still be sampling the old image, so a resize stalls until the device
        // is idle.
        wait_idle(*c.device);
        free_image(*c.device, c.target);
        c.target = Image{};
        c.target_width = c.target_height = 0;
    }
    ImageDesc desc;
    desc.format = VK_FORMAT_R8G8B8A8_UNORM;
    desc.width = width;
    desc.height = height;
    desc.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    desc.make_view = 1;
    desc.name = "overlay composite";
    std::string error;
    // Success is 0. A failure leaves the target empty, which makes the prepare and composite calls
    // record nothing, and the next call tries the allocation again.
    if (alloc_image(*c.device, desc, c.target, &error) != 0) {
        log_message(LOG_ERROR, "ovlcomp", "overlay composite target: %s", error.c_str());
        if (c.target.image) free_image(*c.device, c.target);
        c.target = Image{};
        return false;
    }
    c.target_width = width;
    c.target_height = height;
    // A new image starts in the undefined layout; a stale true would make the next barrier name a
    // layout it does not have.
    c.target_sampled = false;
    return true;
}

VkPipeline pipeline_for_format(OverlayCompositor& c, int32_t format) {
    if (!c.device) return VK_NULL_HANDLE;
    if (auto it = c.pipelines.find(format); it != c.pipelines.end()) return it->second;
    const VkPipelineColorBlendAttachmentState blend = output::straight_alpha_blend();
    output::GraphicsPipelineDesc desc;
    desc.layout = c.pipeline_layout;
    desc.vertex = c.vertex_shader;
    desc.fragment = c.fragment_shader;
    desc.format = VkFormat(format);
    desc.blend = &blend;
    VkPipeline pipeline = output::make_graphics_pipeline(*c.device, desc);
    if (!pipeline)
        log_message(LOG_ERROR, "ovlcomp", "overlay composite pipeline for format %d failed", format);
    // Null is stored too, so a failing format is logged once and not rebuilt for every frame. Only
    // release_compositor clears the entry.
    c.pipelines[format] = pipeline;
    return pipeline;
}

void prepare_composite_target(OverlayCompositor& c, VkCommandBuffer cmd) {
    if (!c.target.image) return;
    // After a composite the barrier waits for the fragment shader's reads before the UI overwrites
    // the image. Otherwise it starts from UNDEFINED, which lets the old pixels be discarded, so
    // the UI pass must not rely on them.
    const BarrierPoint from = c.target_sampled
                                  ? BarrierPoint{kSampled, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT}
                                  : BarrierPoint{VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0};
    image_barrier(cmd, c.target.image, from,
                  {kAttachment, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT});
    c.target_sampled = false;
}

void composite_overlay(OverlayCompositor& c, VkCommandBuffer cmd, VkImageView view, int32_t format,
                       uint32_t width, uint32_t height, uint8_t output_kind, float paper_white_nits,
                       float peak_nits) {
    if (!c.device || output_kind == 0 || !c.target.image || !width || !height) return;
    // Looked up before the barrier, so that a missing pipeline leaves the target's layout and
    // target_sampled unchanged.
    VkPipeline pipeline = pipeline_for_format(c, format);
    if (!pipeline) return;
    // Makes the UI's colour writes visible to the fragment shader that samples them.
    image_barrier(cmd, c.target.image,
                  {kAttachment, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
                  {kSampled, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT});
    c.target_sampled = true;
    // A set must not be updated while pending commands use it, so draws take the sets in turn:
    // with kSets at 8, index 7 is followed by 0. This holds while no more than eight composites
    // are in flight.
    VkDescriptorSet set = c.sets[c.next_set];
    c.next_set = (c.next_set + 1) % OverlayCompositor::kSets;
    VkDescriptorImageInfo image{c.sampler, c.target.view, kSampled};
    auto write = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    VK.vkUpdateDescriptorSets(c.device->device, 1, &write, 0, nullptr);
    auto attachment = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    attachment.imageView = view;
    attachment.imageLayout = kAttachment;
    // LOAD keeps the game's picture beneath the blend; CLEAR or DONT_CARE would lose it.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    auto rendering = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = {{0, 0}, {width, height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    VK.vkCmdBeginRendering(cmd, &rendering);
    VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c.pipeline_layout, 0, 1, &set, 0,
                               nullptr);
    const VkViewport viewport{0, 0, float(width), float(height), 0, 1};
    const VkRect2D scissor{{0, 0}, {width, height}};
    VK.vkCmdSetViewport(cmd, 0, 1, &viewport);
    VK.vkCmdSetScissor(cmd, 0, 1, &scissor);
    const CompositePush push{composite_encoding(output_kind), paper_white_nits, peak_nits, 0};
    VK.vkCmdPushConstants(cmd, c.pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    // Three vertices with no vertex buffer bound: the vertex shader has to produce the full-screen
    // triangle itself.
    VK.vkCmdDraw(cmd, 3, 1, 0, 0);
    VK.vkCmdEndRendering(cmd);
}

} // namespace zelk::gfx
