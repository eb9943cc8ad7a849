/*
 * Runs queued ASTC transcodes on a second compute queue and brings their results back to the
 * frame. submit_async stages a range of chunks, records them into a slot and signals the next
 * value of one timeline semaphore. land_async compares the semaphore's counter with each slot's
 * value, records the image copies into the frame and frees the slot once that frame has completed.
 * start_async must succeed before a submission is accepted, and async_idle must hold before
 * release_async. Read-back buffers pass from the work to the slot and on to the cache writer,
 * counted by one shared byte total.
 */
#include "gfx/nvn/textures/astc_gpu_async.h"

#include "core/log.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/astc_gpu_pipelines.h"
#include "gfx/output/vk_objects.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <cstring>

namespace zelk::nvn {
namespace {

#define VK (gfx::vk_entry_points)

// Smallest sizes of a slot's output and staging buffers, 4 MiB and 1 MiB, so that a run of small
// submissions reuses one allocation instead of growing it again and again.
constexpr uint64_t kOutMin = 4ull << 20, kBlocksMin = 1ull << 20;

uint32_t div_up(uint32_t a, uint32_t b) {
    // Rounds up, so a partly covered block counts as a whole one: 10 texels in blocks of 4 give 13
    // / 4 = 3. b must not be 0.
    return (a + b - 1) / b;
}
uint64_t align_up(uint64_t v, uint64_t a) {
    // Works for any non-zero alignment, not just powers of two: 100 on 64 gives 163 / 64 * 64 =
    // 128.
    return (v + a - 1) / a * a;
}

// Whether the frame that landed a result has completed: the back end's serials when it runs;
// else the frames are submitted and waited for one by one (tests), so every earlier one has.
bool frame_completed(uint64_t serial, const Frame& now) {
    // Without the back end, a result landed in frame 10 counts as completed from frame 11 on, but
    // not within frame 10 itself.
    return gpu_device() ? completed_serial() >= serial : serial < now.serial;
}

// A buffer that holds at least `bytes` (grown, never shrunk); false when it cannot be made.
bool ensure_buffer(gfx::Device& d, gfx::Buffer& b, uint64_t bytes, uint64_t at_least,
                   VkBufferUsageFlags usage, uint32_t kind, const char* name) {
    if (b.buffer && b.size >= bytes) return true;
    // The old buffer is freed at once and its contents are not carried over, so the GPU must be
    // done with it. submit_async keeps to this by growing only the buffers of an idle slot.
    if (b.buffer) gfx::free_buffer(d, b);
    b = {};
    return gfx::alloc_buffer(d, std::max(bytes, at_least), usage, kind, b, name) == 0;
}

} // namespace

bool AstcGpuPipelines::start_async() {
    // The first attempt on built pipelines settles the answer: async_ stays set even when there is
    // no queue or semaphore, and later calls just report whether the timeline exists. Before the
    // pipelines are built nothing is kept, so a later call can still try.
    if (async_) return async_->timeline != VK_NULL_HANDLE;
    if (!built()) return false;
    async_ = std::make_unique<AstcAsync>();
    AstcAsync& a = *async_;
    if (queue0_async_) {
        // Vulkan wants submissions to one queue serialized, so sharing the device's main queue
        // means sharing its mutex too. The separate queue below gets a mutex of its own. Both use
        // the same queue family, so buffers need no ownership transfer between the async pass and
        // the frame.
        a.queue = {device_.queue, &device_.queue_mutex, device_.queue_family};
    } else if (device_.async_compute_queue) {
        a.queue = {device_.async_compute_queue, &a.own_mutex, device_.queue_family};
    } else {
        return false; // no second queue: the frame's queue, silently
    }
    auto type = gfx::vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    auto si = gfx::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    si.pNext = &type;
    if (!device_.timeline_semaphore ||
        VK.vkCreateSemaphore(device_.device, &si, nullptr, &a.timeline) != VK_SUCCESS) {
        // A null timeline is the mark for "async is off" that the other methods test.
        a.timeline = VK_NULL_HANDLE;
        log_message(LOG_WARN, "nvn.astcgpu",
                    "async compute: no timeline semaphore: queued transcodes run on the frame's queue");
        return false;
    }
    log_message(LOG_INFO, "nvn.astcgpu",
                "queued ASTC transcodes run on the async queue ([gfx] async_compute)");
    return true;
}

uint64_t AstcGpuPipelines::async_timeline_value() {
    if (!async_ || !async_->timeline) return 0;
    uint64_t v = 0;
    // A failed query reads as 0, meaning nothing has completed: results then wait and buffers stay
    // held rather than being reused too early.
    return VK.vkGetSemaphoreCounterValue(device_.device, async_->timeline, &v) == VK_SUCCESS ? v : 0;
}

size_t AstcGpuPipelines::async_slots() {
    return async_ ? async_->slots.size() : 0;
}

namespace {

void destroy_slot(gfx::Device& d, AsyncSlot& s) {
    for (gfx::Buffer* b : {&s.scratch, &s.out_buffer, &s.blocks_buffer})
        if (b->buffer) gfx::free_buffer(d, *b);
    if (s.readback.buffer) {
        // A read-back still held here never reached the cache writer, so its bytes leave the
        // shared total that ensure_readback checks against its limit.
        astc_readback_bytes().fetch_sub(s.readback.size);
        gfx::free_buffer(d, s.readback);
    }
    gfx::output::destroy(d, s.slot_pool, s.slot_sets, 2);
    if (s.command_pool) VK.vkDestroyCommandPool(d.device, s.command_pool, nullptr);
    s = AsyncSlot{};
}

bool init_slot(gfx::Device& d, AsyncSlot& s, uint32_t family, VkDescriptorSetLayout layout) {
    // May return false with the slot half made; the caller passes it to destroy_slot, which cleans
    // up what exists.
    auto pci = gfx::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pci.queueFamilyIndex = family;
    if (VK.vkCreateCommandPool(d.device, &pci, nullptr, &s.command_pool) != VK_SUCCESS) return false;
    auto ai = gfx::vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = s.command_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (VK.vkAllocateCommandBuffers(d.device, &ai, &s.command_buffer) != VK_SUCCESS) return false;
    s.slot_pool = gfx::output::make_pool(d, 2, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4}});
    return s.slot_pool && gfx::output::allocate_sets(d, s.slot_pool, layout, 2, s.slot_sets);
}

} // namespace

