/*
 * Transcodes ASTC texture blocks on the GPU with compute shaders: blocks are decoded to four-byte
 * texels and, when asked, encoded again as BC7 or BC1. Input, texels and encoded output share one
 * scratch buffer, split into three regions, and each submission here is waited for before its
 * caller goes on, which is what lets the next one reuse the scratch, descriptor sets and fence.
 * Pipelines must be built before anything can run. One path copies results back to host memory
 * with timings; the other lands a work's chunks in a texture image or a results buffer and can
 * queue a read-back for the cache.
 */
#include "gfx/nvn/textures/astc_gpu_pipelines.h"
#include "gfx/nvn/textures/astc_gpu_async.h"

#include "core/log.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/output/vk_objects.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include "gfx/nvn/textures/astc_decode.comp.spv.h"
#include "gfx/nvn/textures/bc1_encode.comp.spv.h"
#include "gfx/nvn/textures/bc7_encode.comp.spv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <xxhash.h>

namespace zelk::nvn {
namespace {

#define VK (gfx::vk_entry_points)

// Slot n of a timed run uses queries 2n and 2n+1, so slot 63 ends at 127. TimestampSlots::kSlots
// must stay at 64 or less, or a slot would overwrite the queries of run_sync.
constexpr uint32_t kSyncQuery = 128; // 128..130 belong to run_sync; 0..127 are 64 pairs
constexpr uint32_t kQueries = 131;

// Rounds the quotient up, so a partly covered block counts as a whole one: 13 texels in blocks of
// 5 give 17 / 5 = 3. The divisor must not be 0, and a + b - 1 must fit in 32 bits.
uint32_t div_up(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}
// Works for every non-zero alignment, not just powers of two: 400 aligned to 256 is 655 / 256 *
// 256 = 512.
uint64_t align_up(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags2 src_stage, VkAccessFlags2 src, VkPipelineStageFlags2 dst_stage,
                   VkAccessFlags2 dst) {
    auto b = gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.srcStageMask = src_stage;
    b.srcAccessMask = src;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    // No queue family ownership is transferred, so the barrier is only for an image used within
    // one family or shared between them.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // The whole image changes layout, also the levels and layers the caller does not touch, so all
    // of them must be in the layout `from` beforehand.
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                          VK_REMAINING_ARRAY_LAYERS};
    auto dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    VK.vkCmdPipelineBarrier2(cmd, &dep);
}

} // namespace

// A 4x4 block has 16 texels, so 4 blocks share a group; 5x5 gives 64 / 25 = 2, 6x6 gives 1, and
// 10x10, over 64 texels, gets the fallback of 1. The decode dispatch divides its block columns by
// this number, so it has to agree with what the shader does per group.
uint32_t astc_blocks_per_group(uint32_t bw, uint32_t bh) {
    return bw * bh <= 64 ? 64 / (bw * bh) : 1;
}

