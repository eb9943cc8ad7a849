// One dispatch's replay, in the order its steps must run: nothing is recorded for a dispatch
// that ends early, and every dispatch that runs leaves the next draw to bind everything again.
#include "gfx/nvn/replay/replay_dispatch.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/bind/binding_ranges.h"
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/bind/image_bindings.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/compute_shadows.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/passes/dispatch_ring.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/compute_pipelines.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/compute_guard.h"
#include "gfx/nvn/replay/compute_memo.h"
#include "gfx/nvn/replay/compute_overlap.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_stats.h"
#include "gfx/nvn/replay/scale_blocks.h"
#include "gfx/nvn/replay/trace/dispatch_trace.h"
#include "gfx/nvn/replay/trace/replay_census.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/staging_slice.h"
#include "gfx/vulkan/gpu_checkpoints.h"
#include "gfx/vulkan/gpu_vendor.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace zelk::nvn {
namespace {

// Replays compute dispatches into the frame's command buffer. The command handlers unpack a record
// and call do_dispatch, which finds the program and layout, lets the memo or alternate step end
// the work early, and otherwise binds the pipeline, buffers and sets before recording the
// dispatch. Buffer state passes through bound_buffers(), so it has to be filled before the sets
// are built. barrier_after leaves a window of unsynchronised dispatches open in the replay state,
// and barrier_before decides whether the next dispatch may join it; the barrier stamp tells both
// whether that window still stands.
constexpr size_t kWindowRanges = 256;

struct DispatchSettings {
    bool layout_cache = get_bool("nvn", "layout_cache", true);
    // A negative setting becomes 0. In do_dispatch only whether it is above 0 matters: at 0
    // programs are not scanned for atomics.
    int64_t hot_host =
        std::max<int64_t>(0, get_int("nvn", "compute_hot_host", gfx::gpu_vendor() == 0x10DE ? 4096 : 0));
    bool narrow_shadow_barriers = get_bool("nvn", "narrow_shadow_barriers", false);
};
// Built on the first call and kept, so the configuration must be loaded by then and later changes
// have no effect here.
const DispatchSettings& settings() {
    static const DispatchSettings s;
    return s;
}

struct State {
    DispatchStats stats;
    // Keyed by address, so an entry holds only while that ShaderInfo stays where it is;
    // reset_dispatch_state empties the table.
    std::unordered_map<const ShaderInfo*, bool> atomics;
    // Goes with last_stamp: a stamp can only be compared with another from the same command
    // buffer.
    VkCommandBuffer last_cmd = VK_NULL_HANDLE;
    uint64_t last_stamp = 0;
    // Not cleared by reset_dispatch_state, so the c[0] warning appears once per process.
    bool c0_warned = false;
};
State& state() {
    static State s;
    return s;
}

// Slot 5 is the compute stage, the same position do_dispatch gives the program in its layout key.
const ShaderInfo* compute_program(const ReplayState& rs) {
    return static_cast<const ShaderInfo*>(rs.stages[5]);
}

// The atomics table: a program is scanned once.
bool has_atomics(State& st, const ShaderInfo* cs) {
    auto it = st.atomics.find(cs);
    if (it != st.atomics.end()) return it->second;
    const bool a = spirv_has_atomics(cs->words.data(), cs->words.size());
    st.atomics.emplace(cs, a);
    return a;
}

// The ring's barrier count: full barriers recorded since the previous dispatch on this
// command buffer, or since it began.
uint32_t barriers_since_last(State& st, VkCommandBuffer cmd) {
    const uint64_t now = cmd ? cmd_stamp(cmd) : 0;
    // With stamp 7 at the last dispatch and 9 now, the result is 2. A different buffer, or a stamp
    // that went down because the buffer began again, counts from zero. The call moves the mark, so
    // make it once per record.
    const uint64_t n = (cmd == st.last_cmd && now >= st.last_stamp) ? now - st.last_stamp : now;
    st.last_cmd = cmd;
    st.last_stamp = now;
    return uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFu));
}