int AstcGpuPipelines::submit_async(AstcGpuWork& work, size_t first, size_t end, int tslot) {
    // Needs a working timeline, a target to land in and a non-empty range inside the work's
    // chunks. Result 2 leaves the work's progress and read-back offset as they were.
    if (!async_ || !async_->timeline || !work.target || end <= first || end > work.chunks.size()) return 2;
    AstcAsync& a = *async_;
    // A free slot: idle ones (landed ones become idle at the landing step once their frame
    // completed), else a new one while fewer than three exist.
    AsyncSlot* slot = nullptr;
    // Searches round robin from a.next. With three slots and next = 2 the order is 2, 0, 1; if
    // slot 0 is taken, next becomes (2 + 1 + 1) % 3 = 1. With no slots the loop body, and so the
    // modulo by the slot count, is not reached.
    for (size_t i = 0; i < a.slots.size() && !slot; ++i) {
        AsyncSlot& s = *a.slots[(a.next + i) % a.slots.size()];
        if (s.phase == 0) {
            slot = &s;
            a.next = (a.next + i + 1) % a.slots.size();
        }
    }
    if (!slot) {
        if (a.slots.size() >= kAsyncSlots) return 1;
        auto made = std::make_unique<AsyncSlot>();
        if (!init_slot(device_, *made, a.queue.family, set_layout_)) {
            destroy_slot(device_, *made);
            return a.slots.empty() ? 2 : 1; // with no slot at all the work would wait for ever
        }
        // The pointer stays valid when the vector grows, because the vector holds unique_ptrs and
        // the slot itself does not move.
        slot = made.get();
        a.slots.push_back(std::move(made));
    }
    AsyncSlot& s = *slot;
    const AstcGpuJob& job = work.job;
    const int kind = work.kind;
    const uint32_t bw = job.block_width, bh = job.block_height;

    // Sizes: the scratch holds the largest chunk (chunks run one after another through it); the
    // chunks' outputs lie in out_buffer on the alignment, their blocks back to back.
    uint64_t max_blocks = 0, max_texels = 0, max_out = 0, out_total = 0, blocks_total = 0;
    for (size_t ci = first; ci < end; ++ci) {
        const AstcChunk& c = work.chunks[ci];
        // An ASTC block is 16 bytes whatever its footprint. With 8x8 blocks, a chunk 100 wide, 64
        // rows and 2 layers takes 13 * 8 * 16 * 2 = 3328 bytes.
        const uint64_t blocks = uint64_t(div_up(c.width, bw)) * div_up(c.rows, bh) * 16 * c.layers;
        const uint64_t out = astc_chunk_out_bytes(work, ci, ci + 1);
        // Checked for every chunk before anything is recorded; the memcpy in the recording loop
        // relies on it to stay inside the job's data.
        if (c.source_offset + blocks > job.data.size()) return 2;
        max_blocks = std::max(max_blocks, blocks);
        max_texels = std::max(max_texels, uint64_t(c.width) * c.rows * 4 * c.layers);
        max_out = std::max(max_out, out);
        // The recording loop repeats this same align-then-add, so the total matches where the last
        // output ends. On an alignment of 256, outputs of 100 and 300 bytes lie at 0 and 256 and
        // need 556 bytes.
        out_total = align_up(out_total, buffer_align_) + out;
        blocks_total += blocks;
    }
    // Kind 0 is copied out of the decoded texels directly, so it needs no room for encoded output.
    const Regions r = regions_for(max_blocks, max_texels, kind == 0 ? 0 : max_out);
    const VkBufferUsageFlags copy = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (!ensure_buffer(device_, s.scratch, r.encoded + r.encoded_size, 1 << 16,
                       copy | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gfx::BUFFER_DEVICE_LOCAL,
                       "nvn astc scratch") ||
        !ensure_buffer(device_, s.out_buffer, out_total, kOutMin, copy, gfx::BUFFER_DEVICE_LOCAL,
                       "nvn astc async out") ||
        !ensure_buffer(device_, s.blocks_buffer, blocks_total, kBlocksMin, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                       gfx::BUFFER_UPLOAD, "nvn astc async blocks"))
        return 2;
    ensure_readback(work);
    uint8_t* staged = static_cast<uint8_t*>(s.blocks_buffer.mapped);
    if (!staged) return 2;
    write_descriptors(r, s.scratch.buffer, s.slot_sets); // the slot is idle: its sets are not in use

    // The pool was made without per-buffer reset, so it is reset as a whole. That is allowed only
    // while its command buffer is not pending, which an idle slot guarantees.
    VK.vkResetCommandPool(device_.device, s.command_pool, 0);
    auto bi = gfx::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkCommandBuffer cmd = s.command_buffer;
    VK.vkBeginCommandBuffer(cmd, &bi);
    // Each timestamp slot owns two neighbouring queries: slot 5 uses 10 for the start and 11 for
    // the end. An index out of range runs untimed.
    const int query = tslot >= 0 && tslot < TimestampSlots::kSlots ? tslot * 2 : -1;
    if (query >= 0) {
        // Queries have to be reset before they are written again, and the reset is recorded
        // outside the pass, ahead of the first timestamp.
        VK.vkCmdResetQueryPool(cmd, queries_, uint32_t(query), 2);
        VK.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries_, uint32_t(query));
    }
    const VkPipelineStageFlags2 copy_compute =
        VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    std::vector<VkBufferImageCopy> copies;
    uint64_t blocks_at = 0, out_at = 0;
    // Advanced in a local copy and written back to the work only after a successful submission, so
    // a failed one does not shift where the next part lands.
    uint64_t readback_at = work.readback_offset;
    for (size_t ci = first; ci < end; ++ci) {
        const AstcChunk& c = work.chunks[ci];
        const uint64_t blocks = uint64_t(div_up(c.width, bw)) * div_up(c.rows, bh) * 16 * c.layers;
        const uint64_t out = astc_chunk_out_bytes(work, ci, ci + 1);
        out_at = align_up(out_at, buffer_align_);
        std::memcpy(staged + blocks_at, job.data.data() + c.source_offset, blocks);
        // The scratch is reused chunk after chunk.
        memory_barrier(cmd, copy_compute,
                       VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT |
                           VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                       copy_compute, VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        const VkBufferCopy up{blocks_at, r.blocks, blocks};
        VK.vkCmdCopyBuffer(cmd, s.blocks_buffer.buffer, s.scratch.buffer, 1, &up);
        memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
        record_transcode(cmd, r, c.width, c.rows, c.layers, bw, bh, job.srgb, kind, true, -1, s.slot_sets);
        const uint64_t from = kind == 0 ? r.texels : r.encoded;
        const VkBufferCopy down{from, out_at, out};
        VK.vkCmdCopyBuffer(cmd, s.scratch.buffer, s.out_buffer.buffer, 1, &down);
        // In the read-back the parts lie back to back without alignment padding, continuing across
        // submissions, unlike the aligned outputs in out_buffer.
        if (work.readback.buffer) {
            const VkBufferCopy back{from, readback_at, out};
            VK.vkCmdCopyBuffer(cmd, s.scratch.buffer, work.readback.buffer, 1, &back);
            readback_at += out;
        }
        // Row length and image height stay 0, which Vulkan reads as tightly packed rows, the way
        // the transcoded output is laid out.
        VkBufferImageCopy region{};
        region.bufferOffset = out_at;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, c.level, c.first_layer, c.layers};
        // A level split by rows lands piece by piece; the chunk's first row is the y offset within
        // the level.
        region.imageOffset = {0, int32_t(c.first_row), 0};
        region.imageExtent = {c.width, c.rows, 1};
        copies.push_back(region);
        blocks_at += blocks;
        out_at += out;
    }
    // The CPU's writes must be flushed before the submission, or the GPU could read old bytes from
    // memory that is not coherent.
    gfx::flush_buffer(device_, s.blocks_buffer);
    if (query >= 0)
        VK.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries_, uint32_t(query) + 1);
    // Only the part that reaches the last chunk hands the read-back on. Its host barrier also
    // covers the copies of earlier parts, which went to the same queue before it.
    const bool final_part = end == work.chunks.size();
    if (work.readback.buffer && final_part)
        memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    if (VK.vkEndCommandBuffer(cmd) != VK_SUCCESS) return 2;

    auto cbi = gfx::vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    cbi.commandBuffer = cmd;
    auto signal = gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    signal.semaphore = a.timeline;
    // Timeline values must rise with every signal. The counter is advanced only after the submit
    // succeeds, so nobody waits for a value that will not be signalled.
    signal.value = a.timeline_value + 1;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    auto si = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &signal;
    VkResult res;
    {
        std::lock_guard lock(*a.queue.mutex);
        res = VK.vkQueueSubmit2(a.queue.queue, 1, &si, VK_NULL_HANDLE);
    }
    if (res != VK_SUCCESS) {
        log_message(LOG_ERROR, "nvn.astcgpu",
                    "async compute: vkQueueSubmit2 failed (%d): transcodes go back to the frame's queue",
                    int(res));
        // The slot was not marked as submitted, so it stays idle and the work keeps its read-back.
        return 3;
    }
    a.timeline_value = signal.value;
    work.retire_value = a.timeline_value;
    work.readback_offset = readback_at;
    // Phases: 0 idle, 1 submitted and waiting for the timeline, 2 handled by a frame and waiting
    // for that frame to complete.
    s.phase = 1;
    s.wait_value = a.timeline_value;
    s.target = work.target;
    s.texture_id = work.texture_id;
    s.final_part = final_part;
    s.query_pair = tslot;
    s.texels = 0;
    for (size_t ci = first; ci < end; ++ci)
        s.texels += uint64_t(work.chunks[ci].width) * work.chunks[ci].rows * work.chunks[ci].layers;
    s.copies = std::move(copies);
    if (final_part && work.readback.buffer) {
        // The slot takes the read-back over with what to store it as.
        s.readback = work.readback;
        // Cleared so that release_work finds nothing and does not free or uncount a buffer the
        // slot now owns.
        work.readback = {};
        s.desc = cache_desc(work);
    }
    return 0;
}

