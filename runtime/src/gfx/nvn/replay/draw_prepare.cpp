// The steps of one draw's preparation, in order, each gated by bound_state_flags or a cache
// miss. Dynamic state and vertex buffers are in draw_dynamic.cpp.
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/replay_stats.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/vulkan/gpu_checkpoints.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/sampler_pool.h"
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/bind/draw_targets.h"
#include "gfx/nvn/bind/pool_array_sets.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/graphics_pipelines.h"
#include "gfx/nvn/pipelines/passthrough_tcs.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/replay/draw_dynamic.h"
#include "gfx/nvn/replay/draw_scene.h"
#include "gfx/nvn/replay/draw_tables.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/replay/scale_blocks.h"
#include "gfx/nvn/replay/shading_rate.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_memory.h"

#include <cstring>
#include <fstream>

namespace zelk::nvn {
namespace {

// Prepares one draw up to the point where its draw command can be recorded. replay_draw chooses
// the program layout, readies textures, opens the pass, finds and binds the pipeline, then records
// dynamic state, descriptors and vertex buffers. Steps are driven by rs.bound_state_flags: a step
// may add bits for later ones, and the flags are cleared only at the end, so a draw that fails
// midway leaves its pending work to the next. DrawState remembers what the current command buffer
// already holds, which is why a change of command buffer must drop those caches first.
DrawSettings read_draw_settings() {
    DrawSettings s;
    s.skip_fs_file = get_string("nvn", "skip_fs_file", "");
    s.layout_cache = get_bool("nvn", "layout_cache", true);
    s.alpha_test = get_bool("nvn", "alpha_test", true);
    s.alpha_cache = get_bool("nvn", "alpha_cache", true);
    s.ubo_only_rebind = get_bool("nvn", "ubo_only_rebind", true);
    s.lean_draws = get_bool("nvn", "lean_draws", false);
    s.depth_ro_sticky = get_bool("nvn", "depth_ro_sticky", !gfx::gpu_quirks().intel_compat);
    return s;
}

const ShaderInfo* stage(const ReplayState& rs, int s) {
    return static_cast<const ShaderInfo*>(rs.stages[s]);
}
const char* key_of(const ShaderInfo* s) {
    return s ? s->key.c_str() : "-";
}

// Layouts by program: 256 direct-mapped entries.
struct LayoutSlot {
    // The full program is kept beside the layout because different programs can land in the same
    // slot.
    const ShaderInfo* key[6] = {};
    const ProgLayout* layout = nullptr;
};
LayoutSlot g_layouts[256];
struct AlphaSlot {
    const ProgLayout* base = nullptr;
    const ProgLayout* variant = nullptr;
};
AlphaSlot g_alpha[64];

// Each step multiplies, which pushes the differences between pointers into the high bits; the top
// eight become an index of 0 to 255, matching the size of g_layouts.
uint32_t layout_slot(const ShaderInfo* const key[6]) {
    uint64_t h = 0;
    for (int i = 0; i < 6; ++i)
        h = (h ^ reinterpret_cast<uint64_t>(key[i])) * 0x9E3779B97F4A7C15ull;
    return uint32_t(h >> 56);
}

const ProgLayout* make_layout(const ShaderInfo* const key[6]) {
    ProgramKey pk;
    for (int i = 0; i < 6; ++i)
        pk.stages[i] = key[i];
    return make_prog_layout(pk);
}

} // namespace

// A collision simply replaces the older entry, so two programs that share a slot rebuild each
// other's layout in turn but never receive the wrong one. A null result is not stored and is tried
// again on the next lookup.
const ProgLayout* lookup_layout(const ShaderInfo* const key[6], bool cached) {
    if (!cached) return make_layout(key);
    LayoutSlot& slot = g_layouts[layout_slot(key)];
    if (slot.layout && std::equal(key, key + 6, slot.key)) return slot.layout;
    const ProgLayout* l = make_layout(key);
    if (l) {
        std::copy(key, key + 6, slot.key);
        slot.layout = l;
    }
    return l;
}

namespace {

const ProgLayout* alpha_layout(const ProgLayout* base, bool cached) {
    if (!cached) return alpha_test_layout(base);
    // The low four bits of the pointer are dropped before the slot is taken, as alignment leaves
    // little difference in them: a base at 0x1230 uses slot 0x123 & 63, which is 35.
    AlphaSlot& slot = g_alpha[(reinterpret_cast<uintptr_t>(base) >> 4) & 63];
    if (slot.base == base && slot.variant) return slot.variant;
    const ProgLayout* v = alpha_test_layout(base);
    // A base without a variant of its own comes back as itself and is not stored, so it is asked
    // for again.
    if (v && v != base) slot = {base, v};
    return v;
}

} // namespace

// Step 5: the list is read again at most twice a second.
void refresh_skip_list(DrawState& ds) {
    const uint64_t now = now_ns();
    // skip_read lets the very first call through whatever the clock says.
    if (ds.skip_read && now - ds.skip_checked_ns <= 500000000ull) return;
    ds.skip_read = true;
    ds.skip_checked_ns = now;
    std::vector<std::string> entries;
    // A file that cannot be opened yields no lines, which empties the list.
    std::ifstream in(ds.settings.skip_fs_file);
    for (std::string line; std::getline(in, line);) {
        // Carriage returns, spaces and tabs are trimmed so that files with Windows line ends match
        // too: "  #10-20 \r" is kept as "#10-20", and blank lines are dropped.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        size_t a = 0;
        while (a < line.size() && (line[a] == ' ' || line[a] == '\t'))
            ++a;
        if (a < line.size()) entries.push_back(line.substr(a));
    }
    // An unchanged list returns here, so the log line appears only when the entries differ.
    if (entries == ds.skip_entries) return;
    ds.skip_entries = std::move(entries);
    std::string joined;
    for (const std::string& e : ds.skip_entries)
        joined += (joined.empty() ? "" : " ") + e;
    log_message(LOG_INFO, "nvn.replay", "skip list (%s): %s", ds.settings.skip_fs_file.c_str(),
                joined.empty() ? "empty" : joined.c_str());
}

namespace {

// While one of these modes is on, replay_draw passes its draws to capture_gbuffer_camera, and the
// repeat shortcut is refused so that no draw misses that step.
bool temporal_upscale_mode() {
    const int32_t m = gfx::current_upscale_mode();
    return m == 2 || m == 3 || m == 4 || m == 6;
}

// Asked in step 9, before the draw's key exists, so it reads the recorded blend bytes directly.
// Bytes 1 and 3 are source factors and 2 and 4 destination factors; targets with blending off do
// not count.
bool uses_dual_source(const ReplayState& rs) {
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i) {
        if (!((rs.color[0] >> i) & 1)) continue;
        for (int f = 1; f <= 4; ++f)
            if (second_source_factor(blend_factor(rs.blend[i][f], f == 1 || f == 3))) return true;
    }
    return false;
}

// Step 9: whether the emulated alpha test applies to this draw.
bool alpha_test_applies(const ReplayState& rs, const ProgLayout* layout, const DrawSettings& s) {
    const uint8_t func = rs.color[2];
    // The layout must have no push constants of its own, because the variant's reference value is
    // pushed at offset 0.
    return s.alpha_test && func >= 1 && func <= 7 && stage(rs, 1) && !stage(rs, 3) && !stage(rs, 4) &&
           !rs.xfb_active && rs.color_count > 0 && !uses_dual_source(rs) && layout &&
           layout->push_size == 0 && !layout->alpha_test_variant;
}

// A draw that samples its depth target reads it through a read-only attachment; with
// depth_ro_sticky an open read-only pass also stays for draws that write neither depth nor
// stencil.
bool depth_read_only_wanted(const ReplayState& rs, const DrawSettings& s) {
    if (rs.depth_sampled) return true;
    // Stickiness only prolongs a read-only pass that is already open on the same targets; it never
    // starts one. Keeping it spares a pass change between a draw that samples depth and the next
    // one that merely tests it.
    if (!s.depth_ro_sticky || !rs.pass.open || !rs.pass.depth_read_only || !targets_match_pass(rs))
        return false;
    uint64_t w;
    std::memcpy(&w, rs.depth_stencil, 8);
    // Depth is written only with both the test and the write bit set, so a word of 1, test without
    // write, may stay in the read-only pass.
    if ((w & 1) && (w & 2)) return false;
    // Stencil counts as written when its test is on and either face has a non-zero write mask.
    if (rs.pass.depth_has_stencil && (w & 4) && (rs.stencil[2][0] || rs.stencil[2][1])) return false;
    return true;
}

// Warns once for each pair of vertex and fragment shader, so a skipped draw that returns each
// frame does not flood the log.
void warn_no_target(const ReplayState& rs) {
    const std::string key =
        std::string("draw-no-target ") + key_of(stage(rs, 0)) + " " + key_of(stage(rs, 1));
    if (!seen_first_time(key)) return;
    auto describe = [](const Texture* t) -> std::string {
        if (!t) return "-";
        char b[96];
        std::snprintf(b, sizeof b, "t%u:%dx%d L%u/%u", t->id, t->desc.width, t->desc.height, 0u,
                      t->level_count);
        return b;
    };
    std::string targets;
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i) {
        const RenderTarget& t = rs.colors[i];
        targets += " rt" + std::to_string(i) + " " + describe(t.texture.get()) + " layer " +
                   std::to_string(t.first_layer) + "+" + std::to_string(t.layer_count);
        if (t.texture && !t.texture->gpu) targets += " (no GPU image)";
    }
    log_message(LOG_WARN, "nvn.replay",
                "draw without a usable render target skipped: vs %s fs %s, %u colour targets%s, depth %s",
                key_of(stage(rs, 0)), key_of(stage(rs, 1)), rs.color_count, targets.c_str(),
                describe(rs.depth.texture.get()).c_str());
}

