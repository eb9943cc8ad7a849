// The draw commands run_list replays: DrawArrays, DrawElements and DrawIndirect. Each counts
// its primitives, lets replay_draw bind what the draw needs, and records the Vulkan draw;
// primitives Vulkan lacks (and 8-bit indices the device cannot read) are drawn from 32-bit
// index lists made on the CPU.
#include "core/log.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_mirror.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/passes/xfb_capture.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/replay/compute_overlap.h"
#include "gfx/nvn/replay/draw_dynamic.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/draw_scene.h"
#include "gfx/nvn/replay/draw_tables.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_stats.h"
#include "gfx/nvn/replay/shading_rate.h"
#include "gfx/nvn/replay/trace/draw_watch.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/staging_slice.h"
#include "gfx/vulkan/gpu_checkpoints.h"
#include "gfx/vulkan/vk_device.h"

#include <cstring>

namespace zelk::nvn {
namespace {

void skipped(ReplayState& rs) {
    ++rs.draws_skipped;
    count(kCntDrawsSkipped);
}

void drawn() {
    count(kCntDraws);
}

void count_primitives_of(ReplayState& rs, uint32_t mode, uint64_t n, uint32_t instances) {
    if (!rs.render_enabled) return;
    const uint64_t p = primitive_count(mode, n, rs.patch_size) * instances;
    rs.primitives_generated += p;
    if (rs.xfb_active) rs.feedback_written += p;
}

bool device_reads_u8_indices() {
    const gfx::Device* d = pipe_device();
    return d && d->index_type_uint8;
}

// Indices read on the CPU, widened to 32 bits; false when the range may not be read now.
bool read_indices(uint64_t address, uint32_t count, uint32_t size, std::vector<uint32_t>& out) {
    const uint8_t* p = static_cast<const uint8_t*>(cpu_readable(address, uint64_t(count) * size));
    if (!p) return false;
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (size == 1)
            out[i] = p[i];
        else if (size == 2) {
            uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            out[i] = v;
        } else {
            std::memcpy(&out[i], p + 4 * i, 4);
        }
    }
    return true;
}

// The game's 16- or 32-bit index buffer bound and drawn from; false (the draw skipped) when no
// buffer holds it.
bool draw_indexed_direct(ReplayState& rs, const cmd::DrawElements& p, uint32_t instances) {
    const uint64_t bytes = uint64_t(p.count) * index_size_bytes(p.type);
    nvn::BufRef r = mirror_buffer_at(p.index, bytes, kBindIndex);
    if (!r.buffer) r = nvn::buffer_at(p.index, bytes);
    if (!r.buffer) {
        ++draw_state().no_vertex_buffer;
        return false;
    }
    gfx::vk_entry_points.vkCmdBindIndexBuffer(rs.frame->cmd, r.buffer, r.offset,
                                              VkIndexType(vk_index_type(p.type)));
    gfx::vk_entry_points.vkCmdDrawIndexed(rs.frame->cmd, p.count, instances, 0, p.base_vertex,
                                          p.base_instance);
    return true;
}

// Once a draw is recorded: whether the next one that repeats it needs none of the per-draw
// steps besides its primitive count, its number and its call (DrawState::Unchanged).
void note_repeatable(ReplayState& rs, DrawState& ds) {
    const DrawState::Unchanged& u = ds.unchanged;
    ds.unchanged.quiet = u.valid && !emulated_primitive_kind(u.mode) &&
                         (!u.indexed || index_size_bytes(u.index_type) != 1) && !rs.compute_window.open &&
                         !rs.write_window.open && !overlap_group_open() && gpu_ranges_count() == 0 &&
                         !replay_stats_on() && gfx::gpu_checkpoint_mode() == gfx::CheckpointMode::off &&
                         !hudless_check_wanted() && !shading_rate_on() && draws_untraced() &&
                         draw_watch_idle(rs);
}

// Draws a converted list; false when nothing was drawn.
bool draw_list(ReplayState& rs, const std::vector<uint32_t>& list, uint32_t kind, uint32_t instances,
               int32_t vertex_offset, uint32_t first_instance) {
    const std::vector<uint32_t> converted = convert_indices(list, kind);
    if (converted.empty() || !upload_indices(rs, converted)) return false;
    gfx::vk_entry_points.vkCmdDrawIndexed(rs.frame->cmd, uint32_t(converted.size()), instances, 0,
                                          vertex_offset, first_instance);
    return true;
}

} // namespace