void push_record(uint64_t serial, uint64_t indirect, uint32_t x, uint32_t y, uint32_t z, uint32_t barriers,
                 uint32_t bindings, uint16_t flags, const char* name, const char* missing) {
    // The record starts as zeros. Up to 16 characters of the name go in at 46, so byte 62 stays
    // zero and ends a name that was cut.
    uint8_t r[kDispatchRecordBytes] = {};
    const uint64_t seq = dispatch_records_pushed() + 1;
    std::memcpy(r + 0, &seq, 8);
    std::memcpy(r + 8, &serial, 8);
    std::memcpy(r + 16, &indirect, 8);
    const uint32_t words[5] = {x, y, z, barriers, bindings};
    std::memcpy(r + 24, words, sizeof words);
    // Bit 1 marks an indirect dispatch, 2 one without a program or frame, 4 one whose shadows were
    // copied in.
    std::memcpy(r + 44, &flags, 2);
    if (name) std::strncpy(reinterpret_cast<char*>(r + 46), name, 16);
    if (missing) std::strncpy(reinterpret_cast<char*>(r + 63), missing, 16);
    push_dispatch_record(r);
}

bool skip_listed_program(const std::string& key) {
    DrawState& ds = draw_state();
    if (ds.settings.skip_fs_file.empty()) return false;
    refresh_skip_list(ds);
    // A line matches as a prefix: "ab12" skips a program whose key is "ab12ff". Empty lines have
    // to be passed over because they would match every key.
    for (const std::string& line : ds.skip_entries)
        if (!line.empty() && line[0] != '#' && key.compare(0, line.size(), line) == 0) return true;
    return false;
}

// The c[0] block of an NVN2 program that reads it: the work-group counts at 4, 8, 12 and the
// push-constant words from 16.
void make_c0_block(ReplayState& rs, State& st, const ShaderInfo* cs, uint32_t x, uint32_t y, uint32_t z,
                   bool indirect) {
    BoundBuffers& b = bound_buffers();
    // Cleared first, so that an early return below can't leave the previous dispatch's block
    // bound.
    b.dispatch_const0 = {};
    bool reads_c0 = false;
    for (const auto& r : cs->reflection.bindings)
        reads_c0 = reads_c0 || (r.binding_class == gfx::spirv::BindingClass::cbuf_slot0 && r.referenced);
    if (!cs->info.compact || !reads_c0) return;
    const uint32_t words = std::min<uint32_t>(cs->info.c0, 64);
    // At the cap of 64 words the block needs 16 + 256 = 272 bytes, which rounds up to 512, so the
    // 1024 minimum decides the size.
    const uint64_t bytes = std::max<uint64_t>(1024, (16 + 4ull * words + 255) & ~255ull);
    const gfx::Device* d = gpu_device();
    const uint64_t align =
        std::max<uint64_t>(256, d ? d->properties.limits.minUniformBufferOffsetAlignment : 0);
    const StagingSlice s = alloc_staging_slice(*rs.frame, bytes, align);
    if (!s.buffer) return;
    auto* p = static_cast<uint8_t*>(s.mapped);
    // Whatever isn't written below reads as 0: the first four bytes, the rest after the push
    // words, and the counts of an indirect dispatch, which the CPU does not know here.
    std::memset(p, 0, bytes);
    if (indirect) {
        if (!st.c0_warned)
            log_message(LOG_WARN, "nvn.replay",
                        "indirect dispatch of an NVN2 compute shader that reads c[0]: its work-group counts "
                        "there read 0");
        st.c0_warned = true;
    } else {
        const uint32_t counts[3] = {x, y, z};
        std::memcpy(p + 4, counts, 12);
    }
    std::memcpy(p + 16, rs.compute_push[0], 4ull * words);
    b.dispatch_const0 = {s.buffer, s.offset, bytes};
}

// The dispatch reads the compute push slots, not the graphics ones.
void use_compute_push(const ReplayState& rs) {
    BoundBuffers& b = bound_buffers();
    for (int i = 0; i < 8; ++i)
        if (std::memcmp(b.push[i], rs.compute_push[i], sizeof b.push[i]) != 0) {
            std::memcpy(b.push[i], rs.compute_push[i], sizeof b.push[i]);
            // Dropping the upload makes the changed slot upload again; a slot with equal contents
            // keeps the upload it has.
            b.push_upload[i] = Upload{};
        }
}

void bind_compute_sets(ReplayState& rs, VkCommandBuffer cmd, const ProgLayout* layout) {
    auto& vk = gfx::vk_entry_points;
    VkDescriptorSet sets[5] = {};
    PushedWrites kept = layout_sets(rs, layout, sets);
    // The entry point is null where the push-descriptor extension is not loaded, so it is tested
    // before use.
    if (kept.flag && !kept.writes.empty() && vk.vkCmdPushDescriptorSetKHR)
        vk.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout->pipeline_layout, 0,
                                     uint32_t(kept.writes.size()), kept.writes.data());
    if (layout->uses_pools) note_unimplemented("texture and sampler pool arrays (set 4) of a dispatch");
    bind_set_runs(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout->pipeline_layout, sets);
}