void astc_copy_into_image(VkCommandBuffer cmd, VkImage image, VkImageLayout layout, VkBuffer from,
                          const VkBufferImageCopy* regions, uint32_t count) {
    // The earlier use of the image is not known here, so the barrier waits for all commands and
    // all memory accesses. `layout` must be the image's real layout: UNDEFINED would let the
    // driver discard levels that are not copied now, and is not allowed as the layout to return
    // to.
    image_barrier(cmd, image, layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                  VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                  VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VK.vkCmdCopyBufferToImage(cmd, from, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, count, regions);
    image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout, VK_PIPELINE_STAGE_2_COPY_BIT,
                  VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                  VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

AstcGpuPipelines::AstcGpuPipelines(gfx::Device& device) : device_(device) {}
// device_ is a reference bound to the object companion_ owns, which works because companion_ is
// declared before device_ and so is initialized first. Keep that order in the class.
AstcGpuPipelines::AstcGpuPipelines(std::unique_ptr<gfx::Device> companion)
    : companion_(std::move(companion)), device_(*companion_) {}
// The Vulkan objects go before the device they were made on. companion_ itself is released after
// this body, so device_ is still valid throughout.
AstcGpuPipelines::~AstcGpuPipelines() {
    destroy();
    if (companion_) gfx::destroy_companion_device(*companion_);
}

std::unique_ptr<AstcGpuBackend> AstcGpuPipelines::self_test_backend(std::string* why) {
    std::unique_ptr<gfx::Device> companion = gfx::create_companion_device(device_, why);
    if (!companion) return nullptr;
    // From here the pipelines own the companion device, so a failed build below frees both through
    // the destructor.
    auto pipelines = std::make_unique<AstcGpuPipelines>(std::move(companion));
    if (!pipelines->build_pipelines(why)) return nullptr;
    return pipelines;
}

bool AstcGpuPipelines::samples_astc() {
    return device_.texture_compression_astc_ldr;
}
bool AstcGpuPipelines::has_bc() {
    return device_.texture_compression_bc;
}
bool AstcGpuPipelines::integrated() {
    return device_.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
}
std::string AstcGpuPipelines::gpu_name() {
    return device_.properties.deviceName;
}
// The vendor and device ids, the pipeline cache UUID (which drivers change with their build), the
// driver version, and the transcoder's shaders (a build of the runtime from the same revision
// may carry others).
std::string AstcGpuPipelines::identity() {
    const VkPhysicalDeviceProperties& p = device_.properties;
    // Each hash seeds the next, so the final value depends on all three shaders and on their
    // order; swapping these lines would change the identity of an unchanged build.
    uint64_t shaders = XXH64(k_astc_decode_comp, sizeof k_astc_decode_comp, 0);
    shaders = XXH64(k_bc7_encode_comp, sizeof k_bc7_encode_comp, shaders);
    shaders = XXH64(k_bc1_encode_comp, sizeof k_bc1_encode_comp, shaders);
    char text[128];
    int n = std::snprintf(text, sizeof text, "%04x:%04x:", p.vendorID, p.deviceID);
    for (uint8_t b : p.pipelineCacheUUID)
        n += std::snprintf(text + n, sizeof text - size_t(n), "%02x", b);
    std::snprintf(text + n, sizeof text - size_t(n), " driver 0x%08x shaders %016llx", p.driverVersion,
                  (unsigned long long)shaders);
    return text;
}

// Can be called again on a built object, since it starts by destroying what is there. Every
// failure destroys the partial result and reports its reason if `error` is given.
bool AstcGpuPipelines::build_pipelines(std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        destroy();
        return false;
    };
    destroy();
    const VkPhysicalDeviceLimits& limits = device_.properties.limits;
    // Region offsets inside the scratch buffer are bound as storage buffer offsets, so they have
    // to respect the device's minimum alignment; 16, the size of one ASTC block, is the floor.
    buffer_align_ = std::max<uint64_t>(16, limits.minStorageBufferOffsetAlignment);
    timestamp_period_ = limits.timestampPeriod;
    if (limits.maxComputeWorkGroupInvocations < 64 || limits.maxComputeWorkGroupSize[0] < 64)
        return fail("compute work groups of 64 are not supported");
    set_layout_ = gfx::output::make_set_layout(
        device_, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
        VK_SHADER_STAGE_COMPUTE_BIT);
    if (!set_layout_) return fail("descriptor set layout");
    pipeline_layout_ = gfx::output::make_pipeline_layout(device_, set_layout_, sizeof(AstcDecodeParams),
                                                         VK_SHADER_STAGE_COMPUTE_BIT);
    if (!pipeline_layout_) return fail("pipeline layout");
    struct Row {
        VkPipeline* pipeline;
        const uint32_t* words;
        size_t bytes;
        const char* reason;
    } rows[] = {
        {&decode_, k_astc_decode_comp, sizeof k_astc_decode_comp, "the decode pipeline did not build"},
        {&bc7_, k_bc7_encode_comp, sizeof k_bc7_encode_comp, "the BC7 encode pipeline did not build"},
        {&bc1_, k_bc1_encode_comp, sizeof k_bc1_encode_comp, "the BC1 encode pipeline did not build"},
    };
    // decode_ is set first, and built() looks at nothing else, so it already answers true while
    // the rest is still being made. No other thread may use the object until this function has
    // returned.
    for (const Row& r : rows) {
        *r.pipeline = gfx::output::make_compute_pipeline(device_, pipeline_layout_, r.words, r.bytes);
        if (!*r.pipeline) return fail(r.reason);
    }
    // Two sets, one for decoding and one for encoding, with two storage buffers each make the four
    // descriptors.
    pool_ = gfx::output::make_pool(device_, 2, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4}});
    if (!pool_) return fail("descriptor pool");
    if (!gfx::output::allocate_sets(device_, pool_, set_layout_, 2, sets_)) return fail("descriptor sets");
    auto qi = gfx::vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = kQueries;
    if (VK.vkCreateQueryPool(device_.device, &qi, nullptr, &queries_) != VK_SUCCESS)
        return fail("query pool");
    auto pci = gfx::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = device_.queue_family;
    // The fence starts unsignaled, as vkQueueSubmit requires; submit resets it after each use to
    // keep that true.
    auto fci = gfx::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (VK.vkCreateCommandPool(device_.device, &pci, nullptr, &command_pool_) != VK_SUCCESS ||
        VK.vkCreateFence(device_.device, &fci, nullptr, &fence_) != VK_SUCCESS)
        return fail("command pool");
    return true;
}