KeyInputs key_inputs(const ReplayState& rs, const DrawState& ds, uint32_t topology, bool patches) {
    KeyInputs in;
    const gfx::Device* d = pipe_device();
    in.topology = topology;
    in.patches = patches;
    // The program's own control shader wins; the pass-through one chosen by tessellation_ok fills
    // in only when it is absent, so that check must have run for this draw.
    in.control = patches ? (stage(rs, 3) ? stage(rs, 3) : ds.passthrough) : nullptr;
    in.alpha_variant = ds.alpha_variant;
    // Without a device the defaults of KeyInputs stand.
    if (d) {
        in.logic_op = d->logic_op;
        in.non_solid_fill = d->fill_mode_non_solid;
        in.depth_clamp = d->depth_clamp;
        in.transform_feedback = d->transform_feedback;
        in.unused_attachments = d->dynamic_rendering_unused_attachments;
    }
    in.depth_mode = device_depth_mode();
    // Reads transform_feedback as set just above, so it has to stay below the device block.
    in.vs_captures = rs.xfb_active && in.transform_feedback && stage(rs, 0) && xfb_stride(stage(rs, 0)) > 0;
    return in;
}

// Step 6: a tessellation stage or the PATCHES mode needs both; a missing control shader may be
// the pass-through one.
bool tessellation_ok(ReplayState& rs, DrawState& ds, uint32_t mode) {
    const bool tess = stage(rs, 3) || stage(rs, 4);
    // Cleared first, so a pass-through shader from an earlier draw cannot leak into one that needs
    // none.
    ds.passthrough = nullptr;
    if (!tess && mode != 14) return true;
    if (mode != 14) {
        note_unimplemented("tessellation draw: tessellation program drawn without patches");
        return false;
    }
    if (!stage(rs, 4)) {
        note_unimplemented("tessellation draw: patches without a tessellation evaluation shader");
        return false;
    }
    if (!stage(rs, 3)) {
        ds.passthrough = passthrough_tcs(stage(rs, 0), stage(rs, 4), rs.patch_size);
        if (!ds.passthrough) {
            note_unimplemented("tessellation draw: evaluation shader without a control shader, no "
                               "pass-through could be made");
            return false;
        }
        // The pass-through shader depends on the patch size, which can change while the program
        // stays the same. Raising the pipeline flag makes step 7 compare the stages again and step
        // 20 build a new key.
        if (ds.passthrough != ds.program_key[3]) rs.bound_state_flags |= kBoundPipeline;
    }
    return true;
}