// Before the dispatch: in the tracked modes an open window whose work may touch what this
// dispatch binds is closed with a barrier; otherwise the dispatch joins it.
void barrier_before(State& st, ReplayState& rs, const ProgLayout* layout, uint64_t indirect) {
    const ReplaySettings& s = replay_settings();
    DeferredWindow& w = rs.compute_window;
    // No window is kept in these modes; barrier_after records a full barrier there unless an
    // overlap group takes the dispatch.
    if (s.dispatch_barriers == "full" || !rs.tracked_barriers) return;
    // Needed even with no window open, because barrier_after adds these ranges to the window it
    // opens or extends.
    const bool known = collect_bound_ranges(rs, layout, indirect);
    if (!w.open) return;
    // A window belongs to one command buffer, and its stamp means nothing against the count of
    // another.
    if (w.cmd != rs.frame->cmd) {
        clear_compute_window(rs);
        return;
    }
    if (cmd_stamp(w.cmd) != w.stamp) { // a full barrier since: the window is closed already
        clear_compute_window(rs);
        return;
    }
    // Ranges that could not all be determined are treated as an overlap.
    if (!known || binds_overlap()) {
        full_barrier(rs.frame->cmd, "cs_before_dispatch", 5108);
        ++st.stats.barriers_before;
        clear_compute_window(rs);
        return;
    }
    ++st.stats.window_kept;
    count(kCntDispatchBarriersSkipped);
}

size_t window_size() {
    const BoundRanges& e = earlier_ranges();
    return e.reads.size() + e.writes.size() + e.sampled.size() + e.storage.size();
}

void count_tracked(DispatchStats& d) {
    // Logs at 20000 tracked dispatches, then at 40000 and so on; dispatches taken by an overlap
    // group or run in full mode don't count.
    if (++d.tracked % 20000 != 0) return;
    const DrawState& ds = draw_state();
    log_message(LOG_INFO, "nvn.replay",
                "dispatch barriers (tracked): %llu dispatches, %llu barriers left out, %llu kept for a "
                "dependency, %llu dispatches "
                "not tracked; draws after open dispatches: %llu ran without the barrier, %llu got it",
                (unsigned long long)d.tracked, (unsigned long long)d.window_kept,
                (unsigned long long)d.barriers_before, (unsigned long long)d.window_overflows,
                (unsigned long long)ds.compute_barriers_avoided,
                (unsigned long long)ds.compute_barriers_taken);
}

// After it: the overlap group takes it (no barrier), or a full barrier, or the window opened
// or extended by its ranges.
void barrier_after(State& st, ReplayState& rs, const ShaderInfo* cs, const ProgLayout* layout,
                   OverlapChoice overlap, bool made_shadows) {
    // The tests before overlap_group_take must come first, since a call that succeeds means no
    // barrier follows. A dispatch with shadows, or one being traced, never joins a group.
    if (overlap.candidate && !made_shadows && !trace_active() &&
        overlap_group_take(rs, cs->key, layout, overlap.join)) {
        ++st.stats.overlapped;
        count(kCntDispatchBarriersSkipped);
        return;
    }
    // Any dispatch the group did not take ends it.
    drop_overlap_group();
    const ReplaySettings& s = replay_settings();
    DeferredWindow& w = rs.compute_window;
    VkCommandBuffer cmd = rs.frame->cmd;
    if (s.dispatch_barriers == "full" || !rs.tracked_barriers) {
        full_barrier(cmd, "cs_after_dispatch", 5120);
        ++st.stats.barriers_after;
        return;
    }
    count_tracked(st.stats);
    // With no window open, the ranges left from an earlier one are stale and would cause needless
    // barriers.
    if (!w.open) earlier_ranges().clear();
    accumulate_bound_ranges();
    // Limits how many ranges later dispatches are tested against. Exactly 256 keeps the window
    // open; 257 replaces it with a full barrier.
    if (window_size() > kWindowRanges) {
        full_barrier(cmd, "cs_after_dispatch", 5129);
        ++st.stats.window_overflows;
        clear_compute_window(rs);
        earlier_ranges().clear();
        return;
    }
    w.open = true;
    w.cmd = cmd;
    // Taken after this dispatch, so any later full barrier changes the count and barrier_before
    // sees that the window is closed.
    w.stamp = cmd_stamp(cmd);
}

} // namespace