// Nothing made here may still be in use by the GPU. Handles are cleared after their destruction
// because build_pipelines calls this both before building and after a failure, so it can run
// several times on one object.
void AstcGpuPipelines::destroy() {
    if (!device_.device) return;
    destroy_async();
    gfx::output::destroy(device_, decode_);
    gfx::output::destroy(device_, bc7_);
    gfx::output::destroy(device_, bc1_);
    gfx::output::destroy(device_, pipeline_layout_);
    gfx::output::destroy(device_, pool_, sets_, 2);
    gfx::output::destroy(device_, set_layout_);
    if (queries_) VK.vkDestroyQueryPool(device_.device, queries_, nullptr);
    queries_ = VK_NULL_HANDLE;
    if (command_pool_) VK.vkDestroyCommandPool(device_.device, command_pool_, nullptr);
    if (fence_) VK.vkDestroyFence(device_.device, fence_, nullptr);
    command_pool_ = VK_NULL_HANDLE;
    fence_ = VK_NULL_HANDLE;
    if (scratch_.buffer) gfx::free_buffer(device_, scratch_);
    scratch_ = {};
}

// Makes the scratch at least this large; it grows but does not shrink, and starts at 64 KiB.
// Growing frees the old buffer at once and loses its contents, so no submission may still be using
// it, and the descriptors must be written again afterwards because the buffer handle may have
// changed.
bool AstcGpuPipelines::ensure_scratch(uint64_t bytes) {
    if (scratch_.buffer && scratch_.size >= bytes) return true;
    if (scratch_.buffer) gfx::free_buffer(device_, scratch_);
    scratch_ = {};
    return gfx::alloc_buffer(device_, std::max<uint64_t>(bytes, 1 << 16),
                             VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                 VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                             gfx::BUFFER_DEVICE_LOCAL, scratch_, "nvn astc scratch") == 0;
}

// Gives the memory back between bursts of work; the next ensure_scratch allocates it again.
void AstcGpuPipelines::release_scratch() {
    if (scratch_.buffer) gfx::free_buffer(device_, scratch_); // every run that used it was waited for
    scratch_ = {};
}