// Pushes set 0 into the command buffer. With lean_draws, and when every write is a single buffer,
// only the bindings that differ from the last push are sent, because pushed descriptors keep their
// values until they are overwritten.
void push_set0(DrawState& ds, VkCommandBuffer cmd, const ProgLayout* layout, const PushedWrites& p) {
    if (p.writes.empty()) return;
    auto& vk = gfx::vk_entry_points;
    if (!vk.vkCmdPushDescriptorSetKHR) return;
    bool all_buffers = true;
    for (const VkWriteDescriptorSet& w : p.writes)
        all_buffers = all_buffers && w.descriptorCount == 1 && w.pBufferInfo;
    if (!ds.settings.lean_draws || !all_buffers) {
        // This push is not remembered, so the record of the previous one must go; a later
        // comparison against it would leave out bindings that have in fact changed.
        ds.last_pushed.clear();
        vk.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout->pipeline_layout, 0,
                                     uint32_t(p.writes.size()), p.writes.data());
        ++ds.pushes_full;
        return;
    }
    // The last push still holds only in the same command buffer and under the same pipeline
    // layout. The counts must also match, as writes are compared by position.
    const bool trusted = ds.pushed_cmd == cmd && ds.pushed_layout == layout->pipeline_layout &&
                         ds.last_pushed.size() == p.writes.size();
    std::vector<VkWriteDescriptorSet> changed;
    std::vector<DrawState::Pushed> now(p.writes.size());
    for (size_t i = 0; i < p.writes.size(); ++i) {
        const VkWriteDescriptorSet& w = p.writes[i];
        now[i] = {w.dstBinding, uint32_t(w.descriptorType), w.pBufferInfo->buffer, w.pBufferInfo->offset,
                  w.pBufferInfo->range};
        const DrawState::Pushed* was = trusted ? &ds.last_pushed[i] : nullptr;
        if (!was || was->binding != now[i].binding || was->type != now[i].type ||
            was->buffer != now[i].buffer || was->offset != now[i].offset || was->range != now[i].range)
            changed.push_back(w);
    }
    ds.last_pushed = std::move(now);
    ds.pushed_cmd = cmd;
    ds.pushed_layout = layout->pipeline_layout;
    // Out of five writes with two changed, two are pushed and counted as partial; with none
    // changed no command is recorded at all.
    if (changed.empty()) {
        ++ds.pushes_none;
        return;
    }
    (changed.size() == p.writes.size() ? ds.pushes_full : ds.pushes_partial) += 1;
    vk.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout->pipeline_layout, 0,
                                 uint32_t(changed.size()), changed.data());
}

} // namespace