void AstcGpuPipelines::land_async(Frame& frame, std::vector<AstcAsyncOutcome>& out) {
    if (!async_ || !async_->timeline) return;
    AstcAsync& a = *async_;
    // Passes whose landing frame has completed: their timing, and their read-back to the writer.
    for (const auto& p : a.slots) {
        AsyncSlot& s = *p;
        // Until the landing frame completes, its commands may still read the slot's out_buffer, so
        // the slot cannot be reused before then.
        if (s.phase != 2 || !frame_completed(s.reuse_serial, frame)) continue;
        // Slots with neither a timestamp nor a read-back were marked finished at landing and go
        // idle without a report.
        if (!s.finished) {
            out.push_back({AstcAsyncOutcome::kFinished, s.texture_id, s.texels, s.final_part, s.query_pair});
            if (s.readback.buffer) queue_cache_write({&device_, s.readback, std::move(s.desc), {}});
            // The writer has the buffer now; clearing it here keeps destroy_slot from freeing it a
            // second time.
            s.readback = {};
            s.desc = {};
        }
        s.phase = 0;
        s.finished = true;
        s.query_pair = -1;
    }
    // Read once, so the landing of slots and the retiring of buffers below judge by the same
    // value.
    const uint64_t reached = async_timeline_value();
    std::vector<AsyncSlot*> done;
    for (const auto& p : a.slots)
        if (p->phase == 1 && p->wait_value <= reached) done.push_back(p.get());
    // Slot order is not submission order once slots are reused: values 4, 5, 3 land as 3, 4, 5.
    // The parts of a work are thus reported in sequence, the final part last.
    std::sort(done.begin(), done.end(),
              [](const AsyncSlot* x, const AsyncSlot* y) { return x->wait_value < y->wait_value; });
    for (AsyncSlot* sp : done) {
        AsyncSlot& s = *sp;
        AstcAsyncOutcome o{AstcAsyncOutcome::kLanded, s.texture_id, s.texels, s.final_part, s.query_pair};
        // A texture may have changed since the submission, so staleness is checked here, just
        // before its copies would be recorded.
        gfx::Image* image = s.target && !s.target->stale() ? s.target->image() : nullptr;
        if (!s.target || s.target->stale()) {
            o.kind = AstcAsyncOutcome::kStale;
        } else if (!image || !image->image || s.copies.empty() || !frame.cmd) {
            o.kind = AstcAsyncOutcome::kFallback;
            s.target->to_cpu();
        } else {
            astc_copy_into_image(frame.cmd, image->image, VkImageLayout(s.target->layout()),
                                 s.out_buffer.buffer, s.copies.data(), uint32_t(s.copies.size()));
            // The value has already been reached, so the wait costs no time; it is there to make
            // the async queue's writes visible to the copies on the frame's queue.
            frame.wait_semaphore(a.timeline, s.wait_value); // the copies run after the async pass
        }
        if (o.kind != AstcAsyncOutcome::kLanded && s.readback.buffer) {
            // A changed texture's result is never stored.
            astc_readback_bytes().fetch_sub(s.readback.size);
            frame.transient.push_back(s.readback);
            s.readback = {};
        }
        out.push_back(o);
        s.target.reset();
        s.copies.clear();
        // Stale and fallback slots take this path too, so their timestamp slot is still reported
        // as finished and can be freed.
        s.phase = 2;
        s.reuse_serial = frame.serial;
        s.finished = s.query_pair < 0 && !s.readback.buffer;
    }
    // Stops at the first entry not yet reached; one behind it with a lower value just waits a
    // little longer.
    while (!a.pending_retire.empty() && a.pending_retire.front().first <= reached) {
        frame.transient.push_back(a.pending_retire.front().second);
        a.pending_retire.pop_front();
    }
}