// Records one command buffer through the callback, submits it and blocks until its fence signals.
// The callback runs before this returns, so it may capture locals by reference, but it runs under
// submit_mutex_ and must not call submit itself, which would deadlock.
bool AstcGpuPipelines::submit(const std::function<void(VkCommandBuffer)>& record) {
    // Covers the command pool and the fence for the whole round trip, since both are shared by all
    // callers and Vulkan wants them externally synchronized.
    std::lock_guard lock(submit_mutex_);
    auto ai = gfx::vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = command_pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (VK.vkAllocateCommandBuffers(device_.device, &ai, &cb) != VK_SUCCESS) {
        log_message(LOG_WARN, "nvn.astcgpu", "a transcode has no command buffer");
        return false;
    }
    auto bi = gfx::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK.vkBeginCommandBuffer(cb, &bi);
    record(cb);
    VK.vkEndCommandBuffer(cb);
    auto si = gfx::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    VkResult r;
    {
        // The queue is shared with other users of the device, so its mutex is held for the
        // submission alone and not during the wait, which would stall them.
        std::lock_guard q(device_.queue_mutex);
        r = VK.vkQueueSubmit(device_.queue, 1, &si, fence_);
    }
    if (r == VK_SUCCESS)
        r = gfx::bounded_fence_wait(device_.device, fence_, "vkWaitForFences (ASTC transcode)");
    if (r != VK_SUCCESS)
        log_message(LOG_WARN, "nvn.astcgpu", "a transcode submission failed (VkResult %d)", int(r));
    VK.vkResetFences(device_.device, 1, &fence_);
    VK.vkFreeCommandBuffers(device_.device, command_pool_, 1, &cb);
    return r == VK_SUCCESS;
}

AstcGpuPipelines::Regions AstcGpuPipelines::regions_for(uint64_t blocks, uint64_t texels,
                                                        uint64_t encoded) const {
    // Lays out blocks, texels and encoded output one after the other, with blocks at offset 0.
    // With an alignment of 256, 400 bytes of blocks and 10000 of texels put the texels at 512 and
    // the encoded data at 10512 rounded up to 10752. The scratch must hold encoded + encoded_size
    // bytes.
    Regions r;
    // Vulkan does not allow a descriptor range of 0 bytes, so a region that is not used, such as
    // the encoded one of a plain decode, still gets 16.
    r.blocks_size = std::max<uint64_t>(blocks, 16);
    r.texels_size = std::max<uint64_t>(texels, 16);
    r.encoded_size = std::max<uint64_t>(encoded, 16);
    r.texels = align_up(r.blocks_size, buffer_align_);
    r.encoded = align_up(r.texels + r.texels_size, buffer_align_);
    return r;
}

void AstcGpuPipelines::write_descriptors(const Regions& r) {
    write_descriptors(r, scratch_.buffer, sets_);
}

