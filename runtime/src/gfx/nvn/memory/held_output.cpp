// Held compute output back into the pool: copy-back and fetch.
#include "gfx/nvn/memory/held_output.h"

#include "core/log.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/pool_mirror.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <atomic>

namespace zelk::nvn {
namespace {

// When set, this function replaces the whole default path of fetch_held_output, including its
// counters.
std::atomic<FetchHeldOutput> g_fetch{nullptr};
// g_bytes counts every recorded copy-back; g_fetched counts the bytes recorded through the default
// fetch path.
std::atomic<uint64_t> g_fetches{0}, g_fetched{0}, g_bytes{0};

// Makes the copies visible to the CPU and also to later GPU commands that use the same pool
// memory.
void host_read_barrier(VkCommandBuffer cmd) {
    memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

} // namespace

void record_full_barrier(VkCommandBuffer cmd) {
    constexpr VkAccessFlags2 rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    memory_barrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw);
}

// Records copies into the frame and returns their bytes; the data is in the pool only once that
// submission finishes. Size 0 selects every entry. The list stays locked while entries are read
// and updated.
uint64_t copy_back_compute_out(Frame& frame, uint64_t address, uint64_t size, const char* reason) {
    (void)reason;
    if (gpu_ranges_count() == 0) return 0;
    std::lock_guard<std::mutex> lock(compute_out_mutex());
    // Rows whose copy-back is not recorded yet, or that were written again since.
    const uint64_t first_page = size ? address & ~uint64_t(4095) : 0;
    // The request widens to whole pages: 16 bytes at 0x1010 become [0x1000, 0x2000), so an entry
    // at 0x1800 is copied as well.
    const uint64_t end_page = size ? (address + size + 4095) & ~uint64_t(4095) : ~uint64_t(0);
    uint64_t bytes = 0;
    for (GpuRange& e : gpu_ranges()) {
        if ((e.copyback_serial && !e.active) || !e.src_buffer || !e.dst_buffer) continue;
        if (!(e.address < end_page && first_page < ((e.address + e.size + 4095) & ~uint64_t(4095)))) continue;
        // One barrier before the first copy is enough for all of them; it makes the earlier shader
        // writes visible to the copies.
        if (bytes == 0) full_barrier(frame.cmd, "copy_barrier_in", 2000);
        VkBufferCopy region{e.src_offset, e.dst_offset, e.size};
        gfx::vk_entry_points.vkCmdCopyBuffer(frame.cmd, e.src_buffer, e.dst_buffer, 1, &region);
        // The entry stays listed with this frame's serial until drop_finished_output sees that
        // serial completed. A new registration sets active again and so calls for another copy.
        e.active = 0;
        e.copyback_serial = frame.serial;
        if (e.retained) e.write_serial = frame.serial;
        bytes += e.size;
    }
    if (bytes) host_read_barrier(frame.cmd);
    g_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return bytes;
}

// Collecting and removing happen under one lock, because the indexes are valid only while the list
// does not change and drop_pool_ranges expects the mutex to be held.
size_t drop_finished_output(uint64_t completed, std::vector<std::pair<uint64_t, uint64_t>>* ranges) {
    std::lock_guard<std::mutex> lock(compute_out_mutex());
    std::vector<size_t> done;
    auto& list = gpu_ranges();
    for (size_t i = 0; i < list.size(); ++i) {
        GpuRange& e = list[i];
        // An entry registered again after its copy-back holds newer output: it stays.
        if (!e.copyback_serial || e.copyback_serial > completed || e.retained || e.active) continue;
        done.push_back(i);
        if (ranges) ranges->emplace_back(e.address, e.size);
    }
    if (!done.empty()) drop_pool_ranges(done);
    return done.size();
}

void set_fetch_held_output(FetchHeldOutput fn) {
    g_fetch.store(fn, std::memory_order_release);
}

// Tests for overlap without submitting anything, then records the copy-back in a submission of its
// own and waits for it, so the calling thread blocks until the GPU is done.
void fetch_held_output(uint64_t address, uint64_t size, bool cpu) {
    if (FetchHeldOutput fn = g_fetch.load(std::memory_order_acquire)) return fn(address, size, cpu);
    if (!overlaps_gpu_pools(address, size)) return;
    g_fetches.fetch_add(1, std::memory_order_relaxed);
    size_t recorded = 0;
    const uint64_t serial =
        submit_and_wait([&](Frame& f) { recorded = copy_back_compute_out(f, address, size, "reader"); });
    g_fetched.fetch_add(recorded, std::memory_order_relaxed);
    // Entries are dropped only after a successful wait. This removes all output whose copy-back
    // has completed by now, not just the requested range.
    if (serial && wait_serial(serial)) drop_finished_output(completed_serial(), nullptr);
}

HeldOutputStats held_output_stats() {
    return {g_fetches.load(), g_fetched.load(), g_bytes.load()};
}

} // namespace zelk::nvn