const void* cpu_readable(uint64_t address, uint64_t size) {
    if (!address || !size) return nullptr;
    const PoolHit hit = pool_lookup(address);
    if (!hit.pool || !hit.pool->storage || hit.offset > hit.pool->size || size > hit.pool->size - hit.offset)
        return nullptr;
    if (!no_pending_gpu_write(address, size)) return nullptr;
    if (overlaps_gpu_pools(address, size)) return nullptr;
    return reinterpret_cast<const void*>(hit.pool->storage + hit.offset);
}

bool no_pending_gpu_write(uint64_t address, uint64_t size) {
    return gpu_write_free_since(address, size, completed_serial_or_zero());
}

bool upload_indices(ReplayState& rs, const std::vector<uint32_t>& list) {
    if (!rs.frame || list.empty()) return false;
    const StagingSlice s = alloc_staging_slice(*rs.frame, list.size() * 4, 4);
    if (!s.buffer || !s.mapped) return false;
    std::memcpy(s.mapped, list.data(), list.size() * 4);
    gfx::vk_entry_points.vkCmdBindIndexBuffer(rs.frame->cmd, s.buffer, s.offset, VK_INDEX_TYPE_UINT32);
    return true;
}

void do_draw_arrays(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::DrawArrays>();
    const uint32_t mode = p.mode, first = p.first, n = p.count, base_instance = p.base_instance;
    const uint32_t instances = std::max(1u, p.instances);
    count_primitives_of(rs, mode, n, instances);
    if (!replay_draw(rs, mode, false, 0, nullptr)) return skipped(rs);
    trace_draw_arrays(rs, n, instances, first);
    watch_draw(rs);
    RstatsTimer timed(kRsCallTicks);
    if (const uint32_t kind = emulated_primitive_kind(mode)) {
        std::vector<uint32_t> list(n);
        for (uint32_t i = 0; i < n; ++i)
            list[i] = first + i;
        if (!draw_list(rs, list, kind, instances, 0, base_instance)) return;
    } else {
        gfx::vk_entry_points.vkCmdDraw(rs.frame->cmd, n, instances, first, base_instance);
    }
    drawn();
    snap_after_draw(rs);
    note_repeatable(rs, draw_state());
}

void do_draw_elements(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::DrawElements>();
    const uint32_t mode = p.mode, type = p.type, n = p.count;
    const uint32_t instances = std::max(1u, p.instances);
    const int32_t base_vertex = p.base_vertex;
    const uint32_t base_instance = p.base_instance;
    const uint64_t address = p.index;
    count_primitives_of(rs, mode, n, instances);
    draw_state().command_reads = {{address, address + uint64_t(n) * index_size_bytes(type)}};
    if (!replay_draw(rs, mode, true, type, nullptr)) return skipped(rs);
    trace_draw_elements(rs, n, type, instances, base_vertex, base_instance, address);
    watch_draw(rs);
    RstatsTimer timed(kRsCallTicks);
    const uint32_t size = index_size_bytes(type);
    const uint32_t kind = emulated_primitive_kind(mode);
    if (kind || size == 1) {
        // Read from guest memory only when nothing may still write it and the pool holds it all.
        std::vector<uint32_t> list;
        if (!read_indices(address, n, size, list)) {
            note_unimplemented("a draw whose indices are converted on the CPU cannot read them now (written "
                               "by the GPU or outside a pool)");
            return skipped(rs);
        }
        if (!draw_list(rs, list, kind, instances, base_vertex, base_instance)) return;
    } else if (!draw_indexed_direct(rs, p, instances)) {
        return skipped(rs);
    }
    drawn();
    snap_after_draw(rs);
    note_repeatable(rs, draw_state());
}

