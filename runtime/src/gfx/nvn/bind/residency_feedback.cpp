/*
 * Makes and frees the pair of buffers that carries pool feedback from the GPU to the host. The
 * readback buffer is asked for only after the device buffer was made, and a failure of either
 * sends the half-made pair through free_pool_feedback, so a caller gets both buffers or null.
 */
#include "gfx/nvn/bind/residency_feedback.h"

#include "core/log.h"
#include "gfx/nvn/shaders/marking_failed.h"

namespace zelk::nvn {

PoolFeedback* make_pool_feedback(gfx::Device& device, FeedbackAlloc alloc) {
    auto* f = new PoolFeedback;
    // Storage lets the shaders write the words, transfer source the copy to the readback buffer,
    // transfer destination the clear.
    const VkBufferUsageFlags device_usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                            VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (alloc(device, kPoolFeedbackBytes, device_usage, gfx::BUFFER_DEVICE_LOCAL, f->feedback,
              "nvn pool feedback") == 0 &&
        alloc(device, kPoolFeedbackBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, f->readback,
              "nvn pool feedback readback") == 0)
        return f;
    free_pool_feedback(device, f);
    log_message(LOG_WARN, "nvn.resid", "pool feedback buffer failed: textures are no longer demoted");
    // Without the words the residency passes cannot tell which pool textures are in use.
    nvn::note_marking_failed();
    return nullptr;
}

void free_pool_feedback(gfx::Device& device, PoolFeedback* f) {
    if (!f) return;
    if (f->feedback.buffer) gfx::free_buffer(device, f->feedback);
    if (f->readback.buffer) gfx::free_buffer(device, f->readback);
    delete f;
}

} // namespace zelk::nvn