// Resolves sets 0 to 3 into handles and returns the writes of set 0 when they are to be pushed
// instead. pushed_writes() is one shared object that later sets go through as well, so the writes
// of set 0 are swapped out before set 1 is resolved.
PushedWrites layout_sets(ReplayState& rs, const ProgLayout* layout, VkDescriptorSet sets[5]) {
    PushedWrites& pw = pushed_writes();
    PushedWrites kept;
    for (uint32_t s = 0; s < 4; ++s) {
        if (!layout->set_used[s]) continue;
        pw.flag = false;
        sets[s] = bind_resources(rs, layout, s);
        if (s == 0 && pw.flag) std::swap(kept, pw);
    }
    // Points each write at the buffer info now owned by the returned object and not at storage of
    // the shared one. It relies on write i belonging to buffer i.
    for (size_t i = 0; i < kept.writes.size(); ++i)
        kept.writes[i].pBufferInfo = &kept.buffers[i];
    return kept;
}

// A null handle ends a run: with sets 0, 2 and 3 present it makes one call for set 0 and one for
// sets 2-3. Sets with a null handle are left as they are.
void bind_set_runs(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipelineLayout pipeline_layout,
                   const VkDescriptorSet sets[5]) {
    for (uint32_t s = 0; s < 5;) {
        if (!sets[s]) {
            ++s;
            continue;
        }
        uint32_t e = s;
        while (e < 5 && sets[e])
            ++e;
        gfx::vk_entry_points.vkCmdBindDescriptorSets(cmd, point, pipeline_layout, s, e - s, sets + s, 0,
                                                     nullptr);
        s = e;
    }
}

namespace {

// Set 4 of a program that samples through the pools; null when the arrays have none for the
// bound pools (the draw is then skipped: an unbound set cannot be drawn with).
VkDescriptorSet pool_set(ReplayState& rs) {
    const auto [textures, samplers] = bound_pools(rs);
    const VkDescriptorSet set = pool_arrays_set(rs, textures, samplers, rs.frame->serial);
    if (!set)
        note_unimplemented(
            "a draw samples through the pools, but the pool arrays have no set for them: skipped");
    return set;
}

// Step 25: every used set, set 0 pushed when the layout says so, runs of sets bound together.
bool bind_sets(ReplayState& rs, DrawState& ds, VkCommandBuffer cmd, const ProgLayout* layout) {
    sync_bound_buffers(rs);
    if (ds.pushed_layout != layout->pipeline_layout) ds.last_pushed.clear();
    VkDescriptorSet sets[5] = {};
    PushedWrites kept = layout_sets(rs, layout, sets);
    // Checked before any push or bind, so a draw refused here has recorded no descriptors.
    if (layout->uses_pools && !(sets[4] = pool_set(rs))) return false;
    if (kept.flag) push_set0(ds, cmd, layout, kept);
    bind_set_runs(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout->pipeline_layout, sets);
    // Step 13 compares against these two to decide whether rebinding uniforms alone is enough.
    ds.last_bind = layout;
    ds.last_bind_cmd = cmd;
    return true;
}

// A draw whose descriptors stay keeps its set 4 while the pool arrays' current set still holds.
bool refresh_pool_set(ReplayState& rs, VkCommandBuffer cmd, const ProgLayout* layout) {
    const auto [textures, samplers] = bound_pools(rs);
    if (!pool_arrays_stale(textures, samplers)) return true;
    const VkDescriptorSet set = pool_set(rs);
    if (!set) return false;
    gfx::vk_entry_points.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                 layout->pipeline_layout, 4, 1, &set, 0, nullptr);
    return true;
}

// The uniform-only rebind of step 13: set 0 alone; false when the full bind must run instead.
bool rebind_uniforms(ReplayState& rs, DrawState& ds, const ProgLayout* layout) {
    VkCommandBuffer cmd = rs.frame->cmd;
    PushedWrites& pw = pushed_writes();
    pw.flag = false;
    sync_bound_buffers(rs);
    const VkDescriptorSet set = bind_resources(rs, layout, 0);
    // Resolving resources can move recording to another command buffer or flag descriptors as
    // changed. The other sets can then no longer be relied on, so the flag is raised for the
    // caller's full bind.
    if (rs.frame->cmd != cmd || (rs.bound_state_flags & kBoundDescriptors)) {
        rs.bound_state_flags |= kBoundDescriptors;
        return false;
    }
    ++ds.uniform_only_rebinds;
    if (pw.flag) {
        PushedWrites kept;
        std::swap(kept, pw);
        for (size_t i = 0; i < kept.writes.size(); ++i)
            kept.writes[i].pBufferInfo = &kept.buffers[i];
        push_set0(ds, cmd, layout, kept);
    } else if (set) {
        gfx::vk_entry_points.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                     layout->pipeline_layout, 0, 1, &set, 0, nullptr);
    }
    return true;
}

