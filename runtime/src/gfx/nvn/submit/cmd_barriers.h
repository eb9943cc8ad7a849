#pragma once
// Barriers recorded into a command buffer: global memory barriers, full and narrowed ones counted
// under the site (name, line) that asked for them in one of four fixed reason tables, which the
// reports turn into rates per frame; the update barrier, an image's layout barrier and the close
// of the memory-write window over the replay's state; the count of full barriers each command
// buffer got.
#include "gfx/vulkan/vk_api.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace zelk::nvn {

struct ReplayState;

struct BarrierReasonTable {
    struct Slot {
        std::atomic<uint64_t> key{0};
        std::atomic<const char*> site{nullptr};
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> report_mark{0};
        std::atomic<uint64_t> scene_mark{0};
    };
    Slot slots[256];
    std::atomic<uint64_t> overflow{0};
    std::atomic<uint64_t> overflow_report_mark{0};
    std::atomic<uint64_t> overflow_scene_mark{0};

    void count(const char* site, uint32_t line);
    // The count of a site by its text and line.
    uint64_t count_of(const char* site, uint32_t line) const;
    uint64_t total() const;
    void clear();
};

enum ReasonTableIndex : uint32_t {
    kFullBarriers = 0,
    kPassEnds,
    kPassesReopened,
    kNarrowedBarriers,
    kReasonTables
};
BarrierReasonTable& reason_table(uint32_t index);

// The stage and access masks of leaving and entering a layout.
struct LayoutMasks {
    VkPipelineStageFlags2 src_stages;
    VkAccessFlags2 src_access;
    VkPipelineStageFlags2 dst_stages;
    VkAccessFlags2 dst_access;
};
LayoutMasks layout_masks(uint32_t layout);

// One global memory barrier (synchronization2).
void memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                    VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access);
void full_barrier(VkCommandBuffer cmd, const char* site, uint32_t line);
void narrow_barrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                    VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access, const char* site,
                    uint32_t line);
// After transfer writes of buffer memory, into the current frame.
void update_barrier(ReplayState& rs, const char* site, uint32_t line);
// One image layout barrier over the subresource range (masks by layout when the replay narrows
// barriers, else all commands), counted in the image-barrier gauge.
void transition_image(ReplayState& rs, VkCommandBuffer cmd, VkImage image, uint32_t old_layout,
                      uint32_t new_layout, uint32_t aspect, uint32_t base_level, uint32_t level_count,
                      uint32_t base_layer, uint32_t layer_count);
void close_pending_wm(ReplayState& rs);
// Drops the compute window without its barrier (its close with the barrier: passes/passes.h).
void clear_compute_window(ReplayState& rs);
// Full barriers the calling thread recorded into the command buffer.
uint64_t cmd_stamp(VkCommandBuffer cmd);
void bump_cmd_stamp(VkCommandBuffer cmd);

// Reports: one table's rates since the last report, and the scene pair of the hitch log.
void reason_rates(uint32_t table, double frames, std::string& out);
void scene_reason_snapshot();
void scene_reason_report(const char* scene, double frames);
// The scene pair as the hitch log takes it (registered once the hitch log has its hook).
using SceneSnapshotFn = void (*)();
using SceneReportFn = void (*)(const char*, double);
SceneSnapshotFn scene_snapshot_hook();
SceneReportFn scene_report_hook();

} // namespace zelk::nvn
