/*
 * Records compute passes that enlarge an image to the output size: FSR 1, which scales with EASU
 * and then sharpens with RCAS, and a single-pass scaler in the manner of NIS. Each upscaler is
 * initialised once on a device, then records into the caller's command buffer and returns a view
 * of its own result image, or a null handle when it can't run. Result images are remade when the
 * output size changes, and descriptor sets rotate through a ring. The scene functions at the end
 * own one shared upscaler of each kind and choose between them by mode and ratio.
 */
#include "gfx/output/spatial.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "gfx/output/fsr_easu.comp.spv.h"
#include "gfx/output/fsr_rcas.comp.spv.h"
#include "gfx/output/nis_scale.comp.spv.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/output/vk_objects.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

namespace zelk::gfx::output {

using namespace zelk::gfx;
using namespace zelk::gfx::output;

namespace {
#define VK (vk_entry_points)

constexpr VkPipelineStageFlags2 kShaders =
    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkAccessFlags2 kReadWrite = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;

// The push constants are built as arrays of 32-bit words, so floats go in by their bit pattern:
// 1.0f becomes 0x3F800000.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Makes or keeps the image at the output size; a size change waits for the device first.
bool ensure_image(Device& d, PassImage& img, Size2 size, const char* name, std::string* reason,
                  uint32_t& remakes) {
    if (img.image.image && img.width == size.width && img.height == size.height) return true;
    if (img.image.image) {
        // Commands already submitted may still use the old image, so it must not be freed before
        // the device is idle.
        wait_idle(d);
        free_image(d, img.image);
    }
    // Clears the tracked layout and size along with the handle, since the new image shares none of
    // them with the old one.
    img = PassImage{};
    ImageDesc desc;
    desc.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    desc.width = size.width;
    desc.height = size.height;
    // Transfer source too, so that dumps and tests can read the results back.
    desc.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    desc.make_view = 1;
    desc.name = name;
    if (alloc_image(d, desc, img.image, reason) != 0) {
        // Left empty, so the next call tries the allocation again instead of taking the image as
        // ready.
        img = PassImage{};
        return false;
    }
    img.width = size.width;
    img.height = size.height;
    // Counts the first creation as well as later size changes.
    remakes += 1;
    return true;
}

void free_pass_image(Device& d, PassImage& img) {
    if (img.image.image) free_image(d, img.image);
    img = PassImage{};
}

// Moves the image to the general layout for compute use and waits for the given earlier accesses.
// The layout is tracked in the image object, so a fresh image starts from its initial layout and
// later calls start from the general one.
void to_general(VkCommandBuffer cmd, PassImage& img, VkPipelineStageFlags2 src_stage,
                VkAccessFlags2 src_access, VkAccessFlags2 dst_access) {
    image_barrier(cmd, img.image.image, {img.layout, src_stage, src_access},
                  {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, dst_access});
    img.layout = VK_IMAGE_LAYOUT_GENERAL;
}

// Four floats, 16 bytes, placed at the end of both FSR push-constant blocks. The order is part of
// the shader interface: a 0 or 1 for linear input, the output size, then the tone scale.
struct Flags {
    float linear, width, height, tone;
};

} // namespace

// Turns sharpness into stops of attenuation, where fewer stops mean a sharper image: 1 gives 0
// stops, 0.8 gives 0.4 and 0 gives 2. Values outside 0 to 1 are clamped.
float rcas_stops(float sharpness) {
    return 2.0f * (1.0f - std::clamp(sharpness, 0.0f, 1.0f));
}

// Converts a float to a 16-bit half by cutting off the extra mantissa bits instead of rounding.
// The exponent moves from bias 127 to bias 15, so 1.0 becomes 0x3C00 and 0.25 becomes 0x3400.
uint16_t truncating_half(float value) {
    const uint32_t u = bits(value);
    const uint32_t sign = (u >> 16) & 0x8000u;
    const int32_t exp = static_cast<int32_t>((u >> 23) & 0xFF) - 127 + 15;
    const uint32_t mant = u & 0x7FFFFFu;
    // Infinity, NaN and values too large for a half all become the largest finite half, 65504,
    // with the sign kept.
    if (((u >> 23) & 0xFF) == 0xFF || exp >= 31) return static_cast<uint16_t>(sign | 0x7BFFu);
    // Too small for a normal half, so the implicit leading bit is written out and shifted into the
    // mantissa. For 2^-15, exp is 0 and the shift is 14, which gives 0x200. Below -10 nothing
    // would be left, and only the sign remains.
    if (exp <= 0) {
        if (exp < -10) return static_cast<uint16_t>(sign);
        return static_cast<uint16_t>(sign | ((mant | 0x800000u) >> (14 - exp)));
    }
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(exp) << 10 | mant >> 13);
}