// Walks the SPIR-V instruction stream without parsing operands. Null input or a module with
// nothing after its header has no atomics.
bool spirv_has_atomics(const uint32_t* words, size_t count) {
    if (!words || count < 6) return false;
    // OpAtomicLoad .. OpAtomicXor, OpAtomicFlagTestAndSet, OpAtomicFlagClear, OpAtomicFMinEXT,
    // OpAtomicFMaxEXT, OpAtomicFAddEXT.
    auto atomic = [](uint32_t op) {
        return (op >= 227 && op <= 242) || op == 318 || op == 319 || op == 5614 || op == 5615 || op == 6035;
    };
    // The header is 5 words. Each instruction's first word holds its opcode in the low half and
    // its length in words in the high half: 0x000600E3 is opcode 227, 6 words long.
    for (size_t i = 5; i < count;) {
        const uint32_t op = words[i] & 0xFFFF, n = words[i] >> 16;
        // A zero length is malformed and would keep the loop on the same word forever.
        if (n == 0) return false;
        if (atomic(op)) return true;
        i += n;
    }
    return false;
}

DispatchStats& dispatch_stats() {
    return state().stats;
}

// Forgets the barrier mark too, so the next record counts from the start of its command buffer.
void reset_dispatch_state() {
    State& st = state();
    st.atomics.clear();
    st.last_cmd = VK_NULL_HANDLE;
    st.last_stamp = 0;
    st.stats = DispatchStats{};
    reset_output_memo();
    reset_overlap_group();
    reset_compute_memo();
}

// Also covers a replay without a frame: the serial and barrier count are then 0. An indirect
// dispatch gets flags 3.
void note_dispatch_without_program(const ReplayState& rs, uint32_t x, uint32_t y, uint32_t z,
                                   uint64_t indirect_address) {
    State& st = state();
    VkCommandBuffer cmd = rs.frame ? rs.frame->cmd : VK_NULL_HANDLE;
    ++st.stats.no_program;
    push_record(rs.frame ? rs.frame->serial : 0, indirect_address, x, y, z, barriers_since_last(st, cmd), 0,
                uint16_t(2 | (indirect_address ? 1 : 0)), nullptr, nullptr);
}