// What the draw reads and writes, for the compute window: its bindings, every bound uniform
// buffer of the graphics stages, the vertex buffers, what the command itself reads, and its
// render targets (written: they conflict with what the dispatches sampled too).
struct CommandReads {
    std::vector<BufRange> ranges;
    // Set when the command's own reads could not be determined; draw_ranges then gives up and the
    // barrier is taken.
    bool unknown = false;
};

// False means the accesses cannot be told for certain, which the caller treats like a conflict.
bool draw_ranges(ReplayState& rs, const CommandReads& command, const ProgLayout* layout) {
    if (command.unknown || !layout) return false;
    begin_resolve_memo(layout);
    if (!collect_bound_ranges(rs, layout, 0)) return false;
    BoundRanges& cur = current_ranges();
    auto add = [&](const BufBinding& b) {
        // A binding without a size counts as 65536 bytes: address 0x1000 covers 0x1000 up to
        // 0x11000. Overstating a range costs at most an extra barrier, while understating it could
        // hide a conflict.
        if (b.address) cur.reads.push_back({b.address, b.address + (b.size ? b.size : 65536)});
    };
    // Uniform buffers of all five stages are added whether or not the program reads them, which
    // again errs towards the barrier.
    for (int stage = 0; stage < 5; ++stage)
        for (const BufBinding& u : rs.uniform[stage])
            add(u);
    for (const BufBinding& v : rs.vertex)
        add(v);
    cur.reads.insert(cur.reads.end(), command.ranges.begin(), command.ranges.end());
    auto target = [&](const RenderTarget& t) {
        if (Texture* tex = t.texture.get()) {
            ImageRange r;
            // The GPU image identifies the target; a texture without one stands for itself, so the
            // range still has an identity.
            r.image = tex->gpu ? static_cast<const void*>(tex->gpu) : static_cast<const void*>(tex);
            cur.storage.push_back(r);
        }
    };
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i)
        target(rs.colors[i]);
    target(rs.depth);
    return true;
}

// A dispatch left its closing barrier open: with [nvn] dispatch_barriers tracked_draws, the
// first 32 draws after it that touch nothing it wrote run without it.
void compute_window_before_draw(ReplayState& rs, DrawState& ds, const ProgLayout* layout,
                                const CommandReads& command) {
    const DeferredWindow& w = rs.compute_window;
    if (w.cmd != rs.frame->cmd || cmd_stamp(w.cmd) != w.stamp) { // a full barrier since
        clear_compute_window(rs);
        return;
    }
    const uint64_t dispatches = gpu_counters()[kCntDispatches];
    // A changed dispatch count means new compute work since the last check, so the allowance of
    // draws starts over.
    if (dispatches != ds.window_dispatches) {
        ds.window_dispatches = dispatches;
        ds.window_draws = 0;
    }
    // The old value is compared, so counts 0 to 31 pass and the 33rd draw takes the barrier.
    const bool first_draws = ds.window_draws++ < 32;
    // The cheap tests come first, and draw_ranges has to run before binds_overlap because it fills
    // the current ranges with this draw's accesses.
    if (replay_settings().dispatch_barriers == "tracked_draws" && rs.tracked_barriers && first_draws &&
        !rs.xfb_active && draw_ranges(rs, command, layout) && !binds_overlap()) {
        ++ds.compute_barriers_avoided;
        count(kCntDispatchBarriersSkipped);
        return;
    }
    ++ds.compute_barriers_taken;
    // The pass ends before the window is closed, since Vulkan restricts the barriers that may be
    // recorded inside a pass.
    end_pass(rs, false, "cs_check_draw", 5194);
    close_compute_window(rs);
}

} // namespace

DrawState& draw_state() {
    static DrawState s;
    return s;
}

// The counter buffer is freed before the state is overwritten, as its handle would be lost
// otherwise. Settings are read from the configuration here, and both layout caches are emptied so
// that no pointer to an old layout survives.
void reset_draw_state() {
    DrawState& ds = draw_state();
    if (ds.xfb_counter.buffer && gpu_device()) gfx::free_buffer(*gpu_device(), ds.xfb_counter);
    ds = DrawState{};
    ds.settings = read_draw_settings();
    for (LayoutSlot& s : g_layouts)
        s = LayoutSlot{};
    for (AlphaSlot& s : g_alpha)
        s = AlphaSlot{};
}