// ---- FSR 1 ----

Fsr1Spatial::~Fsr1Spatial() {
    // Waits for the device and frees objects on it, so the device has to outlive an initialised
    // upscaler.
    release_spatial(*this);
}

bool init_fsr1(Fsr1Spatial& f, Device& d) {
    if (f.device) return true;
    // Set before anything is created, because release_spatial does nothing without a device and is
    // also used below to undo a partial set-up.
    f.device = &d;
    const char* step = nullptr;
    constexpr VkShaderStageFlags cs = VK_SHADER_STAGE_COMPUTE_BIT;
    // The chain stops at the first failure, and `step` keeps its name for the log. Layouts come
    // before the sets and pipelines built from them. The 80 and 32 bytes of push constants must
    // match what record() pushes, and the pool holds two rings of kSetRing sets, each set with one
    // storage image.
    if (!(f.sampler = make_sampler(d, VK_FILTER_LINEAR)))
        step = "sampler";
    else if (!(f.easu_set_layout = make_set_layout(
                   d, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}, cs)))
        step = "EASU set layout";
    else if (!(f.rcas_set_layout = make_set_layout(
                   d, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}, cs)))
        step = "RCAS set layout";
    else if (!(f.easu_layout = make_pipeline_layout(d, f.easu_set_layout, 80, cs)))
        step = "EASU pipeline layout";
    else if (!(f.rcas_layout = make_pipeline_layout(d, f.rcas_set_layout, 32, cs)))
        step = "RCAS pipeline layout";
    else if (!(f.pool = make_pool(d, 2 * kSetRing,
                                  {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSetRing},
                                   {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kSetRing},
                                   {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2 * kSetRing}})))
        step = "descriptor pool";
    else if (!allocate_sets(d, f.pool, f.easu_set_layout, kSetRing, f.easu_sets) ||
             !allocate_sets(d, f.pool, f.rcas_set_layout, kSetRing, f.rcas_sets))
        step = "descriptor sets";
    else if (!(f.easu = make_compute_pipeline(d, f.easu_layout, k_fsr_easu_comp, sizeof k_fsr_easu_comp)))
        step = "EASU pipeline";
    else if (!(f.rcas = make_compute_pipeline(d, f.rcas_layout, k_fsr_rcas_comp, sizeof k_fsr_rcas_comp)))
        step = "RCAS pipeline";
    if (!step) return true;
    log_message(LOG_ERROR, "fsr1", "%s failed", step);
    release_spatial(f);
    return false;
}

void release_spatial(Fsr1Spatial& f) {
    // Makes a second release, or one without an earlier set-up, do nothing.
    if (!f.device) return;
    Device& d = *f.device;
    // Recorded work may still refer to these images, sets and pipelines.
    wait_idle(d);
    free_pass_image(d, f.easu_out);
    free_pass_image(d, f.rcas_out);
    destroy(d, f.easu);
    destroy(d, f.rcas);
    // Both rings come from the one pool: the second call finds it gone and only counts its sets.
    destroy(d, f.pool, f.easu_sets, kSetRing);
    destroy(d, f.pool, f.rcas_sets, kSetRing);
    destroy(d, f.easu_layout);
    destroy(d, f.rcas_layout);
    destroy(d, f.easu_set_layout);
    destroy(d, f.rcas_set_layout);
    destroy(d, f.sampler);
    f.next_set = 0;
    // With the device cleared, init_fsr1 can set the object up again.
    f.device = nullptr;
}