Repeated replay_repeated_draw(ReplayState& rs, DrawState& ds, const Cmd& c) {
    const DrawState::Unchanged& u = ds.unchanged;
    if (rs.bound_state_flags || !rs.frame || ds.cmd != rs.frame->cmd) return Repeated::no;
    if (c.opcode == kOpDrawArrays) {
        const auto p = c.args<cmd::DrawArrays>();
        if (u.indexed || p.mode != u.mode) return Repeated::no;
        const uint32_t instances = std::max(1u, p.instances);
        count_primitives_of(rs, p.mode, p.count, instances);
        ++rs.draw_number;
        gfx::vk_entry_points.vkCmdDraw(rs.frame->cmd, p.count, instances, p.first, p.base_instance);
        return Repeated::drawn;
    }
    const auto p = c.args<cmd::DrawElements>();
    if (!u.indexed || p.mode != u.mode || p.type != u.index_type) return Repeated::no;
    const uint32_t instances = std::max(1u, p.instances);
    count_primitives_of(rs, p.mode, p.count, instances);
    ++rs.draw_number;
    if (draw_indexed_direct(rs, p, instances)) return Repeated::drawn;
    skipped(rs);
    return Repeated::skipped;
}

void replay_indirect_draw(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::DrawIndirect>();
    const uint32_t mode = p.mode, type = p.type;
    const bool counted = p.from_buffer != 0;
    const uint32_t max_draws = std::max(1u, p.max_draws);
    const uint64_t stride_in = p.stride, index_address = p.index, indirect = p.indirect,
                   count_address = p.count_buffer;
    const bool indexed = type != 0xFFFFFFFFu;
    // The records (and the count); the indices an indexed record names are not known here.
    DrawState& reads = draw_state();
    reads.command_reads = {{indirect, indirect + std::max<uint64_t>(stride_in, 20) * max_draws}};
    if (counted && count_address) reads.command_reads.push_back({count_address, count_address + 4});
    reads.reads_unknown = indexed;
    if (!replay_draw(rs, mode, indexed, indexed ? type : 0, nullptr)) return skipped(rs);
    const uint32_t record = indexed ? 20 : 16;
    const uint32_t stride = stride_in ? uint32_t(stride_in) : record;
    const uint32_t kind = emulated_primitive_kind(mode);
    const uint32_t size = indexed ? index_size_bytes(type) : 0;
    VkCommandBuffer cmd = rs.frame->cmd;
    auto& vk = gfx::vk_entry_points;
    if (kind || (indexed && size == 1 && !device_reads_u8_indices())) {
        uint32_t draws = 1;
        if (counted && count_address) {
            const void* p = cpu_readable(count_address, 4);
            if (!p) {
                note_unimplemented("indirect draw conversion: the draw count is not readable by the CPU "
                                   "(written by the GPU)");
                return skipped(rs);
            }
            uint32_t n;
            std::memcpy(&n, p, 4);
            draws = std::min(max_draws, n);
        }
        bool any = false;
        for (uint32_t i = 0; i < draws; ++i) {
            const void* p = cpu_readable(indirect + uint64_t(i) * stride, record);
            if (!p) {
                note_unimplemented("indirect draw conversion: the arguments are not readable by the CPU "
                                   "(written by the GPU)");
                break;
            }
            uint32_t w[5] = {};
            std::memcpy(w, p, record);
            const uint32_t n = w[0], inst = w[1];
            if (!n || !inst) continue;
            std::vector<uint32_t> list;
            int32_t vertex_offset = 0;
            uint32_t first_instance = indexed ? w[4] : w[3];
            if (indexed) {
                std::memcpy(&vertex_offset, &w[3], 4);
                if (!read_indices(index_address + uint64_t(w[2]) * size, n, size, list)) {
                    note_unimplemented("indirect draw conversion: the indices are not readable by the CPU "
                                       "(written by the GPU)");
                    break;
                }
            } else {
                list.resize(n);
                for (uint32_t j = 0; j < n; ++j)
                    list[j] = w[2] + j;
            }
            count_primitives_of(rs, mode, n, inst);
            any = draw_list(rs, list, kind, inst, vertex_offset, first_instance) || any;
        }
        return any ? drawn() : skipped(rs);
    }
    const uint32_t draws = counted && count_address ? max_draws : 1;
    const nvn::BufRef args = nvn::buffer_at(indirect, uint64_t(draws - 1) * stride + record);
    if (!args.buffer) return skipped(rs);
    if (indexed) {
        const nvn::BufRef ib = nvn::buffer_at(index_address, 0);
        if (!ib.buffer) return skipped(rs);
        vk.vkCmdBindIndexBuffer(cmd, ib.buffer, ib.offset, VkIndexType(vk_index_type(type)));
    }
    if (counted && count_address) {
        const nvn::BufRef cb = nvn::buffer_at(count_address, 4);
        if (!cb.buffer) return skipped(rs);
        if (indexed)
            vk.vkCmdDrawIndexedIndirectCount(cmd, args.buffer, args.offset, cb.buffer, cb.offset, max_draws,
                                             stride);
        else
            vk.vkCmdDrawIndirectCount(cmd, args.buffer, args.offset, cb.buffer, cb.offset, max_draws, stride);
    } else if (indexed) {
        vk.vkCmdDrawIndexedIndirect(cmd, args.buffer, args.offset, 1, 20);
    } else {
        vk.vkCmdDrawIndirect(cmd, args.buffer, args.offset, 1, 16);
    }
    drawn();
}

