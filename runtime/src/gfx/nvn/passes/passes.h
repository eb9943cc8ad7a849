#pragma once
// The replay's render passes on dynamic rendering: ensure_pass keeps the open pass while the
// bound targets stay the same and otherwise ends it and begins one over them (attachment views,
// layouts, one render scale for all attachments); end_pass ends it under a reason, deferring the
// barrier through the list of attachments written by ended passes; every pass end, reopening and
// barrier is counted by its reason. Render thread only.
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::nvn {

class Texture;
struct ShaderInfo;
namespace gpu {
struct TexGpu;
}

// True when a pass is open on the bound targets afterwards; viewport_extent lets a draw without
// targets get a pass of its viewports' extent.
bool ensure_pass(ReplayState& rs, bool depth_read_only, bool viewport_extent);
// Ends the open pass for a reason; with defer_barrier the barrier may wait in pass_writes.
// Without an open pass, defer_barrier false orders the pending pass writes with a full barrier.
void end_pass(ReplayState& rs, bool defer_barrier, const char* site, uint32_t line);
// A pass is open over exactly the bound targets.
bool targets_match_pass(const ReplayState& rs);
void count_reason(uint32_t table, const char* site, uint32_t line);
void note_pass_write(Texture* texture, uint32_t layout);
// Attachments written by ended passes that no full barrier ordered yet.
uint64_t pass_end_list_size();
// Whether draws read buffers since the last call (the pass end orders later writes after them).
void note_draw_reads();
bool take_draw_reads();
// The pass end before a transfer: a narrow barrier in place of the full one when the replay
// narrows transfer pass ends ([nvn] narrow_transfer_pass_ends).
void end_pass_for_transfer(ReplayState& rs, const char* site, uint32_t line);
// Closes the compute window: its full barrier ("cs_close") only when no full barrier was recorded
// into its command buffer since it opened (an open pass is ended first).
void close_compute_window(ReplayState& rs);
// Drops the replay's counted references (pass_writes) and the closed-pass record.
void release_used_objs();

struct Extent2 {
    uint32_t width = 0, height = 0;
};
// The render area the bound viewports reach, capped by the device's framebuffer limits.
Extent2 viewport_extent(const ReplayState& rs);
Extent2 viewport_extent_of(const float (*viewports)[4], uint32_t count, uint32_t max_width,
                           uint32_t max_height);

// The attachment of a bound target.
PassAttachment describe_target(const RenderTarget& target);
VkImageView attachment_view(Texture* texture, uint32_t level, uint32_t base_layer, uint32_t layer_count,
                            uint32_t format);
uint32_t attachment_format(const gpu::TexGpu* gpu, uint32_t requested);
float target_render_scale(Texture* texture);
uint64_t pass_key_hash(uint32_t color_count, const PassAttachment* colors, const PassAttachment* depth);

// The frame number the pass labels restart at (the present count by default).
void set_pass_label_frame(uint64_t frame);

// The fragment-shader label inside the pass label ([nvn] pass_labels 2): the draw watch opens
// one for consecutive draws of a program; the pass end and the game's debug groups close it
// before their own labels.
struct FsLabel {
    bool open = false;
    const ShaderInfo* program = nullptr;
    char text[16] = {};
};
FsLabel& fs_label();
// Closes an open fragment-shader label; the text of the open one, null when none is open.
void close_fs_label(const ReplayState& rs);
const char* open_fs_label();

} // namespace zelk::nvn
