/*
 * Builds the two compute pipelines, manages the images they work on and records their dispatches
 * into a command buffer the caller supplies; nothing is submitted here. An image is first ensured,
 * then moved to GENERAL once, and leaves that layout just for the length of a copy, since the
 * descriptors name GENERAL for history and storage images. The pass object is shared behind a
 * mutex and belongs to one device at a time, with a failed build remembered so that it is not
 * repeated on each request.
 */
#include "gfx/upscale/upscale_pass.h"

#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/output/vk_objects.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/dlss_convert.comp.spv.h"
#include "gfx/upscale/taau.comp.spv.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <mutex>

namespace zelk::gfx::upscale {

using namespace zelk::gfx;
using namespace zelk::gfx::output;

namespace {
#define VK (vk_entry_points)

constexpr VkImageUsageFlags kImgUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

// The mutex guards both pointers. failed_for is compared with a device address and not
// dereferenced, so it may outlast the device it names.
struct PassHolder {
    std::mutex mutex;
    UpscalePass* pass = nullptr;
    Device* failed_for = nullptr;
};
// The holder is allocated once and not deleted, so no destructor runs at process exit; the GPU
// objects go through release_upscale_pass.
PassHolder& holder() {
    static PassHolder* h = new PassHolder;
    return *h;
}

void write_image(VkWriteDescriptorSet& w, VkDescriptorSet set, uint32_t binding, VkDescriptorType type,
                 const VkDescriptorImageInfo* info) {
    w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    // Stores the pointer alone: the image info has to stay alive until vkUpdateDescriptorSets has
    // run.
    w.pImageInfo = info;
}

// Six image descriptors of a set: `samplers` combined image samplers, then storage images.
void update_set(Device& d, VkDescriptorSet set, const VkDescriptorImageInfo (&info)[6], uint32_t samplers) {
    // The split given by `samplers` has to match the set layout from make_upscale_pipelines: 5 for
    // the temporal pass, 3 for the conversion. Vulkan also wants the set free of pending GPU work
    // while it is written, unless its layout allows updates after binding.
    VkWriteDescriptorSet w[6];
    for (uint32_t i = 0; i < 6; ++i)
        write_image(w[i], set, i,
                    i < samplers ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                 : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                    &info[i]);
    VK.vkUpdateDescriptorSets(d.device, 6, w, 0, nullptr);
}

void dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
              const void* push, uint32_t bytes, uint32_t width, uint32_t height) {
    VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    // The byte count is the size of the push struct, the same size the pipeline layout was made
    // with.
    VK.vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, bytes, push);
    // Rounds up so that a partial group still covers the edge: 1080 rows give 135 groups, 1081
    // give 136, and the last group then reaches past the image.
    VK.vkCmdDispatch(cmd, (width + 7) / 8, (height + 7) / 8, 1);
}

} // namespace

// Compares size and format but not usage, so one Img has to be requested with the same usage each
// time.
bool ensure_kept_image(Device& device, Img& img, uint32_t width, uint32_t height, uint32_t format,
                       uint32_t usage, const char* name, bool frame_gen) {
    if (img.image.image && img.width == width && img.height == height && img.format == format) return true;
    // Must come before the allocation, which writes into the same record and would overwrite the
    // old handle. On an empty record it does nothing.
    retire(device, img);
    ImageDesc desc;
    desc.format = VkFormat(format);
    desc.width = width;
    desc.height = height;
    desc.usage = usage;
    desc.make_view = 1;
    desc.name = name;
    std::string reason;
    if (alloc_image(device, desc, img.image, &reason) != 0) {
        if (frame_gen)
            log_message(LOG_ERROR, "framegen", "%s %ux%u: not made (%s)", name, width, height,
                        reason.c_str());
        else
            log_message(LOG_ERROR, "nvn.dlss", "%s %ux%u: image not made (%s)", name, width, height,
                        reason.c_str());
        // With the handle null again, the next call does not match and tries the allocation anew.
        img = Img{};
        return false;
    }
    img.format = format;
    img.width = width;
    img.height = height;
    // A new image starts in UNDEFINED, so make_general_once has to record its barrier again.
    img.general = false;
    return true;
}

bool ensure_upscale_image(Device& device, Img& img, uint32_t width, uint32_t height, uint32_t format,
                          const char* name) {
    return ensure_kept_image(device, img, width, height, format, kImgUsage, name, false);
}

// Fills in images and sizes only. Jitter, motion scale, camera, matrices and reset keep their
// defaults until the caller sets them.
BackendInputs backend_inputs(const Img& colour, const Img& depth, const Img& motion, const Img& output) {
    auto image = [](const Img& i) {
        // The 15 is kImgUsage as a number: transfer source 1, transfer destination 2, sampled 4
        // and storage 8. Both have to change together.
        return BackendImage{i.image.image, i.image.view, i.format, i.width, i.height, 15};
    };
    BackendInputs bi;
    bi.colour = image(colour);
    bi.depth = image(depth);
    bi.motion = image(motion);
    bi.output = image(output);
    bi.input_width = colour.width;
    bi.input_height = colour.height;
    bi.output_width = output.width;
    bi.output_height = output.height;
    return bi;
}