// A nonzero indirect_address selects the indirect path, and x, y and z are then only passed along
// for records and traces.
void do_dispatch(ReplayState& rs, uint32_t x, uint32_t y, uint32_t z, uint64_t indirect_address) {
    RstatsTimer timed(kRsDispatchTicks);
    State& st = state();
    const DispatchSettings& set = settings();
    const ShaderInfo* cs = compute_program(rs);
    if (trace_active()) trace_dispatch(cs, x, y, z, indirect_address);
    if (!cs || !rs.frame) {
        note_dispatch_without_program(rs, x, y, z, indirect_address);
        return;
    }
    if (skip_listed_program(cs->key)) {
        ++st.stats.skipped_listed;
        return;
    }
    install_compute_out();
    const ShaderInfo* key[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, cs};
    const ProgLayout* layout = lookup_layout(key, set.layout_cache);
    const bool atomics = set.hot_host > 0 && has_atomics(st, cs);
    if (!layout) {
        ++st.stats.no_layout;
        return;
    }
    // The memo/alternate mark lasts to the end of the dispatch, however it ends.
    struct LowerMark {
        ReplayState& rs;
        ~LowerMark() { rs.memo_mark = false; }
    } lower{rs};
    const bool indirect = indirect_address != 0;
    begin_resolve_memo(layout); // the memo, the alternate and the overlap test resolve bindings
    Texture* alternated = nullptr;
    // alternate_step runs only when memo_step declines. If either returns true the dispatch ends
    // here, before a pipeline is bound, and both outcomes share one counter.
    if (memo_step(rs, cs, layout, x, y, z, indirect) ||
        alternate_step(rs, cs, layout, indirect, &alternated)) {
        ++st.stats.remembered;
        return;
    }
    const OverlapChoice overlap = overlap_membership(rs, cs, layout, indirect);
    prepare_textures(rs, layout);
    // Vulkan does not allow a dispatch inside a render pass.
    end_pass(rs, false, "do_dispatch", 5260);
    if (trace_active()) trace_dispatch_bindings(rs, layout);
    // Integer textures behind float-declared samplers get the pipeline variant that reads them
    // as integers; the binding writes follow its kinds while the layout is marked.
    std::vector<IntSampler> variants = sample_kind_variants(rs, *rs.frame, layout);
    VkPipeline pipeline = compute_pipeline_for(cs, *layout, variants);
    // When the variant can't be had, the plain pipeline is tried. Clearing the list also keeps the
    // layout unmarked, so the binding writes match the pipeline used.
    if (!pipeline && !variants.empty()) {
        variants.clear();
        pipeline = compute_pipeline_for(cs, *layout, variants);
    }
    struct ClearVariantMark {
        // Covers the early returns below; the normal path lowers the mark itself once the sets are
        // built.
        ~ClearVariantMark() { mark_variant_layout(nullptr); }
    } clear_variant;
    if (pipeline && !variants.empty()) mark_variant_layout(layout);
    auto& vk = gfx::vk_entry_points;
    if (!pipeline) {
        ++st.stats.no_pipeline;
        rs.bound_state_flags = kBoundAll;
        return;
    }
    VkCommandBuffer cmd = rs.frame->cmd;
    vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    invalidate_draw_caches(rs);
    // The indirect arguments are read by the GPU: held output there is copied back first.
    nvn::BufRef args;
    if (indirect_address) {
        // Twelve bytes are the three 32-bit group counts vkCmdDispatchIndirect reads.
        guard_compute_out_range(rs, indirect_address, 12, kCbIndirect);
        args = nvn::buffer_at(indirect_address, 12);
        if (!args.covers || args.reachable < 12) {
            note_unimplemented("indirect dispatch whose arguments are not in a memory pool");
            rs.bound_state_flags = kBoundAll;
            return;
        }
    }
    begin_dispatch_shadows(cmd, rs.frame->serial, atomics);
    make_c0_block(rs, st, cs, x, y, z, indirect_address != 0);
    scale_block_for_dispatch(rs, layout);
    sync_bound_buffers(rs);
    use_compute_push(rs);
    // Raised only while the compute sets are built, so that no later binding work sees it.
    bound_buffers().shadows_active = true;
    bind_compute_sets(rs, cmd, layout);
    bound_buffers().shadows_active = false;
    mark_variant_layout(nullptr);
    if (layout->push_size > 0)
        vk.vkCmdPushConstants(cmd, layout->pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                              std::min(layout->push_size, 256u), rs.compute_push[0]);
    // Copies into the shadows must finish before the shader touches them. The full barrier also
    // advances the stamp, which closes an open compute window; the narrow one waits only for the
    // copies.
    if (shadows_copied_in()) {
        if (set.narrow_shadow_barriers)
            narrow_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                           VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT |
                               VK_ACCESS_2_UNIFORM_READ_BIT,
                           "do_dispatch", 5339);
        else
            full_barrier(cmd, "do_dispatch", 5343);
    }
    // Has to come before push_record, so that a barrier recorded here is counted in this
    // dispatch's record.
    barrier_before(st, rs, layout, indirect_address);
    uint16_t flags = indirect_address ? 1 : 0;
    if (shadows_copied_in()) flags |= 4;
    push_record(rs.frame->serial, indirect_address, x, y, z, barriers_since_last(st, cmd),
                uint32_t(layout->bindings.size()), flags, cs->key.c_str(), nullptr);
    gfx::gpu_checkpoint(cmd, gfx::kCheckpointDispatch, cs->key.c_str(), nullptr, nullptr);
    if (indirect_address)
        vk.vkCmdDispatchIndirect(cmd, args.buffer, args.offset);
    else
        vk.vkCmdDispatch(cmd, x, y, z);
    ++st.stats.dispatched;
    // Group counts of an indirect dispatch are known only to the GPU, so it counts as 0. The cast
    // keeps a large product from overflowing 32 bits.
    if (rs.census_active) census_count_dispatch(cs, indirect ? 0 : uint64_t(x) * y * z);
    // Read before end_dispatch_shadows() finishes with the list; barrier_after needs the answer.
    const bool made_shadows = !dispatch_shadows().empty();
    end_dispatch_shadows();
    barrier_after(st, rs, cs, layout, overlap, made_shadows);
    if (trace_active()) snap_compute_outputs(rs, cs, layout);
    alternate_done(alternated);
    // The block belongs to this dispatch alone.
    bound_buffers().dispatch_const0 = {};
    rs.bound_state_flags = kBoundAll;
}

void do_dispatch_command(ReplayState& rs, const Cmd& c) {
    // Counts the command even if do_dispatch ends early.
    count(kCntDispatches);
    const auto p = c.args<cmd::Dispatch>();
    do_dispatch(rs, p.x, p.y, p.z, 0);
}

void do_dispatch_indirect_command(ReplayState& rs, const Cmd& c) {
    count(kCntDispatches);
    // A zero address, as from a record too short to hold one, takes the direct path with zero
    // groups and so runs no shader work.
    do_dispatch(rs, 0, 0, 0, c.args<cmd::DispatchIndirect>().indirect);
}

} // namespace zelk::nvn