VkImageView Fsr1Spatial::record(VkCommandBuffer cmd, VkImageView source, Size2 input, Size2 extent,
                                Size2 output, bool linear, float tone_scale, float sharpness) {
    // `input` is the used region at the top left of the source, and `extent` is the size of the
    // whole source texture. The source must be in the shader read-only layout, and the command
    // buffer must be outside a render pass, as dispatches are not allowed inside one.
    if (!source || !device || !output.width || !output.height || !input.width || !input.height)
        return VK_NULL_HANDLE;
    std::string reason;
    // Both images have the output size, since RCAS sharpens without scaling. They are ensured
    // before any command is recorded, so a failure here leaves the command buffer unchanged.
    for (auto [img, name] : {std::pair{&easu_out, "fsr easu"}, {&rcas_out, "fsr rcas"}})
        if (!ensure_image(*device, *img, output, name, &reason, image_remakes)) {
            log_message(LOG_ERROR, "fsr1", "%s: %s", name, reason.c_str());
            return VK_NULL_HANDLE;
        }
    // The previous use of these images may have been a read by a later pass, so the barrier waits
    // for fragment and compute work before they are overwritten.
    to_general(cmd, easu_out, kShaders, kReadWrite, kReadWrite);
    to_general(cmd, rcas_out, kShaders, kReadWrite, kReadWrite);
    const Flags flags{linear ? 1.0f : 0.0f, float(output.width), float(output.height), tone_scale};
    // Set-up: scale and offset into source texel space, then the last texel of the input region.
    const float sx = float(input.width) / float(output.width),
                sy = float(input.height) / float(output.height);
    // For 1280x720 to 1920x1080 both scales are 0.667 and the last texel is (1279, 719), which
    // keeps samples from reaching unused texels beyond the region. Words 8 to 15 stay 0.
    uint32_t easu_push[20] = {bits(sx),
                              bits(sy),
                              bits(0.0f),
                              bits(0.0f),
                              bits(float(input.width - 1)),
                              bits(float(input.height - 1)),
                              bits(1.0f / float(extent.width)),
                              bits(1.0f / float(extent.height))};
    // The flags fill words 16 to 19, bytes 64 to 79 of the 80 pushed.
    std::memcpy(easu_push + 16, &flags, sizeof flags);
    // A set must not be updated while submitted commands still use it, so each call takes the next
    // one. The ring has to be longer than the number of calls that can be in flight together.
    const uint32_t i = next_set;
    next_set = (next_set + 1) % kSetRing;
    VkDescriptorImageInfo src_info{sampler, source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorImageInfo easu_info{VK_NULL_HANDLE, easu_out.image.view, VK_IMAGE_LAYOUT_GENERAL};
    VkDescriptorImageInfo rcas_info{VK_NULL_HANDLE, rcas_out.image.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w[4];
    auto fill = [](VkWriteDescriptorSet& x, VkDescriptorSet set, uint32_t binding, VkDescriptorType type,
                   const VkDescriptorImageInfo* info) {
        x = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        x.dstSet = set;
        x.dstBinding = binding;
        x.descriptorCount = 1;
        x.descriptorType = type;
        x.pImageInfo = info;
    };
    // The EASU result is bound twice, as the storage image EASU writes and as the sampled image
    // RCAS reads. The general layout allows both, so no layout change is needed between the
    // passes.
    fill(w[0], easu_sets[i], 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &src_info);
    fill(w[1], easu_sets[i], 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &easu_info);
    fill(w[2], rcas_sets[i], 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &easu_info);
    fill(w[3], rcas_sets[i], 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &rcas_info);
    VK.vkUpdateDescriptorSets(device->device, 4, w, 0, nullptr);
    // One group covers 16x16 pixels, and rounding up includes the partial groups at the edges:
    // 1920x1080 needs 120x68 groups.
    const uint32_t gx = (output.width + 15) / 16, gy = (output.height + 15) / 16;
    VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, easu);
    VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, easu_layout, 0, 1, &easu_sets[i], 0,
                               nullptr);
    VK.vkCmdPushConstants(cmd, easu_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 80, easu_push);
    VK.vkCmdDispatch(cmd, gx, gy, 1);
    // RCAS reads neighbouring pixels that other EASU groups wrote, so all of those writes must be
    // finished and visible first.
    image_barrier(
        cmd, easu_out.image.image,
        {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT},
        {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT});
    // Turns the stops into a linear factor: sharpness 1 gives 1.0, 0.8 gives about 0.76 and 0
    // gives 0.25.
    const float s = std::exp2(-rcas_stops(sharpness));
    const uint32_t half = truncating_half(s);
    // The factor is passed as a float and also as two equal halves in one word, 0x3C003C00 for
    // 1.0. The flags follow in words 4 to 7.
    uint32_t rcas_push[8] = {bits(s), half | half << 16, 0, 0};
    std::memcpy(rcas_push + 4, &flags, sizeof flags);
    VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rcas);
    VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rcas_layout, 0, 1, &rcas_sets[i], 0,
                               nullptr);
    VK.vkCmdPushConstants(cmd, rcas_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 32, rcas_push);
    VK.vkCmdDispatch(cmd, gx, gy, 1);
    // The result stays in the general layout, so whoever samples the returned view must name that
    // layout in its descriptor. Fragment and compute shaders may read it from here on.
    image_barrier(
        cmd, rcas_out.image.image,
        {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT},
        {VK_IMAGE_LAYOUT_GENERAL, kShaders, VK_ACCESS_2_SHADER_READ_BIT});
    runs += 1;
    return rcas_out.image.view;
}