void retire(Device& device, Img& img) {
    if (!img.image.image) return;
    Device* d = &device;
    // The deferred call gets its own copy of the handle because img is cleared before it runs. It
    // keeps the device by pointer, so the device has to outlive the queued work.
    gfx::Image old = img.image;
    nvn::defer_retire([d, old]() mutable { free_image(*d, old); });
    img = Img{};
}

// A transition from UNDEFINED lets the driver discard the contents, so repeating it could lose the
// history; the flag prevents that. The flag is set when the barrier is recorded, not when it
// executes, so this command buffer has to reach the GPU before others that rely on the layout.
void make_general_once(VkCommandBuffer cmd, Img& img) {
    if (img.general || !img.image.image) return;
    image_barrier(cmd, img.image.image,
                  {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE},
                  {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT});
    img.general = true;
}

// Waits for earlier reads and writes at all stages before the copy. The record still says general
// afterwards, so transfer_to_general has to follow before a shader uses the image.
void general_to_transfer(VkCommandBuffer cmd, const Img& img, VkImageLayout layout) {
    const VkAccessFlags2 access = layout == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL
                                      ? VK_ACCESS_2_TRANSFER_READ_BIT
                                      : VK_ACCESS_2_TRANSFER_WRITE_BIT;
    image_barrier(cmd, img.image.image,
                  {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT},
                  {layout, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, access});
}

// Takes the same layout as the call that opened the copy, because a barrier whose old layout is
// not the actual one does not preserve the contents. The access mask follows the copy's direction,
// which makes a copy's writes visible to later commands.
void transfer_to_general(VkCommandBuffer cmd, const Img& img, VkImageLayout layout) {
    const VkAccessFlags2 access = layout == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL
                                      ? VK_ACCESS_2_TRANSFER_READ_BIT
                                      : VK_ACCESS_2_TRANSFER_WRITE_BIT;
    image_barrier(cmd, img.image.image, {layout, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, access},
                  {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT});
}

// Stops at the first failure and leaves the handles made so far in the pass, so the caller has to
// hand it to destroy_pass_objects. Set layouts come before pipeline layouts, and those before
// pipelines, as each is built from the one before.
bool make_upscale_pipelines(UpscalePass& p) {
    Device& d = *p.device;
    constexpr VkShaderStageFlags cs = VK_SHADER_STAGE_COMPUTE_BIT;
    constexpr VkDescriptorType S = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                               I = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    if (!(p.nearest = make_sampler(d, VK_FILTER_NEAREST))) return false;
    if (!(p.linear = make_sampler(d, VK_FILTER_LINEAR))) return false;
    // The order of the types is the binding order: the temporal pass samples bindings 0 to 4 and
    // writes 5, the conversion samples 0 to 2 and writes 3 to 5.
    if (!(p.temporal_set_layout = make_set_layout(d, {S, S, S, S, S, I}, cs))) return false;
    if (!(p.convert_set_layout = make_set_layout(d, {S, S, S, I, I, I}, cs))) return false;
    if (!(p.temporal_layout = make_pipeline_layout(d, p.temporal_set_layout, sizeof(TemporalPush), cs)))
        return false;
    if (!(p.temporal = make_compute_pipeline(d, p.temporal_layout, k_taau_comp, sizeof k_taau_comp)))
        return false;
    if (!(p.convert_layout = make_pipeline_layout(d, p.convert_set_layout, sizeof(ConvertPush), cs)))
        return false;
    return (p.convert = make_compute_pipeline(d, p.convert_layout, k_dlss_convert_comp,
                                              sizeof k_dlss_convert_comp)) != VK_NULL_HANDLE;
}

// Also receives half-made passes, in which later handles are still null. It works through the
// device stored in the pass, not the caller's current one, so that device still has to exist.
void destroy_pass_objects(UpscalePass& p) {
    if (!p.device) return;
    Device& d = *p.device;
    destroy(d, p.temporal);
    destroy(d, p.convert);
    destroy(d, p.temporal_layout);
    destroy(d, p.convert_layout);
    destroy(d, p.temporal_set_layout);
    destroy(d, p.convert_set_layout);
    destroy(d, p.nearest);
    destroy(d, p.linear);
}