bool AstcGpuPipelines::async_idle(const Frame& frame) {
    if (!async_) return true;
    // A phase 2 slot whose frame has completed counts as idle even before land_async sets it back
    // to 0, provided it has nothing left to report.
    for (const auto& s : async_->slots)
        if (s->phase == 1 || (s->phase == 2 && (!s->finished || !frame_completed(s->reuse_serial, frame))))
            return false;
    return async_->pending_retire.empty();
}

void AstcGpuPipelines::release_async(const Frame&) {
    if (!async_) return;
    // Does not wait for the GPU, so async_idle must have returned true for this frame. The
    // timeline is kept, and the next submit_async makes new slots.
    for (const auto& s : async_->slots)
        destroy_slot(device_, *s);
    async_->slots.clear();
    async_->next = 0;
}

void AstcGpuPipelines::retire_buffer(gfx::Buffer buffer, uint64_t value, Frame* frame) {
    if (!buffer.buffer) return;
    // A value of 0 means the buffer was in no async submission. Otherwise it is parked until the
    // timeline passes the value, and land_async then hands it to a frame.
    if (value && async_ && async_->timeline && async_timeline_value() < value) {
        async_->pending_retire.push_back({value, buffer});
    } else if (frame) {
        frame->transient.push_back(buffer);
    } else {
        defer_retire([d = &device_, buffer]() mutable { gfx::free_buffer(*d, buffer); });
    }
}