// Updates both sets, so neither may belong to a command buffer that is still pending.
void AstcGpuPipelines::write_descriptors(const Regions& r, VkBuffer scratch, const VkDescriptorSet* sets) {
    // In binding order: the decoder reads blocks and writes texels, the encoder reads those same
    // texels and writes the encoded region. Entry i goes to set i / 2, binding i % 2, so entry 2
    // is the encoder's input.
    const VkDescriptorBufferInfo infos[4] = {
        {scratch, r.blocks, r.blocks_size},
        {scratch, r.texels, r.texels_size},
        {scratch, r.texels, r.texels_size},
        {scratch, r.encoded, r.encoded_size},
    };
    VkWriteDescriptorSet writes[4];
    for (uint32_t i = 0; i < 4; ++i) {
        writes[i] = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstSet = sets[i / 2];
        writes[i].dstBinding = i % 2;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    VK.vkUpdateDescriptorSets(device_.device, 4, writes, 0, nullptr);
}

// Decode (when asked) and encode of one image of `layers` layers whose blocks or texels are in
// the scratch already; timestamps first_query+1 after the decode and +2 after the encode.
void AstcGpuPipelines::record_transcode(VkCommandBuffer cmd, const Regions&, uint32_t width, uint32_t height,
                                        uint32_t layers, uint32_t bw, uint32_t bh, bool srgb, int kind,
                                        bool decode, int first_query, const VkDescriptorSet* sets) {
    if (!sets) sets = sets_;
    const VkPipelineStageFlags2 compute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    const uint32_t bx = div_up(width, bw), by = div_up(height, bh);
    if (decode) {
        VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, decode_);
        VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 1, &sets[0], 0,
                                   nullptr);
        const AstcDecodeParams params{0, 0, width, height, bw, bh, bx, bx * by, srgb ? 1u : 0u};
        VK.vkCmdPushConstants(cmd, pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof params, &params);
        // One group row per block row and one group layer per image layer. A width of 100 in 4x4
        // blocks is 25 columns, and at 4 blocks a group that makes 7 groups, the last one partly
        // past the edge.
        VK.vkCmdDispatch(cmd, div_up(bx, astc_blocks_per_group(bw, bh)), by, layers);
    }
    if (first_query >= 0)
        VK.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries_,
                                uint32_t(first_query) + 1);
    if (kind != 0) {
        // The encoder must see finished texels. They come from the decode shader, or from a copy
        // when the caller uploaded texels and skipped the decode, so both kinds of write are
        // waited for.
        memory_barrier(cmd, compute | VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, compute,
                       VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
        const uint32_t ex = div_up(width, 4), ey = div_up(height, 4);
        VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, kind == 2 ? bc1_ : bc7_);
        VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 1, &sets[1], 0,
                                   nullptr);
        // These words have to match the first six of AstcDecodeParams, because all pipelines share
        // one layout. The last one is the number of encoded blocks in a layer, by which the layers
        // are spaced.
        const uint32_t params[6] = {0, 0, width, height, ex, ex * ey};
        VK.vkCmdPushConstants(cmd, pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof params, params);
        // One group for every 8 by 8 encoded blocks: 100 texels are 25 blocks across, hence 4
        // groups.
        VK.vkCmdDispatch(cmd, div_up(ex, 8), div_up(ey, 8), layers);
    }
    if (first_query >= 0)
        VK.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries_,
                                uint32_t(first_query) + 2);
    // Callers copy the result out of the scratch next. It is the texel region when `kind` is 0 and
    // the encoded region otherwise, and this barrier serves both.
    memory_barrier(cmd, compute | VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
}