// ---- NIS-like ----

NisSpatial::~NisSpatial() {
    release_spatial(*this);
}

bool NisSpatial::can_scale(Size2 in, Size2 out) const {
    if (!in.width || !in.height || !out.width || !out.height) return false;
    // Input divided by output has to be between 0.5 and 1 on each axis, which means at most 2x
    // enlargement and no shrinking. 960 to 1920 is just allowed, 959 to 1920 is not.
    const double rx = double(in.width) / out.width, ry = double(in.height) / out.height;
    return rx >= 0.5 && rx <= 1.0 && ry >= 0.5 && ry <= 1.0;
}

// Fills the 28 push-constant words of the NIS shader: 18 floats, two rectangles of 4 words each,
// then 2 words set to 0. On false, `v` is left untouched.
bool nis_config(uint32_t v[28], float sharpness, Size2 in, Size2 extent, Size2 out) {
    // Only lends its range check and is never initialised on a device.
    NisSpatial probe;
    if (!probe.can_scale(in, out) || !extent.width || !extent.height) return false;
    const float s = std::clamp(sharpness, 0.0f, 1.0f);
    // Detection thresholds, then the sharpening curve: stronger and wider in the darks and mids.
    const float values[18] = {2.0f,
                              64.0f / 1024.0f,
                              0.02f,
                              1.0f / (1.0f - 0.02f),
                              1.0f,
                              1.0f / 255.0f,
                              0.45f,
                              2.0f,
                              s * 0.25f,
                              s * 0.75f,
                              0.1f * s,
                              0.4f * s,
                              float(in.width) / out.width,
                              float(in.height) / out.height,
                              1.0f / out.width,
                              1.0f / out.height,
                              1.0f / extent.width,
                              1.0f / extent.height};
    // Sharpness affects just words 8 to 11: at 0.8 they are 0.2, 0.6, 0.08 and 0.32, and at 0 they
    // all vanish. Words 12 and 13 are the scale from output to input, and the last four are texel
    // sizes.
    for (int i = 0; i < 18; ++i)
        v[i] = bits(values[i]);
    // Each rectangle is an origin at 0, 0 followed by a size, first for the input and then for the
    // output.
    const uint32_t viewports[8] = {0, 0, in.width, in.height, 0, 0, out.width, out.height};
    std::memcpy(v + 18, viewports, sizeof viewports);
    v[26] = v[27] = 0;
    return true;
}