void do_draw_xfb(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::DrawXfb>();
    const uint32_t mode = p.mode;
    const uint64_t control = p.control;
    static bool first = true;
    if (first) {
        first = false;
        log_message(LOG_INFO, "nvn.xfb", "replay: transform feedback draw (first): mode %u control %llx",
                    mode, (unsigned long long)control);
    }
    if (!rs.render_enabled) return;
    const gfx::Device* d = pipe_device();
    if (!d || !d->transform_feedback) {
        note_unimplemented("DrawTransformFeedback (the device has no VK_EXT_transform_feedback)");
        return skipped(rs);
    }
    int32_t slot = -1;
    for (const auto& [address, s] : rs.xfb_slots)
        if (address == control) slot = int32_t(s);
    const VkBuffer counter = xfb_counter_buffer(false);
    if (!counter || slot < 0 || !rs.xfb_saved[slot]) {
        trace_xfb_wrote_nothing(control);
        return skipped(rs);
    }
    if (emulated_primitive_kind(mode)) {
        note_unimplemented("DrawTransformFeedback of a quad/polygon/line-loop primitive");
        return;
    }
    end_pass(rs, false, "do_draw_xfb", 4514);
    full_barrier(rs.frame->cmd, "do_draw_xfb", 4515);
    if (!replay_draw(rs, mode, false, 0, nullptr)) return skipped(rs);
    const DrawState& ds = draw_state();
    uint32_t stride = 0;
    if (ds.key.attr_count && ds.key.first_stream >= 0) stride = uint32_t(rs.streams[ds.key.first_stream]);
    for (uint32_t s = 0; s < 16 && !stride; ++s)
        stride = uint32_t(rs.streams[s]);
    if (!stride) {
        note_unimplemented("DrawTransformFeedback with no vertex stream stride");
        return skipped(rs);
    }
    gfx::vk_entry_points.vkCmdDrawIndirectByteCountEXT(rs.frame->cmd, 1, 0, counter, 16 * uint64_t(slot), 0,
                                                       stride);
    drawn();
}

} // namespace zelk::nvn