// Takes ASTC blocks, or texels to encode only; when both are given, the blocks win. `kind` 0 stops
// at texels, 2 encodes BC1 and other values BC7. `out` is cleared first, so it stays empty on
// failure.
bool AstcGpuPipelines::run_sync(const uint8_t* astc, const uint8_t* rgba, uint32_t width, uint32_t height,
                                uint32_t bw, uint32_t bh, bool srgb, int kind, SyncResult& out) {
    out = {};
    if (!built() || !width || !height || bw < 4 || bh < 4 || (!astc && !rgba)) return false;
    // For 100x60 in 6x6 blocks this is 17 * 10 * 16 = 2720 bytes of input; the texels take 24000,
    // and the encoded result 25 * 15 blocks, which is 6000 bytes for BC7 or 3000 for BC1.
    const uint64_t block_bytes = uint64_t(div_up(width, bw)) * div_up(height, bh) * 16;
    const uint64_t texel_bytes = uint64_t(width) * height * 4;
    const uint64_t encoded_bytes =
        kind == 0 ? 0 : uint64_t(div_up(width, 4)) * div_up(height, 4) * (kind == 2 ? 8 : 16);
    const Regions r = regions_for(block_bytes, texel_bytes, encoded_bytes);
    if (!ensure_scratch(r.encoded + r.encoded_size)) {
        log_message(LOG_WARN, "nvn.astcgpu", "a transcode of %ux%u has no scratch buffer", width, height);
        return false;
    }
    gfx::Buffer in, back;
    const uint64_t in_bytes = astc ? block_bytes : texel_bytes;
    auto release = [&] {
        if (in.buffer) gfx::free_buffer(device_, in);
        if (back.buffer) gfx::free_buffer(device_, back);
    };
    if (gfx::alloc_buffer(device_, std::max(texel_bytes, block_bytes), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                          gfx::BUFFER_UPLOAD, in, "nvn astc test in") != 0 ||
        gfx::alloc_buffer(device_, texel_bytes + encoded_bytes + 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          gfx::BUFFER_READBACK, back, "nvn astc test out") != 0) {
        log_message(LOG_WARN, "nvn.astcgpu", "a transcode of %ux%u has no staging buffers", width, height);
        release();
        return false;
    }
    std::memcpy(in.mapped, astc ? astc : rgba, in_bytes);
    gfx::flush_buffer(device_, in);
    write_descriptors(r);
    const bool ok = submit([&](VkCommandBuffer cmd) {
        VK.vkCmdResetQueryPool(cmd, queries_, kSyncQuery, 3);
        // Written before the upload copy, so the time reported for the decode includes that copy.
        // record_transcode adds the other two stamps at the next two queries.
        VK.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries_, kSyncQuery);
        const VkBufferCopy up{0, astc ? r.blocks : r.texels, in_bytes};
        VK.vkCmdCopyBuffer(cmd, in.buffer, scratch_.buffer, 1, &up);
        memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
        record_transcode(cmd, r, width, height, 1, bw, bh, srgb, kind, astc != nullptr, int(kSyncQuery));
        VkBufferCopy down[2] = {{r.texels, 0, texel_bytes}, {r.encoded, texel_bytes, encoded_bytes}};
        // A copy region of size 0 is not valid in Vulkan, so the second one is left out when
        // nothing was encoded.
        VK.vkCmdCopyBuffer(cmd, scratch_.buffer, back.buffer, encoded_bytes ? 2 : 1, down);
        // Waiting for the fence does not by itself make the GPU's writes visible to the host; this
        // barrier does, and invalidate_buffer below then drops stale cached data.
        memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    });
    if (ok) {
        gfx::invalidate_buffer(device_, back);
        const uint8_t* bytes = static_cast<const uint8_t*>(back.mapped);
        out.rgba.assign(bytes, bytes + texel_bytes);
        if (decode_skew_ && kind == 0 && astc && !out.rgba.empty()) {
            uint8_t& v = out.rgba[out.rgba.size() / 2];
            v = uint8_t(v >= 128 ? v - decode_skew_ : v + decode_skew_);
        }
        out.blocks.assign(bytes + texel_bytes, bytes + texel_bytes + encoded_bytes);
        uint64_t stamps[3] = {};
        if (VK.vkGetQueryPoolResults(device_.device, queries_, kSyncQuery, 3, sizeof stamps, stamps,
                                     sizeof(uint64_t),
                                     VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS) {
            // Ticks times the period are nanoseconds, and 1e-6 turns them into milliseconds:
            // 2,000,000 ticks of 1 ns are 2 ms. If the query fails, the times keep their defaults
            // and the run still counts as a success.
            out.decode_ms = double(stamps[1] - stamps[0]) * timestamp_period_ * 1e-6;
            out.encode_ms = double(stamps[2] - stamps[1]) * timestamp_period_ * 1e-6;
            out.gpu_ms = out.decode_ms + out.encode_ms;
        }
    }
    release();
    return ok;
}