// The lock is held while the pipelines are built, so two threads asking at once share one pass.
// The returned pointer is used after the lock is gone and stays valid until the pass is released
// or another device asks.
UpscalePass* upscale_pass(Device& device) {
    PassHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.pass && h.pass->device == &device) return h.pass;
    // Without this mark a device that refuses the pipelines would go through the whole build, and
    // log the error, on each request.
    if (h.failed_for == &device) return nullptr;
    if (h.pass) {
        destroy_pass_objects(*h.pass);
        delete h.pass;
        h.pass = nullptr;
    }
    auto* p = new UpscalePass;
    p->device = &device;
    if (!make_upscale_pipelines(*p)) {
        destroy_pass_objects(*p);
        delete p;
        h.failed_for = &device;
        log_message(LOG_ERROR, "taau",
                    "the upscaler's pipelines could not be made: the DLSS pass leaves its output untouched");
        return nullptr;
    }
    // One device can be marked at a time: after a failure on A and a success on B, A would be
    // tried again.
    h.failed_for = nullptr;
    return h.pass = p;
}

void release_upscale_pass() {
    PassHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.pass) {
        destroy_pass_objects(*h.pass);
        delete h.pass;
    }
    h.pass = nullptr;
    // A later device may be allocated at the same address and would otherwise be refused without
    // an attempt.
    h.failed_for = nullptr;
}

TemporalPush temporal_push(const PassInputs& in) {
    TemporalPush p{};
    p.in_size = in.in_size;
    p.in_base = in.in_base;
    p.out_size = {float(in.out_width), float(in.out_height)};
    p.jitter = in.jitter;
    p.mv_scale = in.mv_scale;
    p.mv_offset = in.mv_offset;
    p.depth_base = in.depth_base;
    p.depth_ratio = in.depth_ratio;
    p.mv_base = in.mv_base;
    p.mv_ratio = in.mv_ratio;
    p.mask_base = in.mask_base;
    p.mask_ratio = in.mask_ratio;
    // One bit per switch: reset, inverted depth and bilinear together give 1 + 2 + 16 = 19. The
    // mask bit comes from the view itself, so it cannot disagree with the descriptor chosen in
    // run_temporal_pass.
    p.flags = (in.reset ? 1u : 0u) | (in.depth_inverted ? 2u : 0u) | (in.mv_at_output ? 4u : 0u) |
              (in.mask_view ? 8u : 0u) | (in.bilinear ? 16u : 0u);
    // Keeps the weight at 1 or more: 0.5 becomes 1, the default 12 passes unchanged.
    p.max_weight = std::max(in.max_weight, 1.0f);
    return p;
}

void run_temporal_pass(const UpscalePass& pass, VkCommandBuffer cmd, VkDescriptorSet set,
                       const PassInputs& in) {
    // Binding 3 is part of the set layout even when there is no mask, so the colour view fills it
    // as a valid descriptor; the cleared flag bit in the push block says that no mask was given.
    const bool mask = in.mask_view != VK_NULL_HANDLE;
    const VkDescriptorImageInfo info[6] = {
        {pass.nearest, in.colour_view, VkImageLayout(in.colour_layout)},
        {pass.nearest, in.depth_view, VkImageLayout(in.depth_layout)},
        {pass.nearest, in.motion_view, VkImageLayout(in.motion_layout)},
        {pass.nearest, mask ? in.mask_view : in.colour_view,
         VkImageLayout(mask ? in.mask_layout : in.colour_layout)},
        {pass.linear, in.history_read_view, VK_IMAGE_LAYOUT_GENERAL},
        {VK_NULL_HANDLE, in.history_write_view, VK_IMAGE_LAYOUT_GENERAL},
    };
    update_set(*pass.device, set, info, 5);
    const TemporalPush push = temporal_push(in);
    // Covers the output size, whereas the conversion runs at the input size.
    dispatch(cmd, pass.temporal, pass.temporal_layout, set, &push, sizeof push, in.out_width, in.out_height);
}

void run_convert_pass(const UpscalePass& pass, VkCommandBuffer cmd, VkDescriptorSet set,
                      const ConvertInputs& in) {
    const VkDescriptorImageInfo info[6] = {
        {pass.nearest, in.colour_view, VkImageLayout(in.colour_layout)},
        {pass.nearest, in.depth_view, VkImageLayout(in.depth_layout)},
        {pass.nearest, in.motion_view, VkImageLayout(in.motion_layout)},
        {VK_NULL_HANDLE, in.out_colour, VK_IMAGE_LAYOUT_GENERAL},
        {VK_NULL_HANDLE, in.out_depth, VK_IMAGE_LAYOUT_GENERAL},
        {VK_NULL_HANDLE, in.out_motion, VK_IMAGE_LAYOUT_GENERAL},
    };
    update_set(*pass.device, set, info, 3);
    // Filled by position, in the order ConvertPush declares its members. All eight are Vec2, so
    // two swapped entries would still compile.
    const ConvertPush push{in.in_size,    in.in_base,     in.mv_scale, in.mv_offset,
                           in.depth_base, in.depth_ratio, in.mv_base,  in.mv_ratio};
    // The input size is held as floats, and a fraction is cut off here before rounding up to
    // groups: 1280 by 720 gives 160 by 90.
    dispatch(cmd, pass.convert, pass.convert_layout, set, &push, sizeof push, uint32_t(in.in_size.x),
             uint32_t(in.in_size.y));
}

} // namespace zelk::gfx::upscale
