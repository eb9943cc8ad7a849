/*
 * Hands out mapped memory for uploads and records the image copies that read it. staging_for asks
 * the ring first, which ring_for creates on first use, and otherwise allocates a dedicated buffer
 * that goes onto the frame's transient list. RingSpace tracks offsets only: take places a slice at
 * the head tagged with a serial, and retire moves the tail past slices whose serial has completed.
 * The transfer functions record barriers from the layout tracked in the image and update it. The
 * ring has no lock and relies on being used from one thread.
 */
#include "gfx/nvn/textures/staging.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/vulkan/memory_limits.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "platform/vmem.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace zelk::nvn {
namespace {

constexpr VkBufferUsageFlags kStagingUsage = 0xF1; // transfer source, uniform, storage, index, vertex
constexpr uint64_t kSliceAlign = 256;

std::atomic<uint64_t> g_ring_bytes{0}, g_own_bytes{0};
thread_local bool t_in_replay = false;

// While the context is not running this reports 0, so slices tagged with a higher serial stay
// reserved.
uint64_t context_completed() {
    return gpu_context_running() ? completed_serial() : 0;
}

struct Ring {
    gfx::Buffer buffer;
    // Null when the ring is switched off or its buffer failed; callers test this, not the buffer.
    std::unique_ptr<RingSpace> space;
    gfx::Device* device = nullptr;
};

Ring& the_ring() {
    static Ring ring;
    return ring;
}
bool g_ring_initialised = false;

Ring* ring_for(gfx::Device* device) {
    Ring& ring = the_ring();
    // The ring belongs to the device that first asked for it; another device gets null and so
    // dedicated buffers.
    if (g_ring_initialised) return ring.device == device ? &ring : nullptr;
    // Set before the attempt, so a failed allocation is not repeated on each upload; only
    // shut_down_staging_ring clears it.
    g_ring_initialised = true;
    ring.device = device;
    // The default follows the host's memory when the memory limits are scaled.
    const int64_t mb = get_int("nvn", "staging_ring_mb", int64_t(gfx::scaled_default(256, 128, 64)));
    if (mb <= 0 || !device) return &ring;
    const uint64_t clamped = uint64_t(std::min<int64_t>(mb, 4096));
    if (gfx::alloc_buffer(*device, clamped << 20, kStagingUsage, gfx::BUFFER_STAGING, ring.buffer,
                          "nvn staging ring") != VK_SUCCESS ||
        !ring.buffer.mapped) {
        // Also reached when the buffer was allocated but has no mapping.
        gfx::free_buffer(*device, ring.buffer);
        log_message(LOG_WARN, "nvn.gpu",
                    "staging ring: no buffer of %lld MB: every upload gets its own staging buffer",
                    static_cast<long long>(mb));
        return &ring;
    }
    // Not filled: every slice is written before the GPU reads it, and untouched pages stay out of
    // the process's memory until a slice first reaches them. Where the mapping is ordinary
    // memory, huge pages make that first touch one fault per 2 MiB instead of 512.
    platform::vmem_prefer_huge_pages(reinterpret_cast<uint64_t>(ring.buffer.mapped), clamped << 20);
    ring.space =
        std::make_unique<RingSpace>(clamped << 20, CompletedSerials{context_completed, context_completed});
    log_message(
        LOG_INFO, "nvn.gpu",
        "staging ring: %llu MB of host memory for texture uploads ([nvn] staging_ring_mb), mapped at %p",
        static_cast<unsigned long long>(clamped), ring.buffer.mapped);
    return &ring;
}

// The source stage and access of a layout an image leaves.
struct LayoutSource {
    VkImageLayout layout;
    VkPipelineStageFlags2 stages;
    VkAccessFlags2 access;
};
constexpr VkPipelineStageFlags2 kShaderStages = VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT |
                                                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
// Layouts that are only read from carry no access: there are no writes to make available, and
// waiting for the stages is enough.
constexpr LayoutSource kLayoutSources[] = {
    {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE},
    {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT},
    {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
    {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT},
    {VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
     kShaderStages | VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
         VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
     VK_ACCESS_2_NONE},
    {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kShaderStages, VK_ACCESS_2_NONE},
    {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_NONE},
    {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
};
LayoutSource source_of(VkImageLayout layout) {
    for (const LayoutSource& s : kLayoutSources)
        if (s.layout == layout) return s;
    // A layout without an entry gets the widest source, which waits for more than needed but
    // misses no write.
    return {layout, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT};
}

void image_barrier(Frame& frame, gpu::TexGpu& g, VkImageLayout to, VkPipelineStageFlags2 src_stages,
                   VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access) {
    auto b = gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    // Without narrow barriers the caller's masks are ignored and everything before waits for
    // everything after.
    if (frame.narrow_barriers) {
        b.srcStageMask = src_stages;
        b.srcAccessMask = src_access;
        b.dstStageMask = dst_stages;
        b.dstAccessMask = dst_access;
    } else {
        b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    }
    b.oldLayout = VkImageLayout(g.current_layout);
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = g.image.image;
    // All levels and layers change together, because current_layout is one value for the whole
    // image.
    b.subresourceRange = {g.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    auto dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(frame.cmd, &dep);
    // Updated when the barrier is recorded, not when it runs, so calls for an image must be made
    // in the order its commands will execute.
    g.current_layout = to;
}

} // namespace

// Releases from the oldest slice and stops at the first unfinished one, so a finished slice behind
// it has to wait. An empty ring starts again at 0, which gives the next request the longest free
// run.
void RingSpace::retire(uint64_t completed) {
    while (!in_flight_.empty() && in_flight_.front().serial <= completed) {
        tail_ = in_flight_.front().end;
        in_flight_.pop_front();
    }
    if (in_flight_.empty()) head_ = tail_ = 0;
}

int64_t RingSpace::place(uint64_t size) const {
    if (in_flight_.empty()) return 0;
    // Slice ends are not aligned, only starts: a head of 3000 places the next slice at 3072.
    const uint64_t start = (head_ + kSliceAlign - 1) / kSliceAlign * kSliceAlign;
    // The used part lies between tail and head, leaving free space at the end and before the tail.
    // In a ring of 4096 with tail 2048 and head 3000, 1000 bytes fit at 3072, while 1500 would end
    // at 4572 and go to 0 instead.
    if (head_ > tail_) {
        if (start + size <= size_) return int64_t(start);
        if (size <= tail_) return 0;
        return -1;
    }
    // The ring has wrapped, so only the gap up to the tail is free. Head equal to tail with slices
    // in flight means full, and no size above 0 fits.
    return start + size <= tail_ ? int64_t(start) : -1;
}

int64_t RingSpace::take(uint64_t size, uint64_t serial) {
    // One request may take at most half the ring; larger ones go to dedicated buffers.
    if (size_ == 0 || size > size_ / 2) return -1;
    // An empty request still takes up space, so that place's test for a full ring holds.
    if (size == 0) size = 16;
    // The cached serial costs no query; the fresh one is asked for only when the slice does not
    // fit.
    retire(serials_.cached());
    int64_t at = place(size);
    if (at < 0) {
        retire(serials_.fresh());
        at = place(size);
        if (at < 0) return -1;
    }
    head_ = uint64_t(at) + size;
    in_flight_.push_back({serial, head_});
    return at;
}

StagingSlice staging_ring_alloc(uint64_t size, uint64_t serial) {
    Ring* ring = ring_for(render_device());
    if (!ring || !ring->space) return {};
    const int64_t at = ring->space->take(size, serial);
    if (at < 0) return {};
    g_ring_bytes.fetch_add(size, std::memory_order_relaxed);
    return {ring->buffer.buffer, uint64_t(at), static_cast<uint8_t*>(ring->buffer.mapped) + at, size};
}

// The frame's serial tags the ring slice, which may be reused once that serial has completed.
// Callers must test the buffer of the result, as it is null when both ways fail.
StagingSlice staging_for(Frame& frame, uint64_t size) {
    if (StagingSlice s = staging_ring_alloc(size, frame.serial); s.buffer) return s;
    gfx::Device* device = render_device();
    g_own_bytes.fetch_add(size, std::memory_order_relaxed);
    gfx::Buffer b;
    if (!device ||
        gfx::alloc_buffer(*device, std::max<uint64_t>(size, 256), kStagingUsage, gfx::BUFFER_STAGING, b,
                          "nvn staging") != VK_SUCCESS ||
        !b.mapped) {
        if (device) gfx::free_buffer(*device, b);
        log_message(LOG_ERROR, "nvn.gpu", "staging buffer of %llu bytes failed",
                    static_cast<unsigned long long>(size));
        return {};
    }
    // The frame's transient list takes over the buffer; nothing here frees it after success.
    frame.transient.push_back(b);
    return {b.buffer, 0, b.mapped, size};
}

// An image already in the destination layout gets no barrier, so overlapping writes within one
// such stretch are not ordered by this call.
void begin_transfer_write(Frame& frame, gpu::TexGpu& g) {
    if (g.current_layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) return;
    const LayoutSource s = source_of(VkImageLayout(g.current_layout));
    image_barrier(frame, g, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, s.stages, s.access,
                  VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
}

// Names a transfer write as the source whatever the tracked layout is, so it belongs after
// begin_transfer_write and the writes.
void end_transfer_write(Frame& frame, gpu::TexGpu& g) {
    image_barrier(frame, g, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                  VK_ACCESS_2_TRANSFER_WRITE_BIT, kShaderStages, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Needs at least one region, as Vulkan does not accept an empty copy; the regions' offsets count
// from the start of the buffer.
void copy_to_image(Frame& frame, gpu::TexGpu& g, VkBuffer buffer,
                   const std::vector<VkBufferImageCopy>& regions) {
    begin_transfer_write(frame, g);
    gfx::vk_entry_points.vkCmdCopyBufferToImage(frame.cmd, buffer, g.image.image,
                                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                uint32_t(regions.size()), regions.data());
    end_transfer_write(frame, g);
}

void shut_down_staging_ring() {
    Ring& ring = the_ring();
    if (ring.device && ring.buffer.buffer) gfx::free_buffer(*ring.device, ring.buffer);
    // This drops the record of slices in flight too, so the GPU must be done with them by now.
    ring = Ring{};
    g_ring_initialised = false;
}

uint64_t staging_ring_bytes() {
    return g_ring_bytes.load(std::memory_order_relaxed);
}
uint64_t staging_own_bytes() {
    return g_own_bytes.load(std::memory_order_relaxed);
}
bool in_replay_upload() {
    return t_in_replay;
}
void set_in_replay_upload(bool on) {
    t_in_replay = on;
}

} // namespace zelk::nvn