// Each chunk is one synchronous submission here; a timed run's pair brackets all of them.
bool AstcGpuPipelines::record(AstcGpuWork& work, size_t first, size_t end, int slot) {
    Target own;
    // tex_gpu is an untyped pointer and must point to a Target, or be null. A target object on the
    // work takes precedence over it.
    const Target* target = static_cast<const Target*>(work.tex_gpu);
    if (work.target) {
        own = {work.target->image(), VkImageLayout(work.target->layout())};
        target = &own;
    }
    // A target that lands the results itself gets them in a buffer of its own, with the copies.
    const bool self_landing = work.target && work.target->lands_itself();
    if (!built() || (!self_landing && (!target || !target->image)) || end <= first ||
        end > work.chunks.size())
        return false;
    // A slot outside the range makes the run untimed instead of failing it.
    const int query = slot >= 0 && slot < TimestampSlots::kSlots ? slot * 2 : -1;
    bool first_submit = true;
    const AstcGpuJob& job = work.job;
    const int kind = work.kind;
    const uint32_t bw = job.block_width, bh = job.block_height;
    const auto groups = group_astc_chunks(work.chunks, first, end, kind, bw, bh);
    // Has to come before the chunks are recorded, because each of them copies its result into the
    // read-back if there is one.
    ensure_readback(work);
    gfx::Buffer results;
    std::vector<VkBufferImageCopy> copies;
    uint64_t results_offset = 0;
    if (self_landing &&
        gfx::alloc_buffer(device_, std::max<uint64_t>(astc_chunk_out_bytes(work, first, end), 16),
                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          gfx::BUFFER_DEVICE_LOCAL, results, "nvn astc results") != 0)
        return false;
    bool landed = true;
    for (const AstcGroup& g : groups) {
        for (uint64_t ci = g.first; ci < g.end && landed; ++ci) {
            const AstcChunk& c = work.chunks[ci];
            // Layers are counted in, so one chunk covers the same rows of `layers` consecutive
            // layers, with their blocks back to back in the source data.
            const uint64_t block_bytes = uint64_t(div_up(c.width, bw)) * div_up(c.rows, bh) * 16 * c.layers;
            const uint64_t texel_bytes = uint64_t(c.width) * c.rows * 4 * c.layers;
            const uint64_t out_bytes = kind == 0 ? texel_bytes
                                                 : uint64_t(div_up(c.width, 4)) * div_up(c.rows, 4) *
                                                       (kind == 2 ? 8 : 16) * c.layers;
            const Regions r = regions_for(block_bytes, texel_bytes, kind == 0 ? 0 : out_bytes);
            gfx::Buffer in;
            // The source range is checked before anything is read, so a chunk that reaches past
            // the job's data ends the run. Chunks submitted earlier in this call have already run
            // by then.
            if (c.source_offset + block_bytes > job.data.size() ||
                !ensure_scratch(r.encoded + r.encoded_size) ||
                gfx::alloc_buffer(device_, block_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx::BUFFER_UPLOAD,
                                  in, "nvn astc in") != 0) {
                if (results.buffer) gfx::free_buffer(device_, results);
                return false;
            }
            std::memcpy(in.mapped, job.data.data() + c.source_offset, block_bytes);
            gfx::flush_buffer(device_, in);
            write_descriptors(r);
            const bool last_submit = ci + 1 == end;
            landed = submit([&](VkCommandBuffer cmd) {
                // The first submission resets both queries of the pair and writes the start; the
                // last one writes the end. A query must be reset before it is written again, and
                // resetting in a later submission would erase the start.
                if (query >= 0 && first_submit) {
                    VK.vkCmdResetQueryPool(cmd, queries_, uint32_t(query), 2);
                    VK.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries_,
                                            uint32_t(query));
                }
                const VkBufferCopy up{0, r.blocks, block_bytes};
                VK.vkCmdCopyBuffer(cmd, in.buffer, scratch_.buffer, 1, &up);
                memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
                // The -1 turns off the inner timestamps, which would otherwise land on queries of
                // other slots.
                record_transcode(cmd, r, c.width, c.rows, c.layers, bw, bh, job.srgb, kind, true, -1);
                VkBufferImageCopy copy{};
                copy.bufferOffset = kind == 0 ? r.texels : r.encoded;
                copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, c.level, c.first_layer, c.layers};
                // For a BC image Vulkan wants this offset to be a multiple of 4, and the extent
                // too unless it reaches the edge of the level, so the chunks have to be cut
                // accordingly.
                copy.imageOffset = {0, int32_t(c.first_row), 0};
                copy.imageExtent = {c.width, c.rows, 1};
                if (self_landing) {
                    // Into the results buffer; the copy into the image comes later in submission
                    // order (the target's frame), which the barrier covers.
                    const VkBufferCopy keep{copy.bufferOffset, results_offset, out_bytes};
                    VK.vkCmdCopyBuffer(cmd, scratch_.buffer, results.buffer, 1, &keep);
                    memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
                    // The recorded region now refers to the results buffer instead of the scratch,
                    // which the next chunk overwrites.
                    copy.bufferOffset = results_offset;
                    copies.push_back(copy);
                } else {
                    astc_copy_into_image(cmd, target->image->image, target->layout_after, scratch_.buffer,
                                         &copy, 1);
                }
                if (work.readback.buffer) {
                    const VkBufferCopy back{kind == 0 ? r.texels : r.encoded, work.readback_offset,
                                            out_bytes};
                    VK.vkCmdCopyBuffer(cmd, scratch_.buffer, work.readback.buffer, 1, &back);
                    memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
                }
                if (query >= 0 && last_submit)
                    VK.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries_,
                                            uint32_t(query) + 1);
            });
            // This offset lives in the work and carries on across calls, so a work recorded in
            // several runs still fills its read-back without gaps. results_offset below starts at
            // 0 in each call, as the results buffer does.
            if (landed && work.readback.buffer) work.readback_offset += out_bytes;
            results_offset += out_bytes;
            first_submit = false;
            gfx::free_buffer(device_, in);
        }
        if (!landed) break;
    }
    // After land() this function no longer touches the results buffer, so the target has to see to
    // its release; after a failed chunk it is freed here.
    if (self_landing) {
        if (landed)
            work.target->land(results, copies);
        else
            gfx::free_buffer(device_, results);
    }
    // The whole work has run (each submission was waited for): its read-back goes to the writer.
    if (landed && end == work.chunks.size() && work.readback.buffer) {
        queue_cache_write({&device_, work.readback, cache_desc(work), {}});
        // The buffer now belongs to the writer; clearing the work's copy keeps it from being used
        // or freed a second time.
        work.readback = {};
    }
    return landed;
}