// A fresh command buffer inherits no state, so everything believed to be recorded is forgotten and
// every group is flagged again. ~0u matches no topology and therefore forces the next draw to
// record one.
void invalidate_draw_caches(ReplayState& rs) {
    DrawState& ds = draw_state();
    ds.last_topology = ~0u;
    ds.restart_valid = false;
    ds.vertex_buffers_bound = false;
    ds.bound_pipeline = VK_NULL_HANDLE;
    ds.last_pushed.clear();
    ds.unchanged.valid = ds.unchanged.quiet = false;
    forget_shading_rate();
    rs.bound_state_flags = kBoundAll;
}

// Command buffer handles are reused, so a new recording may carry the same handle as the old one
// and a plain comparison would miss the change. With null stored, the next draw always drops its
// caches.
void forget_draw_command_buffer() {
    DrawState& ds = draw_state();
    ds.cmd = VK_NULL_HANDLE;
    ds.last_bind_cmd = VK_NULL_HANDLE;
}

// "#120" names one draw and "#100-200" an inclusive range; "#100-" means draw 100 alone, and "#"
// without a number is ignored. Any other entry matches fragment shader keys that begin with it.
bool skip_listed(const std::vector<std::string>& entries, int64_t draw_number, const std::string& fs_key) {
    for (const std::string& e : entries) {
        if (e.empty()) continue;
        if (e[0] == '#') {
            char* end = nullptr;
            const long long n = std::strtoll(e.c_str() + 1, &end, 10);
            if (end == e.c_str() + 1) continue;
            long long m = n;
            if (*end == '-') {
                char* end2 = nullptr;
                m = std::strtoll(end + 1, &end2, 10);
                if (end2 == end + 1) m = n;
            }
            if (n <= draw_number && draw_number <= m) return true;
        } else if (fs_key.compare(0, e.size(), e) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

// The draw repeats the last one as it was prepared: the per-draw steps only. The replay
// statistics time every step of the preparation, so with them on every draw prepares in full.
bool repeat_unchanged_draw(ReplayState& rs, DrawState& ds, uint32_t mode, bool indexed, uint32_t index_type,
                           uint32_t* topology_out) {
    const DrawState::Unchanged& u = ds.unchanged;
    // Zero flags mean no recorded state has changed since that draw. The index type matters only
    // for indexed draws. The command buffer needs no check here, because replay_draw has already
    // dropped the snapshot if it changed.
    if (!u.valid || u.mode != mode || u.indexed != indexed || (indexed && u.index_type != index_type) ||
        rs.bound_state_flags != 0 || !rs.pass.open || !rs.render_enabled || rs.compute_window.open ||
        rs.xfb_active || trace_active() || temporal_upscale_mode() || replay_stats_on() ||
        gfx::gpu_checkpoint_mode() != gfx::CheckpointMode::off)
        return false;
    // Repeated draws are counted like the others, so draw numbers do not depend on whether the
    // shortcut was taken.
    ++rs.draw_number;
    hudless_check_for_draw(rs);
    begin_xfb_for_draw(rs, ds.key.capture);
    apply_shading_rate(rs);
    note_draw_reads();
    if (topology_out) *topology_out = u.topology;
    return true;
}

} // namespace

// True means the draw command may be recorded now; topology_out is written only in that case.
// False means the draw is skipped, with the flags it did not get to serve still set.
bool replay_draw(ReplayState& rs, uint32_t mode, bool indexed, uint32_t index_type, uint32_t* topology_out) {
    RstatsChain timed; // head, prep, fb, pass, pipe, dyn, sets, vb
    DrawState& ds = draw_state();
    // What this draw's command reads: taken now, so that no later draw sees it.
    CommandReads command_reads{std::move(ds.command_reads), ds.reads_unknown};
    // A moved-from vector has unspecified contents, so it is cleared explicitly before it collects
    // reads for the next draw.
    ds.command_reads.clear();
    ds.reads_unknown = false;
    if (!rs.frame) return false;
    // Has to come before the repeat check, which would otherwise trust state recorded in another
    // command buffer.
    if (ds.cmd != rs.frame->cmd) {
        ds.cmd = rs.frame->cmd;
        invalidate_draw_caches(rs);
    }
    if (repeat_unchanged_draw(rs, ds, mode, indexed, index_type, topology_out)) return true;
    // Invalidated before the first early return, so a draw that fails midway cannot leave the
    // previous snapshot looking current.
    ds.unchanged.valid = ds.unchanged.quiet = false;
    // Steps 2-4.
    if (!rs.stages[0]) {
        log_once(LOG_WARN, "draw without a vertex shader skipped");
        return false;
    }
    if (!rs.render_enabled) return false;
    ++rs.draw_number;
    // Step 5.
    const ShaderInfo* fs = stage(rs, 1);
    // A draw without a fragment shader passes whatever the list says, entries by draw number
    // included.
    if (fs && !ds.settings.skip_fs_file.empty()) {
        refresh_skip_list(ds);
        if (skip_listed(ds.skip_entries, int64_t(rs.draw_number), fs->key)) return false;
    }
    // Step 6.
    if (!tessellation_ok(rs, ds, mode)) return false;
    // Step 7.
    if (rs.bound_state_flags & (kBoundPipeline | kBoundDescriptors)) {
        const ShaderInfo* key[6] = {stage(rs, 0), stage(rs, 1),
                                    stage(rs, 2), stage(rs, 3) ? stage(rs, 3) : ds.passthrough,
                                    stage(rs, 4), nullptr};
        // The flags may be raised by changes that leave the shaders alone, so the stages are
        // compared before a lookup. The pass-through control shader counts as a stage here.
        if (!ds.have_program || !std::equal(key, key + 6, ds.program_key)) {
            ds.base_layout = lookup_layout(key, ds.settings.layout_cache);
            std::copy(key, key + 6, ds.program_key);
            ds.have_program = true;
            ++ds.layout_lookups;
            rstats_count(kRsProgramChanges);
        }
    }
    // Step 9.
    const ProgLayout* layout = ds.base_layout;
    ds.alpha_variant = false;
    if (layout && alpha_test_applies(rs, layout, ds.settings)) {
        const ProgLayout* v = alpha_layout(layout, ds.settings.alpha_cache);
        if (v && v != layout) {
            ds.alpha_variant = true;
            layout = v;
        }
    }
    // The layout can change without a new program, for example when the alpha test is switched on.
    // Pipeline and descriptors both depend on it, so both are flagged.
    if (layout != ds.draw_layout) {
        rs.bound_state_flags |= kBoundPipeline | kBoundDescriptors;
        ds.draw_layout = layout;
    }
    timed.mark(kRsHeadTicks);
    // Step 11.
    if (rs.compute_window.open) compute_window_before_draw(rs, ds, layout, command_reads);
    // Step 13.
    bool uniforms_only = false;
    if ((rs.bound_state_flags & kBoundUniforms) && !(rs.bound_state_flags & kBoundDescriptors)) {
        // Uniforms alone may be rebound only if this very layout was the last one bound in this
        // command buffer; in every other case the change becomes a full descriptor bind.
        if (layout && layout->uniform_only_rebind && layout == ds.last_bind &&
            ds.last_bind_cmd == rs.frame->cmd && ds.settings.ubo_only_rebind)
            uniforms_only = true;
        else
            rs.bound_state_flags |= kBoundDescriptors;
    }
    // Step 14: the G-buffer camera for the temporal upscalers.
    if (temporal_upscale_mode()) capture_gbuffer_camera(rs);
    // Step 15.
    const bool writes_memory = layout && layout->writes_storage;
    // Taken after step 13, which may just have added the descriptor flag.
    const bool bindings_changed = rs.bound_state_flags & (kBoundPipeline | kBoundDescriptors);
    timed.mark(kRsPrepTicks);
    if (bindings_changed) rstats_count(kRsDescRefreshes);
    // A draw through the pools also prepares when a pool texture changed since the last one.
    const bool pools_dirty = layout && layout->uses_pools && !bindings_changed && [&] {
        const auto [textures, samplers] = bound_pools(rs);
        return pool_pair_dirty(textures, samplers);
    }();
    if ((bindings_changed || pools_dirty) && layout) {
        prepare_textures(rs, layout);
        scene_upscale_for_draw(rs, layout);
    }
    if (trace_active()) trace_draw_textures(rs, layout); // raw copies and dumps, before the pass begins
    // Set before ensure_pass because depth_read_only_wanted uses it to choose a read-only depth
    // attachment.
    rs.depth_sampled = layout && depth_target_sampled(rs, layout);
    // Step 16.
    hudless_check_for_draw(rs);
    // Step 17: colour targets the draw samples are read from copies made now.
    if (layout && (bindings_changed || ds.feedback_seen)) {
        // Copies cannot be recorded inside a pass, so they are made before it opens. Once a draw
        // has needed them the step repeats even with unchanged bindings, since each draw may have
        // altered the target, and the descriptors must then follow the new copies.
        ds.feedback_seen = make_feedback_copies(rs, layout);
        if (ds.feedback_seen) rs.bound_state_flags |= kBoundDescriptors;
    }
    timed.mark(kRsFbTicks);
    // Step 18.
    if (!ensure_pass(rs, depth_read_only_wanted(rs, ds.settings), writes_memory)) {
        warn_no_target(rs);
        return false;
    }
    // Draws that write storage, or capture feedback, write outside the pass's attachments: the
    // pass end then orders everything with a full barrier.
    if (writes_memory || rs.xfb_active) {
        rs.draw_wrote = true;
        rs.pass.writes_outside = true;
    }
    if (ds.cmd != rs.frame->cmd) { // the pass may have split the submission
        ds.cmd = rs.frame->cmd;
        invalidate_draw_caches(rs);
    }
    timed.mark(kRsPassTicks);
    // Steps 19-20.
    const uint32_t topology = vk_topology(mode);
    // The topology is part of the key, so a different draw mode needs another pipeline even with
    // no flag raised. When this step is skipped, ds.key keeps the result of the last key for the
    // steps below.
    if ((rs.bound_state_flags & kBoundPipeline) || !ds.pipeline || topology != ds.pipeline_topology) {
        GraphicsKey key;
        build_graphics_key(key, rs, key_inputs(rs, ds, topology, mode == 14), ds.key);
        ++ds.keys_built;
        ds.pipeline = layout ? graphics_pipeline(key, *layout) : VK_NULL_HANDLE;
        ds.pipeline_topology = topology;
        // The null stays in ds.pipeline, so the next draw builds its key again.
        if (!ds.pipeline) return false;
    }
    // Step 21.
    if (rs.xfb_active && !ds.key.capture && rs.pass.color_count == 0 && !rs.depth.texture) return false;
    // Step 22.
    trace_draw(rs, mode, indexed, layout);
    // Step 23.
    VkCommandBuffer cmd = rs.frame->cmd;
    auto& vk = gfx::vk_entry_points;
    if (ds.pipeline != ds.bound_pipeline) {
        pause_xfb_for_pipeline(rs);
        vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, ds.pipeline);
        ds.bound_pipeline = ds.pipeline;
        count_pipeline_bind();
    }
    begin_xfb_for_draw(rs, ds.key.capture);
    timed.mark(kRsPipeTicks);
    // Step 24.
    record_dynamic_state(rs, ds, topology, indexed, index_type);
    timed.mark(kRsDynTicks);
    // Steps 25-26.
    if (layout) {
        // If the pass split the submission, the caches were dropped and all groups flagged;
        // rebind_uniforms notices this and returns false, and the full bind below runs.
        if (uniforms_only && !rebind_uniforms(rs, ds, layout)) uniforms_only = false;
        if (!uniforms_only && (rs.bound_state_flags & kBoundDescriptors)) {
            scale_block_for_draw(rs, layout);
            if (!bind_sets(rs, ds, cmd, layout)) return false;
        } else if (layout->uses_pools && !refresh_pool_set(rs, cmd, layout)) {
            return false;
        }
        // Push constants have no flag of their own, so the reference value is recorded for each
        // draw that reaches this point.
        if (ds.alpha_variant)
            vk.vkCmdPushConstants(cmd, layout->pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4,
                                  &rs.alpha_ref);
        if (ds.passthrough && layout->push_size > 0) {
            // Four outer and two inner levels, padded with two zeros to 32 bytes. The push is cut
            // to the layout's size: with 24 bytes the six levels go out without the padding.
            float levels[8] = {rs.tess_outer[0],
                               rs.tess_outer[1],
                               rs.tess_outer[2],
                               rs.tess_outer[3],
                               rs.tess_inner[0],
                               rs.tess_inner[1],
                               0,
                               0};
            vk.vkCmdPushConstants(cmd, layout->pipeline_layout, layout->push_stages, 0,
                                  std::min(layout->push_size, 32u), levels);
        }
    }
    timed.mark(kRsSetsTicks);
    // Step 27.
    if ((rs.bound_state_flags & (kBoundPipeline | kBoundVertexBuffers)) && !bind_vertex_buffers(rs, ds)) {
        // Returning before the flags are cleared lets the next draw try the vertex buffers again.
        ++ds.no_vertex_buffer;
        return false;
    }
    note_draw_reads();
    timed.mark(kRsVbTicks);
    if (gfx::gpu_checkpoint_mode() != gfx::CheckpointMode::off) {
        const ShaderInfo* gs = stage(rs, 2);
        gfx::gpu_checkpoint(cmd, gfx::kCheckpointDraw, key_of(stage(rs, 0)), key_of(fs),
                            gs ? key_of(gs) : nullptr);
    }
    // Step 28.
    rs.bound_state_flags = ds.rebind_next ? (kBoundDescriptors | kBoundVertexBuffers) : 0;
    // The request serves one draw only. Because it leaves flags set, the snapshot below is not
    // valid for this draw.
    ds.rebind_next = false;
    if (topology_out) *topology_out = topology;
    // Only a draw whose full preparation would add nothing may be repeated: pools, storage writes,
    // pushed constants, feedback copies, capture, temporal modes and the skip list each need a
    // look at every draw.
    ds.unchanged.valid = layout && !layout->uses_pools && !writes_memory && !ds.alpha_variant &&
                         !ds.passthrough && !ds.feedback_seen && !rs.xfb_active && !temporal_upscale_mode() &&
                         ds.settings.skip_fs_file.empty() && rs.bound_state_flags == 0;
    ds.unchanged.quiet = false; // the draw handler decides once the draw is recorded
    ds.unchanged.mode = mode;
    ds.unchanged.indexed = indexed;
    ds.unchanged.index_type = index_type;
    ds.unchanged.topology = topology;
    return true;
}

} // namespace zelk::nvn
