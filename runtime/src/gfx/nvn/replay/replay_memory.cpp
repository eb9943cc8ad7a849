// Memory writes at their place in the command order (uniform updates, reports, event values)
// with the memory-write window, the counters and reports, and the synchronisation commands.
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/memory/pending_buffer_ops.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/passes/xfb_capture.h"
#include "gfx/nvn/replay/draw_dynamic.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/staging_slice.h"
#include "gfx/vulkan/vk_device.h"

#include "guest/memory_regions.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zelk::nvn {
namespace {

// Counts writes that found no covering buffer and unaligned writes that got no upload slice.
std::atomic<uint64_t> g_dropped_writes{0};

void remember_report(uint64_t address, uint64_t value) {
    auto& values = submission_counters();
    // Bounds the map: once it holds more than 65536 addresses, the next new address empties it
    // first. Updating a known address never does.
    if (values.size() > 65536 && !values.count(address)) values.clear();
    values[address] = value;
}

void write_report(ReplayState& rs, uint64_t address, uint64_t value, bool batchable) {
    // A report is 16 bytes, the value in the first 8 and the timestamp in the last 8.
    const uint64_t report[2] = {value, replay_clock_ns()};
    do_write_memory(rs, address, report, 16, batchable);
}

// The query pool of a counter, made on first use and never retried after a failure.
VkQueryPool query_pool(QueryState& q, VkQueryType type, uint32_t count, VkQueryPipelineStatisticFlags stats) {
    // After a failure this returns null at once, so callers can ask each time and take their
    // fallback without another creation attempt.
    if (q.pool || q.failed) return q.pool;
    gfx::Device* dev = gpu_device();
    if (!dev) return VK_NULL_HANDLE;
    VkQueryPoolCreateInfo ci =
        gfx::vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    ci.queryType = type;
    ci.queryCount = count;
    ci.pipelineStatistics = stats;
    if (gfx::vk_entry_points.vkCreateQueryPool(dev->device, &ci, nullptr, &q.pool) != VK_SUCCESS) {
        q.pool = VK_NULL_HANDLE;
        q.failed = true;
    }
    return q.pool;
}

void end_query(VkCommandBuffer cmd, QueryState& q, bool indexed) {
    // Nothing happens when no query runs, so callers need no check of their own. The ended slot is
    // kept in last_ended, since that is where copy_query_report finds the result.
    if (q.active < 0) return;
    if (indexed && gfx::vk_entry_points.vkCmdEndQueryIndexedEXT)
        gfx::vk_entry_points.vkCmdEndQueryIndexedEXT(cmd, q.pool, uint32_t(q.active), 0);
    else
        gfx::vk_entry_points.vkCmdEndQuery(cmd, q.pool, uint32_t(q.active));
    q.last_ended = q.active;
    q.active = -1;
}

// The GPU answer of a query copied into the report at the address (value 0 and a timestamp are
// written first, so the CPU sees a report even when the copy cannot be made).
void copy_query_report(ReplayState& rs, QueryState& q, uint64_t address, uint32_t line) {
    // The count is not known while recording, so all ones is remembered in place of a value.
    remember_report(address, ~0ull);
    // This write must not be batched. Its own barrier orders the zero before the query copy to the
    // same address; without it the zero could land last and wipe out the result.
    write_report(rs, address, 0, false);
    const nvn::BufRef r = nvn::buffer_at(address, 16);
    // Vulkan wants an 8-byte aligned offset for 64-bit results. When that fails, or no query has
    // ended, the report keeps the value 0 and its timestamp.
    if (!r.covers || q.last_ended < 0 || (r.offset & 7)) return;
    // An occlusion or single-statistic query writes one 8-byte value, which leaves the timestamp
    // at +8 in place. A transform feedback stream query writes two and covers it. The wait flag
    // makes the GPU hold the copy until the result is there.
    gfx::vk_entry_points.vkCmdCopyQueryPoolResults(rs.frame->cmd, q.pool, uint32_t(q.last_ended), 1, r.buffer,
                                                   r.offset, 16,
                                                   VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    note_buffer_op(r.buffer);
    note_replay_gpu_write(rs, address, 16, 3);
    update_barrier(rs, "run_list", line);
}

// Ranges exclude their end, so writes that only touch do not overlap: 0x1000 to 0x1100 and 0x1100
// to 0x1200 can share a barrier.
bool overlaps(const DeferredWindow& w, uint64_t a, uint64_t e) {
    for (auto& [s, t] : w.ranges)
        if (s < e && a < t) return true;
    return false;
}

} // namespace

uint64_t dropped_memory_writes() {
    return g_dropped_writes.load(std::memory_order_relaxed);
}

void note_replay_gpu_write(ReplayState& rs, uint64_t address, uint64_t size, uint32_t kind) {
    // keep_dirty is set along with the flags, so any caller may change what the next draw has to
    // bind just by noting a write.
    if (note_gpu_write(address, size, kind)) {
        // Descriptors and vertex buffers over pages whose mirror went stale are bound again.
        rs.bound_state_flags |= kBoundDescriptors | kBoundVertexBuffers;
        rs.keep_dirty = true;
    }
}

// Records the write at its place in the command order, outside any render pass. A batched write
// joins the open window and leaves its closing barrier to close_pending_wm; an unbatched one gets
// its barrier at once and ends the window. Data is taken during the call, so callers may pass a
// local variable.
void do_write_memory(ReplayState& rs, uint64_t address, const void* data, uint32_t length, bool batchable) {
    if (!rs.frame || !length) return;
    const bool batch = batchable && replay_settings().batch_ubo_updates;
    DeferredWindow& w = rs.write_window;
    // The stamp is taken on both sides of end_pass to learn whether ending the pass changed it; if
    // it did, no further barrier is recorded before the write.
    const uint64_t s0 = cmd_stamp(rs.frame->cmd);
    end_pass(rs, false, "do_write_memory", 5742);
    const VkCommandBuffer cmd = rs.frame->cmd;
    const uint64_t s1 = cmd_stamp(cmd);
    bool need = true;
    if (s1 != s0)
        need = false;
    else if (batch && w.open && cmd == w.cmd && s0 == w.stamp)
        need = overlaps(w, address, address + length);
    if (need) {
        full_barrier(cmd, "do_write_memory", 5750);
        // The barrier has ordered all earlier writes, so their ranges no longer matter for the
        // overlap test.
        w.reset();
    }
    const nvn::BufRef r = nvn::buffer_at(address, length);
    if (!r.covers) {
        g_dropped_writes.fetch_add(1, std::memory_order_relaxed);
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            log_message(LOG_WARN, "nvn.replay",
                        "a GPU memory write at 0x%llx (%u bytes) lies in no usable memory pool: dropped "
                        "(reports and event values there stay unwritten)",
                        (unsigned long long)address, length);
        // Nothing was written, so the window takes the current stamp and stays usable for the next
        // batched write.
        if (w.open) w.stamp = cmd_stamp(cmd);
        return;
    }
    note_replay_gpu_write(rs, address, length, 3);
    note_buffer_op(r.buffer);
    auto& vk = gfx::vk_entry_points;
    if ((r.offset & 3) == 0 && (length & 3) == 0) {
        vk.vkCmdUpdateBuffer(cmd, r.buffer, r.offset, length, data);
    } else {
        // vkCmdUpdateBuffer wants 4-byte offsets and sizes: the bytes go through an upload slice.
        const StagingSlice s = alloc_staging_slice(*rs.frame, length, 16);
        if (!s.buffer) {
            // Without a slice the bytes have nowhere to go, so the write is given up and counted
            // like one outside every pool.
            g_dropped_writes.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::memcpy(s.mapped, data, length);
        const VkBufferCopy region{s.offset, r.offset, length};
        vk.vkCmdCopyBuffer(cmd, s.buffer, r.buffer, 1, &region);
    }
    if (batch) {
        if (!w.open) w.ranges.clear();
        // The range is kept so that a later write to the same bytes is ordered after this one.
        w.ranges.emplace_back(address, address + length);
        w.open = true;
        w.cmd = cmd;
        w.stamp = cmd_stamp(cmd);
    } else {
        // An unbatched write is visible to the commands that follow as soon as this returns, which
        // copy_query_report relies on.
        update_barrier(rs, "do_write_memory", 5768);
        w.reset();
    }
    gpu_mark(rs, "write memory");
}

void do_update_uniform_buffer(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::UpdateUniformBuffer>();
    uint64_t size = p.n;
    const uint32_t held = c.items_held<cmd::UpdateUniformBuffer>();
    // The payload is passed on by pointer, so a larger size would read into the next record or
    // past the list.
    if (size > held) size = held; // a size beyond the record's bytes
    if (size < 4) return;
    // Sizes are rounded down to whole words: 19 bytes write 16, and fewer than 4 write nothing.
    // The offset is not rounded, so do_write_memory may still take its upload slice path.
    do_write_memory(rs, p.buffer + p.offset, c.tail<cmd::UpdateUniformBuffer>(), uint32_t(size & ~3ull),
                    true);
}

void do_report_value(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::ReportValue>();
    const uint64_t address = p.address;
    if (!address) return;
    const uint64_t value = p.value;
    remember_report(address, value);
    write_report(rs, address, value, replay_settings().batch_reports);
}

// Type 1 is answered by its GPU query. Types 13 and 14 use the GPU query if do_reset_counter
// started one, else the CPU totals. Types 0 and 16 report 0 with a timestamp, and the others
// report 1.
void do_report_counter(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::ReportCounter>();
    const uint32_t type = p.counter;
    const uint64_t address = p.address;
    const bool batched = replay_settings().batch_reports;
    // If the occlusion pool cannot be made, type 1 falls through to the bottom and reports 1, so
    // the game still gets a non-zero answer.
    if (type == 1 && query_pool(rs.occlusion, VK_QUERY_TYPE_OCCLUSION, 256, 0)) {
        // The query was begun outside a render pass, and Vulkan then requires it to end outside
        // one.
        end_pass(rs, false, "run_list", 6209);
        end_query(rs.frame->cmd, rs.occlusion, false);
        if (address) copy_query_report(rs, rs.occlusion, address, 6223);
        return;
    }
    if (type == 13 || type == 14) {
        QueryState& q = type == 13 ? rs.pipeline_stats : rs.xfb_stream;
        if (q.active >= 0) {
            end_pass(rs, false, "run_list", 6231);
            end_query(rs.frame->cmd, q, type == 14);
            if (address) {
                copy_query_report(rs, q, address, 6243);
                if (type == 14) {
                    const uint64_t ts = replay_clock_ns();
                    // The stream query's second result has just been copied over the timestamp
                    // half of the report, so the time is written again after it.
                    do_write_memory(rs, address + 8, &ts, 8, false);
                }
            }
            return;
        }
        // No query runs when the window was found to hold direct draws only or the device lacks
        // the query type, so the totals kept on the CPU are the answer.
        const uint64_t value = type == 13 ? rs.primitives_generated : rs.feedback_written;
        if (address) {
            remember_report(address, value);
            write_report(rs, address, value, batched);
        }
        return;
    }
    uint64_t value = 0;
    if (type != 0 && type != 16) {
        note_unimplemented("statistics counters other than samples passed, primitives generated and feedback "
                           "primitives written are reported as non-zero");
        value = 1;
        if (address && replay_settings().stat_counters_once) {
            auto& once = rs.stat_once;
            // An address already served is left as it is: neither its value nor its timestamp is
            // written again until the list is emptied.
            if (std::find(once.begin(), once.end(), address) != once.end()) return;
            if (once.size() >= 4096) once.clear(); // remembers 4096 addresses, then forgets them all
            once.push_back(address);
        }
    }
    if (address) {
        remember_report(address, value);
        write_report(rs, address, value, batched);
    }
}

namespace {

// Scans the rest of the reset's own list (not the lists it calls): true when an indirect or
// feedback draw comes before the window's report or next reset, whose counts the CPU cannot know.
bool window_holds_gpu_counted_draw(const Cmd& c, uint32_t type) {
    // The scan begins at the reset's own record and steps over it first. run_list has already
    // checked that record's size, so the position cannot pass the end of the list.
    if (!c.list) return false;
    const uint8_t* bytes = c.list->bytes.data();
    const size_t end = c.list->bytes.size();
    size_t at = c.at;
    RecordHeader h;
    std::memcpy(&h, bytes + at, sizeof h);
    at += h.size;
    while (end - at >= sizeof h) {
        std::memcpy(&h, bytes + at, sizeof h);
        if (h.size < sizeof h || h.size > end - at) return false; // the walk reports the bad record
        if (h.opcode == kOpDrawIndirect || h.opcode == kOpDrawXfb) return true;
        // Both records start with the counter number, so four payload bytes are enough to tell
        // whether this report or reset belongs to the same counter. Those of other counters are
        // stepped over.
        if ((h.opcode == kOpReportCounter || h.opcode == kOpResetCounter) && h.size >= sizeof h + 4) {
            uint32_t t;
            std::memcpy(&t, bytes + at + sizeof h, 4);
            if (t == type) return false;
        }
        at += h.size;
    }
    // A list that ends first gives false, and the window is counted on the CPU.
    return false;
}

// Each early return leaves q.active negative, which is how do_report_counter knows to use the CPU
// total instead.
void begin_window_query_if_needed(ReplayState& rs, const Cmd& c, uint32_t type) {
    if (!window_holds_gpu_counted_draw(c, type)) return;
    gfx::Device* dev = gpu_device();
    if (!dev || !rs.frame) return;
    const bool xfb = type == 14;
    QueryState& q = xfb ? rs.xfb_stream : rs.pipeline_stats;
    // The stream query needs the feature, its query support and the indexed begin call. The input
    // assembly query needs only pipeline statistics.
    const bool usable = xfb ? dev->transform_feedback && dev->transform_feedback_queries &&
                                  gfx::vk_entry_points.vkCmdBeginQueryIndexedEXT
                            : dev->pipeline_statistics_query;
    if (!usable) return; // software counting stays
    if (!query_pool(q, xfb ? VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT : VK_QUERY_TYPE_PIPELINE_STATISTICS,
                    64, xfb ? 0 : VK_QUERY_PIPELINE_STATISTIC_INPUT_ASSEMBLY_PRIMITIVES_BIT))
        return;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        log_message(LOG_INFO, "nvn.replay",
                    "replay: primitive counter %u counted by a GPU query (first): its window holds an "
                    "indirect or feedback draw",
                    type);
    end_pass(rs, false, "run_list", 6298);
    auto& vk = gfx::vk_entry_points;
    // Slots are used in a ring, so the 65th query takes slot 0 again. The slot must be reset
    // before its next begin, and Vulkan allows that only outside a render pass.
    const uint32_t index = q.next++ % 64;
    vk.vkCmdResetQueryPool(rs.frame->cmd, q.pool, index, 1);
    if (xfb)
        vk.vkCmdBeginQueryIndexedEXT(rs.frame->cmd, q.pool, index, 0, 0);
    else
        vk.vkCmdBeginQuery(rs.frame->cmd, q.pool, index, 0);
    q.active = int32_t(index);
}

} // namespace

void do_reset_counter(ReplayState& rs, const Cmd& c) {
    // Opens a counting window that do_report_counter reads. Type 1 always starts a query, types 13
    // and 14 zero their CPU total and start one only if the window needs it, and other types have
    // nothing to reset.
    const uint32_t type = c.args<cmd::ResetCounter>().counter;
    auto& vk = gfx::vk_entry_points;
    if (type == 1) {
        if (!query_pool(rs.occlusion, VK_QUERY_TYPE_OCCLUSION, 256, 0)) return;
        end_pass(rs, false, "run_list", 6283);
        // Vulkan allows one active query of a type at a time, so a window that was reset without a
        // report is ended before the next begins.
        end_query(rs.frame->cmd, rs.occlusion, false);
        // With 256 slots in a ring, the 257th reset uses slot 0 again.
        const uint32_t index = rs.occlusion.next++ % 256;
        vk.vkCmdResetQueryPool(rs.frame->cmd, rs.occlusion.pool, index, 1);
        vk.vkCmdBeginQuery(rs.frame->cmd, rs.occlusion.pool, index, 0);
        rs.occlusion.active = int32_t(index);
        // A report must not pick up the result of the window before this one. The slot becomes
        // valid again once end_query closes the new query.
        rs.occlusion.last_ended = -1;
        return;
    }
    if (type == 13 || type == 14) {
        (type == 13 ? rs.primitives_generated : rs.feedback_written) = 0;
        QueryState& q = type == 13 ? rs.pipeline_stats : rs.xfb_stream;
        if (q.active >= 0) {
            end_pass(rs, false, "run_list", 6294);
            // A running query is ended before the scan decides about the next window, which may
            // well go back to CPU counting.
            end_query(rs.frame->cmd, q, type == 14);
            q.active = -1;
        }
        // Direct draws add their primitives on the CPU; an indirect or feedback draw in the
        // window needs a GPU query.
        begin_window_query_if_needed(rs, c, type);
    }
}

void do_barrier_command(ReplayState& rs, const Cmd&) {
    const ReplaySettings& s = replay_settings();
    static GaugeCounter skipped("nvn.cnt.barriers_skipped");
    // An open compute window is acceptable only in the modes that track dispatches. Otherwise the
    // game's barrier may be the one its results depend on.
    const bool compute_ok =
        !rs.compute_window.open || s.dispatch_barriers == "tracked" || s.dispatch_barriers == "tracked_draws";
    count(kCntGameBarriers);
    // The barrier is skipped only while tracking is on, nothing has set draw_wrote, transform
    // feedback is idle and the compute window allows it. If one of these fails, the pass is ended
    // and a full barrier recorded.
    if (s.game_barriers_tracked && rs.tracked_barriers && !rs.draw_wrote && !rs.xfb_active && compute_ok) {
        skipped.add(1);
        count(kCntGameBarriersSkipped);
        return;
    }
    end_pass(rs, false, "run_list", 6321);
    if (rs.frame) full_barrier(rs.frame->cmd, "run_list", 6322);
}

void do_fence_sync(ReplayState& rs, const Cmd& c) {
    Sync* s = as_obj<Sync>(c.args<cmd::FenceSync>().sync);
    if (!s || !rs.frame) return;
    // The serial is stored before the flag, so a thread that reads fenced as true with acquire
    // order also sees this frame's serial. No Vulkan command is recorded here.
    s->serial.exchange(rs.frame->serial, std::memory_order_acq_rel);
    s->fenced.exchange(true, std::memory_order_acq_rel);
}

// Mode 0 stores the value, and other modes add it to the event's current one. The new value is
// computed on the CPU during replay and then written by a GPU command at this place in the order.
void do_signal_event(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::SignalEvent>();
    Event* e = as_obj<Event>(p.event);
    if (!e || !e->pool || !e->pool->storage) return;
    std::atomic<uint32_t>* word = e->word();
    const uint32_t mode = p.mode, value = p.value;
    uint32_t v = value;
    if (mode != 0) {
        // The GPU write comes later, so memory may still hold an old value; the shadow has the
        // newest replayed one. From 5, two signals adding 2 give 7 and 9, where reading memory
        // twice could give 7 both times. Memory is read only until the first signal.
        const uint32_t now = e->shadow_valid.load(std::memory_order_acquire)
                                 ? e->shadow.load(std::memory_order_acquire)
                             : word ? word->load(std::memory_order_acquire)
                                    : 0;
        v = now + value;
    }
    // The value goes in before the valid mark, so a reader that sees the mark also gets the value.
    e->shadow.store(v, std::memory_order_release);
    e->shadow_valid.store(1, std::memory_order_release);
    do_write_memory(rs, e->pool->gpu_address + e->offset, &v, 4, false);
}

void do_xfb_command(ReplayState& rs, const Cmd& c) {
    // Opcodes 63-66 share BeginXfb's layout.
    const uint64_t control = c.args<cmd::BeginXfb>().control;
    trace_xfb_command(opcode_name(c.opcode), control);
    gfx::Device* dev = gpu_device();
    if (!dev || !dev->transform_feedback) {
        note_unimplemented("transform feedback (the device has no VK_EXT_transform_feedback)");
        return;
    }
    // Capture that is still running is ended first, also when a new begin arrives without an end.
    if (c.opcode == kOpEndXfb || c.opcode == kOpBeginXfb) end_xfb(rs);
    if (c.opcode == kOpEndXfb) {
        rs.xfb_active = false;
        rs.xfb_resume = false;
    } else if (c.opcode == kOpBeginXfb) {
        // Each control address keeps one slot, numbered in order of first use. At 256 entries the
        // list is emptied and numbering starts again at 0, so a slot is never above 255.
        auto it = std::find_if(rs.xfb_slots.begin(), rs.xfb_slots.end(),
                               [&](auto& p) { return p.first == control; });
        if (it == rs.xfb_slots.end()) {
            if (rs.xfb_slots.size() >= 256) rs.xfb_slots.clear();
            rs.xfb_slots.emplace_back(control, uint32_t(rs.xfb_slots.size()));
            it = rs.xfb_slots.end() - 1;
        }
        rs.xfb_slot = it->second;
        // A new begin discards the saved state of its slot, so capture does not continue from an
        // earlier run with the same control address.
        rs.xfb_saved[rs.xfb_slot] = false;
        rs.xfb_active = true;
        rs.xfb_resume = false;
    }
}

void do_push_debug_group(ReplayState& rs, const Cmd& c) {
    gfx::Device* dev = gpu_device();
    auto& vk = gfx::vk_entry_points;
    if (!rs.frame || !dev || !dev->debug_utils || !vk.vkCmdBeginDebugUtilsLabelEXT) return;
    close_fs_label(rs); // the game's group nests in the pass label, not in a shader's
    VkDebugUtilsLabelEXT label =
        gfx::vk_struct<VkDebugUtilsLabelEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT);
    const char* held = reinterpret_cast<const char*>(c.tail<cmd::PushDebugGroup>());
    // The recorded text may lack its terminator, so the length is limited to the bytes the record
    // holds. The copy must live until the label call below has read it.
    std::string text(held, strnlen(held, c.items_held<cmd::PushDebugGroup>()));
    label.pLabelName = text.c_str();
    vk.vkCmdBeginDebugUtilsLabelEXT(rs.frame->cmd, &label);
    // Only labels really begun are counted, which lets a pop without a push be ignored and lets
    // replay_end_submit close the rest.
    ++rs.debug_depth;
}

void do_pop_debug_group(ReplayState& rs, const Cmd&) {
    auto& vk = gfx::vk_entry_points;
    if (!rs.frame || rs.debug_depth < 1 || !vk.vkCmdEndDebugUtilsLabelEXT) return;
    close_fs_label(rs);
    vk.vkCmdEndDebugUtilsLabelEXT(rs.frame->cmd);
    --rs.debug_depth;
}

void do_push_constants(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::PushConstants>();
    const uint32_t kind = p.kind, slot = p.slot & 7;
    const uint64_t deferred = p.deferred;
    // Offset and size are cut to the 256-byte block: offset 240 with 64 bytes copies 16, and
    // offset 300 becomes 256 with nothing to copy.
    const uint32_t offset = std::min(p.offset, 256u);
    uint32_t size = std::min(p.n, 256u - offset);
    const uint8_t* src = c.tail<cmd::PushConstants>();
    if (deferred) {
        // The source is the game's address: read only guest memory that is mapped.
        if (!mem::guest_range_mapped(deferred, size)) {
            log_once(LOG_WARN, "a Deferred push constant reads memory that is not mapped: skipped");
            return;
        }
        // A pending GPU write would make the CPU read old bytes, so memory written after the last
        // completed serial is not used. The block then keeps its previous contents.
        if (!gpu_write_free_since(deferred, size, completed_serial())) {
            log_once(LOG_WARN,
                     "a Deferred push constant reads memory the GPU has not finished writing: skipped");
            return;
        }
        src = reinterpret_cast<const uint8_t*>(deferred);
    } else {
        // Inline data is also limited to the bytes in the record, after the cut to the block size.
        size = std::min(size, c.items_held<cmd::PushConstants>());
    }
    trace_push_constants(kind == 1, slot, offset, size, src);
    uint8_t* block = kind == 1 ? rs.compute_push[slot] : rs.gfx_push[slot];
    std::memcpy(block + offset, src, size);
    if (kind == 1) {
        // The two kinds raise different flags: compute constants mark the descriptors, graphics
        // constants mark the uniforms and zero the slot's upload entry, as at the start of a
        // submission.
        rs.bound_state_flags |= kBoundDescriptors;
    } else {
        std::memset(rs.gfx_push_upload[slot], 0, 32);
        rs.bound_state_flags |= kBoundUniforms;
    }
}

} // namespace zelk::nvn