bool init_nis(NisSpatial& n, Device& d) {
    if (n.device) return true;
    // Stored first so that release_spatial can undo a set-up that stops halfway.
    n.device = &d;
    const char* step = nullptr;
    constexpr VkShaderStageFlags cs = VK_SHADER_STAGE_COMPUTE_BIT;
    VkShaderModule module = VK_NULL_HANDLE;
    // Works like the FSR 1 chain, with one set per ring entry. The 112 bytes of push constants are
    // the 28 words from nis_config, and the order of the descriptor types fixes the binding
    // numbers used in record().
    if (!(n.sampler = make_sampler(d, VK_FILTER_LINEAR)))
        step = "sampler";
    else if (!(n.set_layout = make_set_layout(d,
                                              {VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                               VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
                                              cs)))
        step = "set layout";
    else if (!(n.layout = make_pipeline_layout(d, n.set_layout, 112, cs)))
        step = "pipeline layout";
    else if (!(n.pool = make_pool(d, kSetRing,
                                  {{VK_DESCRIPTOR_TYPE_SAMPLER, kSetRing},
                                   {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kSetRing},
                                   {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kSetRing}})))
        step = "descriptor pool";
    else if (!allocate_sets(d, n.pool, n.set_layout, kSetRing, n.sets))
        step = "descriptor sets";
    else if (!(module = make_module(d, k_nis_scale_comp, sizeof k_nis_scale_comp)))
        step = "shader module";
    else {
        // The module was made only to tell a bad shader from a failed pipeline in the log. The
        // pipeline is built from the shader code itself, so the module can go at once.
        destroy(d, module);
        if (!(n.pipeline = make_compute_pipeline(d, n.layout, k_nis_scale_comp, sizeof k_nis_scale_comp)))
            step = "pipeline";
    }
    if (!step) {
        log_message(LOG_INFO, "nis", "image scaling (NIS-like, ours) ready");
        return true;
    }
    log_message(LOG_ERROR, "nis", "%s failed", step);
    release_spatial(n);
    return false;
}

void release_spatial(NisSpatial& n) {
    if (!n.device) return;
    Device& d = *n.device;
    // The image, sets and pipeline may still be in use by submitted frames.
    wait_idle(d);
    free_pass_image(d, n.out);
    destroy(d, n.pipeline);
    destroy(d, n.pool, n.sets, kSetRing);
    destroy(d, n.layout);
    destroy(d, n.set_layout);
    destroy(d, n.sampler);
    n.next_set = 0;
    n.device = nullptr;
}

VkImageView NisSpatial::record(VkCommandBuffer cmd, VkImageView source, Size2 input, Size2 extent,
                               Size2 output, bool linear, float tone_scale, float sharpness) {
    if (!source || !device || !can_scale(input, output)) return VK_NULL_HANDLE;
    uint32_t config[28];
    if (!nis_config(config, sharpness, input, extent, output)) return VK_NULL_HANDLE;
    // Word 26 holds both a switch and a value: 0 means that the input is not linear, otherwise it
    // is the tone scale. A scale of 0 or less is replaced by 1 so that linear input is never
    // mistaken for the other case.
    config[26] = bits(linear ? (tone_scale > 0.0f ? tone_scale : 1.0f) : 0.0f);
    std::string reason;
    if (!ensure_image(*device, out, output, "nis out", &reason, image_remakes)) {
        log_message(LOG_ERROR, "nis", "output image: %s", reason.c_str());
        return VK_NULL_HANDLE;
    }
    // The old contents are overwritten completely, so only earlier shader reads have to finish
    // before this pass writes.
    to_general(cmd, out, kShaders, VK_ACCESS_2_SHADER_READ_BIT, VK_ACCESS_2_SHADER_WRITE_BIT);
    // Takes the next set for the same reason as in the FSR 1 pass: the previous ones may still be
    // in use by the GPU.
    const uint32_t i = next_set;
    next_set = (next_set + 1) % kSetRing;
    VkDescriptorImageInfo samp{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    VkDescriptorImageInfo src{VK_NULL_HANDLE, source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorImageInfo dst{VK_NULL_HANDLE, out.image.view, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo* infos[3] = {&samp, &src, &dst};
    const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                       VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    VkWriteDescriptorSet w[3];
    // The loop index is the binding number, so both arrays must keep the order sampler, source,
    // result given to the set layout.
    for (uint32_t b = 0; b < 3; ++b) {
        w[b] = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        w[b].dstSet = sets[i];
        w[b].dstBinding = b;
        w[b].descriptorCount = 1;
        w[b].descriptorType = types[b];
        w[b].pImageInfo = infos[b];
    }
    VK.vkUpdateDescriptorSets(device->device, 3, w, 0, nullptr);
    VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &sets[i], 0, nullptr);
    VK.vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 112, config);
    // Groups cover 32x24 pixels here, rounded up, so 1920x1080 takes 60x45 groups.
    VK.vkCmdDispatch(cmd, (output.width + 31) / 32, (output.height + 23) / 24, 1);
    image_barrier(
        cmd, out.image.image,
        {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT},
        {VK_IMAGE_LAYOUT_GENERAL, kShaders, VK_ACCESS_2_SHADER_READ_BIT});
    runs += 1;
    return out.image.view;
}

namespace {
// The shared upscalers and the mutex that guards them. The tried flags are kept apart from the
// pointers so that a failed set-up, which leaves the pointer null, is not repeated on each call.
struct SceneUpscalers {
    std::mutex mutex;
    std::unique_ptr<NisSpatial> nis;
    std::unique_ptr<Fsr1Spatial> fsr;
    bool nis_tried = false, fsr_tried = false;
};
SceneUpscalers& scene_upscalers() {
    static SceneUpscalers* s = new SceneUpscalers; // released with the device, never at exit
    return *s;
}
} // namespace

// Must run while the device is still alive, as the destructors wait for it. Clearing the flags
// allows a new set-up, also on another device.
void release_scene_upscalers() {
    SceneUpscalers& s = scene_upscalers();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.nis.reset();
    s.fsr.reset();
    s.nis_tried = s.fsr_tried = false;
}

// Gives NIS when it is the chosen mode and can handle the ratio, otherwise FSR 1, or null when FSR
// 1 could not be set up. The pointer stays owned here and is valid until release_scene_upscalers.
// `device` matters only when an upscaler is first created, so a release has to come before a
// change of device.
SpatialUpscaler* scene_upscaler(Device& device, Size2 input, Size2 output) {
    SceneUpscalers& s = scene_upscalers();
    static std::atomic<bool> told{false};
    std::lock_guard<std::mutex> lock(s.mutex);
    auto& nis = s.nis;
    auto& fsr = s.fsr;
    bool& nis_tried = s.nis_tried;
    bool& fsr_tried = s.fsr_tried;
    // Created only once the mode asks for it, so users of other modes never pay for its pipeline.
    if (current_upscale_mode() == kUpscaleNis && !nis_tried) {
        nis_tried = true;
        nis = std::make_unique<NisSpatial>();
        if (!init_nis(*nis, device)) nis.reset();
    }
    if (nis && current_upscale_mode() == kUpscaleNis) {
        if (nis->can_scale(input, output)) return nis.get();
        // Logged once per process, even after a release. A scale such as 640x360 to 1920x1080,
        // with a ratio of 0.33, ends up here.
        if (!told.exchange(true))
            log_message(LOG_INFO, "hdr",
                        "scene upscale %ux%u -> %ux%u is beyond NIS's 2x: FSR 1 is used for it", input.width,
                        input.height, output.width, output.height);
    }
    // Also reached when NIS was chosen but failed to initialise, which makes FSR 1 the fallback
    // for every case.
    if (!fsr_tried) {
        fsr_tried = true;
        fsr = std::make_unique<Fsr1Spatial>();
        if (!init_fsr1(*fsr, device)) fsr.reset();
    }
    return fsr.get();
}

} // namespace zelk::gfx::output
