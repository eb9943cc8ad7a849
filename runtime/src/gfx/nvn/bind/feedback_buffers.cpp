/*
 * Creates and destroys the two buffers that carry texture pool marks from the GPU to the host.
 * Creation is all or nothing: if either allocation fails, the other is released and the caller
 * gets null, which means running without demotion. Retirement also destroys the descriptor pool,
 * so the GPU must have finished with its sets.
 */
#include "gfx/nvn/bind/feedback_buffers.h"

#include "core/log.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <atomic>

namespace zelk::gfx {
namespace {
std::atomic<FeedbackAlloc> g_alloc{nullptr};
}

void set_feedback_alloc_for_test(FeedbackAlloc alloc) {
    g_alloc.store(alloc);
}

PoolFeedback* make_pool_feedback(Device& d) {
    FeedbackAlloc alloc = g_alloc.load();
    // A lambda without captures converts to the plain function pointer type the test hook uses.
    if (!alloc)
        alloc = [](Device& dev, uint64_t size, VkBufferUsageFlags usage, uint32_t kind, Buffer& out,
                   const char* name) { return alloc_buffer(dev, size, usage, kind, out, name); };
    auto* f = new PoolFeedback;
    // Zero means success. The readback buffer is not attempted once the first allocation has
    // failed.
    const bool ok = alloc(d, kPoolFeedbackBytes,
                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                          BUFFER_DEVICE_LOCAL, f->feedback, "nvn pool feedback") == 0 &&
                    alloc(d, kPoolFeedbackBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, BUFFER_READBACK,
                          f->readback, "nvn pool feedback readback") == 0;
    if (ok) return f;
    free_pool_feedback(d, f);
    log_message(LOG_WARN, "nvn.resid", "pool feedback buffer failed: textures are no longer demoted");
    warn_no_demotion();
    return nullptr;
}

void free_pool_feedback(Device& d, PoolFeedback* f) {
    if (!f) return;
    // Checking each buffer lets this also clean up a half-built pair.
    if (f->feedback.buffer) free_buffer(d, f->feedback);
    if (f->readback.buffer) free_buffer(d, f->readback);
    delete f;
}

void warn_no_demotion() {
    static std::atomic<bool> warned{false};
    // The exchange lets exactly one caller through, even when threads race.
    if (warned.exchange(true)) return;
    log_message(LOG_WARN, "nvn.resid",
                "a shader that samples through the texture pools could not be marked: textures are no longer "
                "demoted ([gfx] residency)");
}

void retire_pool_pair(Device& d, VkDescriptorPool pool, PoolFeedback* f) {
    if (pool) {
        // Destroying the pool frees its sets, so they are gone before the buffers.
        vk_entry_points.vkDestroyDescriptorPool(d.device, pool, nullptr);
        vk_descriptor_pools_gauge().sub(1);
    }
    free_pool_feedback(d, f);
}

} // namespace zelk::gfx
