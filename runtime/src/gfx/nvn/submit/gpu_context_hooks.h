#pragma once
// What the floors above the GPU context do at its steps: they keep objects on its device (the
// textures, the bindings, the passes' clear pipelines, the memory pools' imports, copies and
// mirror, the replay's statics) and release them at its tear-down, take part in each submission
// (the pools' copy buffers and mirror, the replay of recorded lists and its state), and take its
// timings (the GPU statistics). The back end's start fills them before the first bring-up
// (gfx/nvn/start/back_end_hooks.h); an unset hook is skipped.
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>
#include <vector>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

class CmdList;
struct Frame;
struct ReplayState;

struct GpuContextHooks {
    // At the bring-up, before the render thread starts: the rooms' gauges and lines on the device.
    void (*came_up)(gfx::Device& device) = nullptr;
    // The bindings' pool set layout, which the context hands to the pipelines.
    VkDescriptorSetLayout (*pool_set_layout)() = nullptr;
    // The GPU statistics: frames per report (0: off), set at each bring-up, and one
    // submission's GPU and busy times under its frame key (only while they are on).
    void (*stats_frames)(int64_t frames) = nullptr;
    void (*frame_times)(int64_t frame_key, double gpu_ns, double busy_ns) = nullptr;
    // The replay state every submission carries (Frame::replay), and the replay of recorded
    // lists as a submission's work.
    ReplayState* (*replay_state)() = nullptr;
    void (*replay_lists)(Frame& frame, const std::vector<Ref<CmdList>>& lists) = nullptr;
    // Before a submission records: the pools' copy buffers take the guest's bytes, due imports
    // are retried. Once its command buffer began: the pool mirror's part.
    void (*submission_begins)() = nullptr;
    void (*recording_begins)(Frame& frame) = nullptr;
    // After a submission that used a copy buffer completed: the GPU's writes go back to the guest.
    void (*copy_back)() = nullptr;
    // The tear-down on the render thread, every submission completed: what the rooms hold on the
    // device, in two steps; the destroys the first step queued run between them.
    void (*release)() = nullptr;
    void (*release_rest)() = nullptr;
    // The tear-down with the queue idle and the render thread gone: the upload ring goes with its
    // device (a later device may be made at the same address).
    void (*released)() = nullptr;
};
void set_gpu_context_hooks(const GpuContextHooks& hooks);
const GpuContextHooks& gpu_context_hooks();

} // namespace zelk::nvn
