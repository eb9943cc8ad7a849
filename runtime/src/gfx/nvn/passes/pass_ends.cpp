// Pass ends and what they leave behind: the closed-pass record for the reopening statistics and
// pass_writes, the attachments written by ended passes whose barrier waits until a later pass
// reuses them (then a narrow attachment barrier) or a full barrier orders everything.
#include "gfx/nvn/passes/pass_records.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/passes/xfb_capture.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <cstdio>

namespace zelk::nvn {

// Allocated once and never destroyed, so the texture references in the list aren't dropped by a
// static destructor at exit.
PassRecords& pass_records() {
    static PassRecords* r = new PassRecords;
    return *r;
}

void count_reason(uint32_t table, const char* site, uint32_t line) {
    if (table >= kReasonTables) return;
    if (((uint64_t(line) << 48) | (reinterpret_cast<uint64_t>(site) & 0xFFFFFFFFFFFFull)) == 0) return;
    reason_table(table).count(site, line);
}

// Keeps one entry per texture: a repeated write only marks the existing entry unsettled again. The
// entry shares ownership, so the texture outlives the wait for its barrier.
void note_pass_write(Texture* texture, uint32_t layout) {
    if (!texture) return;
    gpu::TexGpu* g = ensure_texture_gpu(texture);
    if (!g) return;
    for (PassWrite& w : pass_records().writes)
        if (w.texture.get() == texture) {
            w.settled = false;
            return;
        }
    pass_records().writes.push_back({Ref<Texture>::share(texture), layout, false});
}

uint64_t pass_end_list_size() {
    return pass_records().writes.size();
}

namespace {
bool g_draw_reads = false;
} // namespace
void note_draw_reads() {
    g_draw_reads = true;
}
// Reading clears the flag, so each end_pass learns only of reads noted since the previous one.
bool take_draw_reads() {
    const bool r = g_draw_reads;
    g_draw_reads = false;
    return r;
}

FsLabel& fs_label() {
    static FsLabel label;
    return label;
}

// The open flag is cleared even without a frame or the debug label function, so the state can't
// stay open when no end command can be recorded.
void close_fs_label(const ReplayState& rs) {
    FsLabel& l = fs_label();
    if (!l.open) return;
    l.open = false;
    l.program = nullptr;
    if (rs.frame && gfx::vk_entry_points.vkCmdEndDebugUtilsLabelEXT)
        gfx::vk_entry_points.vkCmdEndDebugUtilsLabelEXT(rs.frame->cmd);
}

const char* open_fs_label() {
    const FsLabel& l = fs_label();
    return l.open ? l.text : nullptr;
}

// Without the setting, tracked barriers or a frame this is a plain end_pass with a full barrier.
// Otherwise the attachment barriers are deferred and only a transfer-to-transfer dependency may be
// added.
void end_pass_for_transfer(ReplayState& rs, const char* site, uint32_t line) {
    if (!replay_settings().narrow_transfer_pass_ends || !rs.tracked_barriers || !rs.frame) {
        end_pass(rs, false, site, line);
        return;
    }
    // Taken before end_pass, which resets draw_wrote and may change the list.
    const bool wrote = rs.draw_wrote || pass_end_list_size() != 0;
    const uint64_t before = cmd_stamp(rs.frame->cmd);
    end_pass(rs, true, site, line);
    // The stamp is compared so that the narrow barrier is added only if end_pass left the command
    // buffer's stamp as it was.
    if (wrote && cmd_stamp(rs.frame->cmd) == before)
        narrow_barrier(rs.frame->cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, site, line);
}

// The barrier is recorded only if the window belongs to the current command buffer and the stamp
// hasn't moved since it was stored. The window is reset in either case.
void close_compute_window(ReplayState& rs) {
    DeferredWindow& w = rs.compute_window;
    if (w.open && rs.frame && rs.frame->cmd == w.cmd && cmd_stamp(w.cmd) == w.stamp) {
        // Draws that ran inside the window may have left their pass open: no barrier in there.
        if (rs.pass.open) end_pass(rs, false, "cs_close", 5095);
        // Checked again because the end_pass above records a full barrier itself, and a second one
        // would be redundant.
        if (cmd_stamp(w.cmd) == w.stamp) full_barrier(w.cmd, "cs_close", 5095);
    }
    w.reset();
}

// Clearing the list drops its texture references without recording any barrier.
void release_used_objs() {
    pass_records().writes.clear();
    pass_records().closed = ClosedPass{};
}

// With defer_barrier the attachment writes go to the list instead of a barrier, provided barriers
// are tracked and the pass wrote nothing outside its attachments. In other cases a full barrier
// settles the list at once.
void end_pass(ReplayState& rs, bool defer_barrier, const char* site, uint32_t line) {
    PassRecords& pr = pass_records();
    // Rendering may not end while feedback captures; the resume flag continues the capture.
    end_xfb(rs);
    // With no pass open, a call that doesn't defer still has to flush writes left by earlier
    // passes; an empty list records nothing.
    if (!rs.pass.open || !rs.frame) {
        if (!defer_barrier && !pr.writes.empty() && rs.frame) {
            full_barrier(rs.frame->cmd, site, line);
            pr.writes.clear();
        }
        return;
    }
    auto& vk = gfx::vk_entry_points;
    OpenPass& p = rs.pass;
    count_reason(kPassEnds, site, line);
    pr.closed.valid = true;
    pr.closed.color_count = p.color_count;
    for (uint32_t i = 0; i < 8; ++i)
        pr.closed.colors[i] = i < p.color_count ? p.colors[i] : PassAttachment{};
    pr.closed.depth = p.depth;
    pr.closed.site = site;
    pr.closed.line = line;
    // Labels close in reverse order of opening, so the shader label goes before the pass label,
    // and both before rendering ends.
    close_fs_label(rs);
    if (p.label_open && vk.vkCmdEndDebugUtilsLabelEXT) vk.vkCmdEndDebugUtilsLabelEXT(rs.frame->cmd);
    vk.vkCmdEndRendering(rs.frame->cmd);
    p.open = false;
    p.label_open = false;
    if (const GpuContext* g = gpu_ctx(); g && g->pass_timestamps) {
        char label[112];
        std::snprintf(label, sizeof label, "pass %ux%u c%u:%d d%d%s", p.width, p.height, p.color_count,
                      int(p.formats[0]), int(p.formats[8]), p.depth_read_only ? " ro" : "");
        rs.frame->write_timestamp(
            label, uint32_t(std::min<uint64_t>(gpu_counters()[kCntDraws] - p.draws_at_begin, 0xFFFFFFFFu)));
    }
    if (rs.census_active) ++rs.census_passes;
    // Taken before the branch, so the flag is consumed on both paths and can't leak into the next
    // pass. The access masks in the barrier below are 0 because a write after a read needs only
    // execution order, not a cache flush.
    const bool draws_read_pools = take_draw_reads();
    if (defer_barrier && rs.tracked_barriers && !p.writes_outside) {
        for (uint32_t i = 0; i < p.color_count && i < 8; ++i)
            note_pass_write(p.colors[i].texture, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        if (!p.depth_read_only)
            note_pass_write(p.depth.texture, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        // What the pass's draws read from pools (vertices, indices, indirect arguments, shader
        // bindings) may be written next by a copy or a fill: those wait for the reads.
        if (draws_read_pools)
            narrow_barrier(rs.frame->cmd,
                           VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT |
                               VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                               VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT,
                           0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, "end_pass draw reads", 0);
    } else {
        // The full barrier covers the writes of earlier passes too, so their entries can go.
        full_barrier(rs.frame->cmd, site, line);
        pr.writes.clear();
    }
    p.writes_outside = false;
    rs.draw_wrote = false;
    rs.bound_state_flags = kBoundAll;
}

} // namespace zelk::nvn
