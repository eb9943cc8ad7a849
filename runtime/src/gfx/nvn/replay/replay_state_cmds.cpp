// Opcodes 1-34: the bound state later draws, dispatches and clears use. Nothing here records a
// Vulkan command; entries outside a table are dropped one by one.
#include "core/log.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"

#include <algorithm>

namespace zelk::nvn {
namespace {

// Entries of an array record that its payload really holds.
template <class C> uint32_t fitting(const Cmd& c, uint32_t count) {
    // The count in a record is a claim, and the record's size decides how many items can really be
    // read. A count of 10 over a payload that holds 6 gives 6, so callers can read items 0 to n -
    // 1 without passing the record's end.
    const uint32_t fit = c.items_held<C>();
    if (count > fit)
        log_once(LOG_ERROR,
                 "a state command counts more entries than its record holds: the count is clamped");
    return std::min(count, fit);
}

// Queues a buffer slot once, however often it changes. Slots share one numbering: 0-15 vertex,
// then for stages 0-4 uniforms at 32 * stage + 16 and storage at 32 * stage + 32, and 176-179
// transform feedback. Uniform 3 of stage 1 is 32 + 16 + 3 = 51. A slot whose flag is still set is
// not queued again, so the flags and changed_slots have to be cleared together.
void list_changed(ReplayState& rs, uint32_t slot) {
    if (slot < 180 && !rs.slot_listed[slot]) {
        rs.slot_listed[slot] = true;
        rs.changed_slots.push_back(uint16_t(slot));
    }
}

// Replaces the shader record of each stage named in the mask and leaves the other stages as they
// were. A null program empties the named stages. The records are plain pointers into the program
// and hold no reference to it.
void bind_program(ReplayState& rs, const Cmd& c) {
    const auto a = c.args<cmd::BindProgram>();
    const auto* prog = as_obj<Program>(a.program);
    const uint32_t stages = a.stages;
    for (uint32_t s = 0; s < 6; ++s) {
        if (!((stages >> s) & 1)) continue;
        const void* rec = prog ? prog->stage_shaders[s] : nullptr;
        // A stage going from empty to filled queues all its bound buffers, since they may have
        // been bound while no shader was there. This has to run before the new record is stored,
        // as it tests the old one. Stage 5 is left out because its numbers would start at 32 * 5 +
        // 16 = 176, which belong to transform feedback.
        if (s <= 4 && !rs.stages[s] && rec) {
            for (uint32_t n = 0; n < 16; ++n) {
                if ((rs.uniform_mask[s] >> n) & 1) list_changed(rs, 32 * s + 16 + n);
                if ((rs.storage_mask[s] >> n) & 1) list_changed(rs, 32 * s + 32 + n);
            }
        }
        rs.stages[s] = rec;
    }
    // The trace hears of every bind that names stage 5, a null program included.
    if ((stages >> 5) & 1) trace_bind_program(prog);
}

void bind_buffers(ReplayState& rs, const Cmd& c) {
    const auto a = c.args<cmd::BindBuffers>();
    const uint32_t kind = a.kind, stage = a.stage, first = a.first;
    const uint32_t n = fitting<cmd::BindBuffers>(c, a.n);
    // Only uniform (1) and storage (2) tables are indexed by stage, so the stage is checked for
    // those alone; vertex (0) and transform feedback (3) ignore it.
    if (kind > 3 || ((kind == 1 || kind == 2) && stage > 5)) return;
    const uint32_t limit = kind == 3 ? 4 : 16;
    // Stops at the first slot past the table: vertex buffers from slot 14 with a count of 4 fill
    // 14 and 15 and drop the rest.
    for (uint32_t i = 0; i < n && first + i < limit; ++i) {
        const uint32_t slot = first + i;
        const cmd::BufferItem item = c.item<cmd::BindBuffers>(i);
        const BufBinding b{item.address, item.size};
        BufBinding* table = kind == 0   ? rs.vertex
                            : kind == 1 ? rs.uniform[stage]
                            : kind == 2 ? rs.storage[stage]
                                        : rs.xfb;
        // Compared before the table is overwritten. A new size at the same address counts as a
        // change, while binding the same range again queues nothing.
        const bool changed = table[slot].address != b.address || table[slot].size != b.size;
        table[slot] = b;
        const uint16_t bit = uint16_t(1u << slot);
        // The masks mirror which slots have a nonzero address, so binding address 0 is how a slot
        // is emptied. bind_program walks the uniform and storage masks to find what to queue;
        // transform feedback has no mask.
        if (kind == 0) rs.vertex_mask = b.address ? rs.vertex_mask | bit : rs.vertex_mask & ~bit;
        if (kind == 1)
            rs.uniform_mask[stage] = b.address ? rs.uniform_mask[stage] | bit : rs.uniform_mask[stage] & ~bit;
        if (kind == 2)
            rs.storage_mask[stage] = b.address ? rs.storage_mask[stage] | bit : rs.storage_mask[stage] & ~bit;
        if (!changed) continue;
        // Buffers of stage 5 are stored and masked above but not queued, because the slot
        // numbering has room for stages 0-4 only.
        if (kind == 0)
            list_changed(rs, slot);
        else if (kind == 3)
            list_changed(rs, 176 + slot);
        else if (stage <= 4)
            list_changed(rs, 32 * stage + (kind == 1 ? 16 : 32) + slot);
    }
}

void bind_handles(ReplayState& rs, const Cmd& c, bool textures) {
    // BindImages shares BindTextures' layout.
    const auto a = c.args<cmd::BindTextures>();
    const uint32_t stage = a.stage, first = a.first;
    const uint32_t n = fitting<cmd::BindTextures>(c, a.n);
    // Stage is checked before it indexes the table. Handles are stored as they come, with no
    // change list and no flag raised.
    if (stage > 5) return;
    const uint32_t limit = textures ? 64 : 16;
    uint64_t* table = textures ? rs.textures[stage] : rs.images[stage];
    for (uint32_t i = 0; i < n && first + i < limit; ++i)
        table[first + i] = c.item<cmd::BindTextures>(i).handle;
}

// SetViewports, SetScissors, SetDepthRanges: items of N values of T from entry first.
template <class C, class T, size_t N> void set_array(const Cmd& c, T (&table)[16][N], uint32_t* count) {
    // The items are copied as raw bytes below, so an item must be exactly as large as one table
    // row.
    static_assert(sizeof(typename C::Item) == sizeof(T) * N);
    const auto a = c.args<C>();
    const uint32_t first = a.first;
    const uint32_t n = fitting<C>(c, a.n);
    for (uint32_t i = 0; i < n && first + i < 16; ++i) {
        const typename C::Item item = c.template item<C>(i);
        std::memcpy(table[first + i], &item, sizeof item);
    }
    // The count covers the highest entry set so far and does not shrink here: entries 2-4 make it
    // 5, and setting entry 0 alone afterwards leaves it at 5. Depth ranges pass null and keep no
    // count.
    if (count) *count = std::max(*count, std::min(first + a.n, 16u));
}

// Fills a target from its description, or empties it when not in use, which also lets go of the
// texture it held.
void set_target(RenderTarget& t, const TargetDesc& entry, bool in_use) {
    Texture* tex = nullptr;
    TextureViewDesc view{};
    uint32_t has_view = 0;
    if (in_use) {
        tex = as_obj<Texture>(entry.texture);
        view = entry.view;
        has_view = entry.has_view;
    }
    // The target takes its own counted reference, so the texture outlives the command that named
    // it.
    t.texture = Ref<Texture>::share(tex);
    t.view = view;
    t.has_view = has_view != 0;
    // Level and layers come from the view only where the view says it sets them. Otherwise the
    // level is 0 and the layers are the whole texture's, or 0 layers without a texture.
    t.base_level = t.has_view && view.has_levels ? uint32_t(view.base_level) : 0;
    if (t.has_view && view.has_layers) {
        t.first_layer = uint32_t(view.min_layer);
        t.layer_count = uint32_t(view.num_layers);
    } else {
        t.first_layer = 0;
        t.layer_count = tex ? tex->layer_count : 0;
    }
}

void set_render_targets(ReplayState& rs, const Cmd& c) {
    // A record too short for the full payload changes nothing, so the earlier targets stay bound.
    if (c.size < payload_size<cmd::SetRenderTargets>()) return;
    const auto a = c.args<cmd::SetRenderTargets>();
    const uint32_t n = std::min(a.n, 8u);
    // All eight entries are written, not just the first n. With n = 2, targets 2-7 are emptied, so
    // no texture of an earlier, wider binding stays referenced.
    for (uint32_t i = 0; i < 8; ++i)
        set_target(rs.colors[i], a.c[i], i < n);
    rs.color_count = n;
    set_target(rs.depth, a.depth, true);
}

void set_stencil(ReplayState& rs, const Cmd& c) {
    const auto a = c.args<cmd::SetStencil>();
    // A selector above 2 is taken as 2, the write mask, which keeps the index inside the table.
    const uint32_t which = std::min(a.which, 2u), face = a.face, value = a.value;
    // Bit 0 of face is front and bit 1 is back, so 3 sets both. Values above 3 are ignored even
    // when their low bits are set.
    if (face & 1 && face <= 3) rs.stencil[which][0] = value;
    if (face & 2 && face <= 3) rs.stencil[which][1] = value;
}

} // namespace

// Applies one state command to the record. Opcodes without a case are ignored. Nearly all cases
// only store values; SetPatchSize alone also raises a bit of bound_state_flags.
void replay_state_command(ReplayState& rs, const Cmd& c) {
    switch (c.opcode) {
    case kOpBindProgram:
        bind_program(rs, c);
        break;
    case kOpBindBuffers:
        bind_buffers(rs, c);
        break;
    case kOpBindTextures:
        bind_handles(rs, c, true);
        break;
    case kOpBindImages:
        bind_handles(rs, c, false);
        break;
    case kOpBindVertexAttribs: {
        // Clamped twice: to the 16 entries of the table, then to what the record holds. The copy
        // below relies on both.
        rs.attrib_count =
            fitting<cmd::BindVertexAttribs>(c, std::min(c.args<cmd::BindVertexAttribs>().n, 16u));
        std::memcpy(rs.attribs, c.tail<cmd::BindVertexAttribs>(), rs.attrib_count * 4);
        break;
    }
    case kOpBindVertexStreams: {
        rs.stream_count =
            fitting<cmd::BindVertexStreams>(c, std::min(c.args<cmd::BindVertexStreams>().n, 16u));
        std::memcpy(rs.streams, c.tail<cmd::BindVertexStreams>(), rs.stream_count * 8);
        break;
    }
    case kOpBindBlend: {
        const auto a = c.args<cmd::BindBlend>();
        // The low three bits of the first element choose the colour target, so the index stays
        // within 0-7.
        std::memcpy(rs.blend[a.state[0] & 7], a.state, 24);
    } break;
    case kOpBindColor:
        std::memcpy(rs.color, c.args<cmd::BindColor>().state, 24);
        break;
    case kOpBindChannelMask: {
        uint32_t word;
        std::memcpy(&word, c.args<cmd::BindChannelMask>().state, 4);
        // Four bits per colour target, lowest first: 0x7F gives target 0 the mask 0xF, target 1
        // the mask 0x7 and the other six 0.
        for (int i = 0; i < 8; ++i)
            rs.channel_mask[i] = uint8_t((word >> (4 * i)) & 0xF);
        break;
    }
    case kOpBindDepthStencil:
        std::memcpy(rs.depth_stencil, c.args<cmd::BindDepthStencil>().state, 24);
        break;
    case kOpBindPolygon:
        std::memcpy(rs.polygon, c.args<cmd::BindPolygon>().state, 24);
        break;
    case kOpBindMultisample:
        std::memcpy(rs.multisample, c.args<cmd::BindMultisample>().state, 24);
        break;
    case kOpSetTexturePool:
        rs.texture_pool = Ref<Obj>::share(as_obj<Obj>(c.args<cmd::SetTexturePool>().pool));
        break;
    case kOpSetSamplerPool:
        rs.sampler_pool = Ref<Obj>::share(as_obj<Obj>(c.args<cmd::SetSamplerPool>().pool));
        break;
    case kOpSetViewports:
        set_array<cmd::SetViewports>(c, rs.viewports, &rs.viewport_count);
        break;
    case kOpSetScissors:
        set_array<cmd::SetScissors>(c, rs.scissors, &rs.scissor_count);
        break;
    case kOpSetDepthRanges:
        set_array<cmd::SetDepthRanges>(c, rs.depth_ranges, nullptr);
        break;
    case kOpSetDepthBounds: {
        const auto a = c.args<cmd::SetDepthBounds>();
        rs.depth_bounds_on = a.enable != 0;
        rs.depth_bounds[0] = a.min;
        rs.depth_bounds[1] = a.max;
        break;
    }
    case kOpSetStencil:
        set_stencil(rs, c);
        break;
    case kOpSetBlendColor: {
        const auto a = c.args<cmd::SetBlendColor>();
        rs.blend_color[0] = a.r, rs.blend_color[1] = a.g, rs.blend_color[2] = a.b, rs.blend_color[3] = a.a;
    } break;
    case kOpSetPointSize:
        rs.point_size = c.args<cmd::SetPointSize>().size;
        break;
    case kOpSetLineWidth:
        rs.line_width = c.args<cmd::SetLineWidth>().width;
        break;
    case kOpSetPolygonOffsetClamp: {
        const auto a = c.args<cmd::SetPolygonOffsetClamp>();
        rs.polygon_offset[0] = a.factor;
        rs.polygon_offset[1] = a.units;
        rs.polygon_offset[2] = a.clamp;
        break;
    }
    case kOpSetAlphaRef:
        rs.alpha_ref = c.args<cmd::SetAlphaRef>().ref;
        break;
    case kOpSetSampleMask:
        rs.sample_mask = c.args<cmd::SetSampleMask>().mask;
        break;
    case kOpSetRasterizerDiscard:
        rs.rasterizer_discard = c.args<cmd::SetRasterizerDiscard>().enable != 0;
        break;
    case kOpSetDepthClamp:
        rs.depth_clamp = c.args<cmd::SetDepthClamp>().enable != 0;
        break;
    case kOpSetPrimitiveRestart: {
        const auto a = c.args<cmd::SetPrimitiveRestart>();
        rs.primitive_restart = a.enable != 0;
        rs.restart_index = a.index;
        break;
    }
    case kOpSetPatchSize:
        rs.patch_size = c.args<cmd::SetPatchSize>().size;
        // The patch size calls for a new pipeline bind at the next draw; the bit is raised even if
        // the size is unchanged.
        rs.bound_state_flags |= kBoundPipeline;
        break;
    case kOpSetTessLevels: {
        const auto a = c.args<cmd::SetTessLevels>();
        // A nonzero selector sets the four outer levels; zero sets the two inner ones from the
        // first two values.
        if (a.which)
            for (int i = 0; i < 4; ++i)
                rs.tess_outer[i] = a.l[i];
        else
            for (int i = 0; i < 2; ++i)
                rs.tess_inner[i] = a.l[i];
        break;
    }
    case kOpSetRenderEnable: {
        // The plain form is the shorter one; the conditional form adds the counter's address.
        const auto a = c.args<cmd::SetRenderEnable>();
        // The record's size tells the two forms apart. The condition is evaluated once, here, and
        // its result is kept, so a later change of the counter has no effect until another such
        // command is replayed.
        rs.render_enabled = c.size < payload_size<cmd::SetRenderEnable>()
                                ? c.args<cmd::SetRenderEnableOn>().enable != 0
                                : render_condition_passes(a.mode, a.counter);
        break;
    }
    case kOpSetRenderTargets:
        set_render_targets(rs, c);
        break;
    default:
        break;
    }
}

} // namespace zelk::nvn