void AstcGpuPipelines::ensure_readback(AstcGpuWork& work) {
    if (!work.read_back || work.readback.buffer) return;
    // Made before the first chunk, within the limit of read-backs waiting for the writer; else
    // the work gives its read-back up (it is transcoded all the same, only not stored).
    const uint64_t total = astc_chunk_out_bytes(work, 0, work.chunks.size());
    // A buffer made after the first chunk would lack the start of the result, hence the test for
    // zero progress.
    if (work.progress == 0 && astc_readback_bytes().load() + total <= kReadbackLimit &&
        gfx::alloc_buffer(device_, total, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK,
                          work.readback, "nvn astc readback") == 0) {
        // Counts the allocated size, which may exceed the total asked for; every release subtracts
        // that same size, so the counter balances.
        astc_readback_bytes().fetch_add(work.readback.size);
        work.readback_offset = 0;
    } else {
        work.readback = {};
        work.read_back = false;
    }
}

AstcGpuCacheDesc AstcGpuPipelines::cache_desc(const AstcGpuWork& work) {
    const AstcGpuJob& job = work.job;
    // Block size in bytes: 8 for BC1, 16 otherwise.
    AstcGpuCacheDesc d{job.cache_name, job.cache_key, job.format, job.layers, work.kind == 2 ? 8u : 16u, {}};
    for (const AstcGpuJob::Level& l : job.levels)
        d.levels.push_back({l.width, l.height, l.depth, 0, 0});
    return d;
}