// Does not wait, so it can be polled: it returns false, with the outputs untouched, until both
// timestamps of the slot are available.
bool AstcGpuPipelines::pass_times(int slot, uint64_t* start, uint64_t* end, double* tick_ns) {
    if (!built() || slot < 0 || slot >= TimestampSlots::kSlots) return false;
    // The stride is two 64-bit words, so v[0] and v[2] are the start and end, and v[1] and v[3]
    // tell whether each has been written.
    uint64_t v[4] = {}; // value, availability; twice
    if (VK.vkGetQueryPoolResults(
            device_.device, queries_, uint32_t(slot) * 2, 2, sizeof v, v, 2 * sizeof(uint64_t),
            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT) != VK_SUCCESS ||
        !v[1] || !v[3])
        return false;
    *start = v[0];
    *end = v[2];
    *tick_ns = timestamp_period_;
    return true;
}

// True when the results have nowhere to go any more: the target says so, or there is no image to
// write to.
bool AstcGpuPipelines::stale(const AstcGpuWork& work) {
    if (work.target) return work.target->stale() || !work.target->image();
    const auto* target = static_cast<const Target*>(work.tex_gpu);
    return !target || !target->image || !target->image->image;
}

void AstcGpuPipelines::to_cpu(const AstcGpuWork& work) {
    log_message(LOG_DEBUG, "nvn.astcgpu", "texture %u goes back to the CPU transcoder", work.texture_id);
    if (work.target) work.target->to_cpu();
}

// May return null when there is no render device, and the pipelines it returns first still need
// build_pipelines. The result can change when the render device does, so callers should ask again
// instead of keeping the pointer.
AstcGpuPipelines* astc_gpu_pipelines() {
    static std::mutex mutex;
    static AstcGpuPipelines* made = nullptr;
    static gfx::Device* made_on = nullptr;
    std::lock_guard lock(mutex);
    gfx::Device* d = render_device();
    if (made && made_on != d) made = nullptr; // its device is gone: nothing of it can be destroyed now
    if (!made && d) {
        made = new AstcGpuPipelines(*d);
        made_on = d;
    }
    return made;
}

} // namespace zelk::nvn
