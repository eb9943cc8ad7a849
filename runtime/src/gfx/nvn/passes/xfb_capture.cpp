/*
 * Keeps one counter buffer, made on demand, and ends a running transform-feedback capture into it.
 * end_xfb stores the byte counter of the current slot, then sets flags in the replay state so that
 * the next begin knows to resume and whether a counter was saved.
 */
#include "gfx/nvn/passes/xfb_capture.h"

#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"

namespace zelk::nvn {
namespace {

struct XfbCounter {
    gfx::Buffer buffer;
    bool failed = false;
};
XfbCounter& counter() {
    static XfbCounter c;
    return c;
}

} // namespace

VkBuffer xfb_counter_buffer(bool make) {
    XfbCounter& c = counter();
    gfx::Device* d = gpu_device();
    // After a failed allocation no further one is tried until release_xfb_counter resets the
    // record.
    if (!c.buffer.buffer && make && d && !c.failed) {
        if (gfx::alloc_buffer(*d, 4096,
                              VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT |
                                  VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              gfx::BUFFER_UPLOAD, c.buffer, "nvn xfb counter") != 0)
            c.failed = true;
    }
    return c.buffer.buffer;
}

void release_xfb_counter() {
    XfbCounter& c = counter();
    if (c.buffer.buffer && gpu_device()) gfx::free_buffer(*gpu_device(), c.buffer);
    c = XfbCounter{};
}

void end_xfb(ReplayState& rs) {
    if (!rs.xfb_begun) return;
    const VkBuffer counter = xfb_counter_buffer(false);
    // Slot 2 keeps its counter at byte 32.
    const VkDeviceSize at = 16 * rs.xfb_slot;
    if (rs.frame) {
        if (counter)
            gfx::vk_entry_points.vkCmdEndTransformFeedbackEXT(rs.frame->cmd, 0, 1, &counter, &at);
        else
            gfx::vk_entry_points.vkCmdEndTransformFeedbackEXT(rs.frame->cmd, 0, 0, nullptr, nullptr);
    }
    // These flags change even without a frame to record into.
    rs.xfb_begun = false;
    rs.xfb_resume = true;
    rs.xfb_saved[rs.xfb_slot] = counter != VK_NULL_HANDLE;
}

} // namespace zelk::nvn