void AstcGpuPipelines::release_work(AstcGpuWork& work) {
    if (!work.readback.buffer) return;
    astc_readback_bytes().fetch_sub(work.readback.size);
    // Earlier parts may still be copying into the buffer, so it is retired against the work's last
    // submission instead of being freed here.
    retire_buffer(work.readback, work.retire_value);
    work.readback = {};
}

void AstcGpuPipelines::destroy_async() {
    if (!async_) return;
    AstcAsync& a = *async_;
    // A value of 0 means nothing was ever submitted, so there is nothing to wait for.
    if (a.timeline && a.timeline_value) {
        // Shut-down: what the async queue still runs ends first (bounded).
        auto wi = gfx::vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
        wi.semaphoreCount = 1;
        wi.pSemaphores = &a.timeline;
        wi.pValues = &a.timeline_value;
        VK.vkWaitSemaphores(device_.device, &wi, gfx::gpu_wait_timeout_ns());
    }
    for (const auto& s : a.slots)
        destroy_slot(device_, *s);
    for (auto& [value, buffer] : a.pending_retire)
        gfx::free_buffer(device_, buffer);
    if (a.timeline) VK.vkDestroySemaphore(device_.device, a.timeline, nullptr);
    // Back to the state before start_async, which may then set the path up anew.
    async_.reset();
}

} // namespace zelk::nvn
