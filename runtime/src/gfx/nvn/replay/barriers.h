#pragma once
// Every pipeline barrier of the replay goes through here: full, narrow and update barriers, the
// layout transition of a texture, the pass end before a transfer and the closing of the
// memory-write window. Each memory barrier is counted under the site (name, line) that asked for
// it in one of four fixed reason tables, which the reports turn into rates per frame.
#include "gfx/vulkan/vk_api.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct Frame;
namespace gpu {
struct TexGpu;
}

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
// Moves the whole image (every level and layer) to the layout and records it; nothing when it is there.
void set_image_layout(ReplayState& rs, VkCommandBuffer cmd, gpu::TexGpu& image, uint32_t new_layout);
// Moves the texture's whole image into the layout (nothing without an image or when it is there).
void transition_texture(Texture* texture, Frame& frame, uint32_t new_layout);
void end_pass_for_transfer(ReplayState& rs, const char* site, uint32_t line);
void close_pending_wm(ReplayState& rs);
// Closes the compute window: its full barrier ("cs_close") only when no full barrier was recorded
// into its command buffer since it opened. clear_compute_window drops it without a barrier.
void close_compute_window(ReplayState& rs);
void clear_compute_window(ReplayState& rs);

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
