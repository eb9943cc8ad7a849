// Opcodes 1-34: the bound state later draws, dispatches and clears use. Nothing here records a
// Vulkan command; entries outside a table are dropped one by one.
#include "core/log.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/textures/texture.h"

#include <algorithm>

namespace zelk::nvn {
namespace {

// Entries of an array record that its payload really holds.
uint32_t fitting(const Cmd& c, uint32_t count, uint32_t head, uint32_t item) {
    const uint32_t fit = c.size > head ? (c.size - head) / item : 0;
    if (count > fit)
        log_once(LOG_ERROR,
                 "a state command counts more entries than its record holds: the count is clamped");
    return std::min(count, fit);
}

void list_changed(ReplayState& rs, uint32_t slot) {
    if (slot < 180 && !rs.slot_listed[slot]) {
        rs.slot_listed[slot] = true;
        rs.changed_slots.push_back(uint16_t(slot));
    }
}

void bind_program(ReplayState& rs, const Cmd& c) {
    const auto* prog = c.obj<Program>(0);
    const uint32_t stages = c.get<uint32_t>(8);
    for (uint32_t s = 0; s < 6; ++s) {
        if (!((stages >> s) & 1)) continue;
        const void* rec = prog ? prog->stage_shaders[s] : nullptr;
        if (s <= 4 && !rs.stages[s] && rec) {
            for (uint32_t n = 0; n < 16; ++n) {
                if ((rs.uniform_mask[s] >> n) & 1) list_changed(rs, 32 * s + 16 + n);
                if ((rs.storage_mask[s] >> n) & 1) list_changed(rs, 32 * s + 32 + n);
            }
        }
        rs.stages[s] = rec;
    }
    if ((stages >> 5) & 1) trace_bind_program(prog);
}

void bind_buffers(ReplayState& rs, const Cmd& c) {
    const uint32_t kind = c.get<uint32_t>(0), stage = c.get<uint32_t>(4), first = c.get<uint32_t>(8);
    const uint32_t n = fitting(c, c.get<uint32_t>(12), 16, 16);
    if (kind > 3 || ((kind == 1 || kind == 2) && stage > 5)) return;
    const uint32_t limit = kind == 3 ? 4 : 16;
    for (uint32_t i = 0; i < n && first + i < limit; ++i) {
        const uint32_t slot = first + i;
        BufBinding b;
        std::memcpy(&b, c.payload + 16 + 16 * i, 16);
        BufBinding* table = kind == 0   ? rs.vertex
                            : kind == 1 ? rs.uniform[stage]
                            : kind == 2 ? rs.storage[stage]
                                        : rs.xfb;
        const bool changed = table[slot].address != b.address || table[slot].size != b.size;
        table[slot] = b;
        const uint16_t bit = uint16_t(1u << slot);
        if (kind == 0) rs.vertex_mask = b.address ? rs.vertex_mask | bit : rs.vertex_mask & ~bit;
        if (kind == 1)
            rs.uniform_mask[stage] = b.address ? rs.uniform_mask[stage] | bit : rs.uniform_mask[stage] & ~bit;
        if (kind == 2)
            rs.storage_mask[stage] = b.address ? rs.storage_mask[stage] | bit : rs.storage_mask[stage] & ~bit;
        if (!changed) continue;
        if (kind == 0)
            list_changed(rs, slot);
        else if (kind == 3)
            list_changed(rs, 176 + slot);
        else if (stage <= 4)
            list_changed(rs, 32 * stage + (kind == 1 ? 16 : 32) + slot);
    }
}

void bind_handles(ReplayState& rs, const Cmd& c, bool textures) {
    const uint32_t stage = c.get<uint32_t>(0), first = c.get<uint32_t>(4);
    const uint32_t n = fitting(c, c.get<uint32_t>(8), 16, 8);
    if (stage > 5) return;
    const uint32_t limit = textures ? 64 : 16;
    uint64_t* table = textures ? rs.textures[stage] : rs.images[stage];
    for (uint32_t i = 0; i < n && first + i < limit; ++i)
        std::memcpy(&table[first + i], c.payload + 16 + 8 * i, 8);
}

template <class T, size_t N> void set_array(const Cmd& c, T (&table)[16][N], uint32_t* count) {
    const uint32_t first = c.get<uint32_t>(0);
    const uint32_t n = fitting(c, c.get<uint32_t>(4), 8, sizeof(T) * N);
    for (uint32_t i = 0; i < n && first + i < 16; ++i)
        std::memcpy(table[first + i], c.payload + 8 + sizeof(T) * N * i, sizeof(T) * N);
    if (count) *count = std::max(*count, std::min(first + c.get<uint32_t>(4), 16u));
}

void set_target(RenderTarget& t, const uint8_t* entry, bool in_use) {
    Texture* tex = nullptr;
    TextureViewDesc view{};
    uint32_t has_view = 0;
    if (in_use) {
        uint64_t p;
        std::memcpy(&p, entry, 8);
        tex = reinterpret_cast<Texture*>(p);
        std::memcpy(&view, entry + 8, sizeof view);
        std::memcpy(&has_view, entry + 60, 4);
    }
    t.texture = Ref<Texture>::share(tex);
    t.view = view;
    t.has_view = has_view != 0;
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
    if (c.size < 656) return;
    const uint32_t n = std::min(c.get<uint32_t>(0), 8u);
    for (uint32_t i = 0; i < 8; ++i)
        set_target(rs.colors[i], c.payload + 8 + 72 * i, i < n);
    rs.color_count = n;
    set_target(rs.depth, c.payload + 584, true);
}

void set_stencil(ReplayState& rs, const Cmd& c) {
    const uint32_t which = std::min(c.get<uint32_t>(0), 2u), face = c.get<uint32_t>(4),
                   value = c.get<uint32_t>(8);
    if (face & 1 && face <= 3) rs.stencil[which][0] = value;
    if (face & 2 && face <= 3) rs.stencil[which][1] = value;
}

} // namespace

void replay_state_command(const Cmd& c) {
    ReplayState& rs = replay_state();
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
        rs.attrib_count = fitting(c, std::min(c.get<uint32_t>(0), 16u), 8, 4);
        std::memcpy(rs.attribs, c.payload + 8, rs.attrib_count * 4);
        break;
    }
    case kOpBindVertexStreams: {
        rs.stream_count = fitting(c, std::min(c.get<uint32_t>(0), 16u), 8, 8);
        std::memcpy(rs.streams, c.payload + 8, rs.stream_count * 8);
        break;
    }
    case kOpBindBlend:
        std::memcpy(rs.blend[c.get<uint8_t>(0) & 7], c.payload, std::min(c.size, 24u));
        break;
    case kOpBindColor:
        std::memcpy(rs.color, c.payload, std::min(c.size, 24u));
        break;
    case kOpBindChannelMask: {
        const uint32_t word = c.get<uint32_t>(0);
        for (int i = 0; i < 8; ++i)
            rs.channel_mask[i] = uint8_t((word >> (4 * i)) & 0xF);
        break;
    }
    case kOpBindDepthStencil:
        std::memcpy(rs.depth_stencil, c.payload, std::min(c.size, 24u));
        break;
    case kOpBindPolygon:
        std::memcpy(rs.polygon, c.payload, std::min(c.size, 24u));
        break;
    case kOpBindMultisample:
        std::memcpy(rs.multisample, c.payload, std::min(c.size, 24u));
        break;
    case kOpSetTexturePool:
        rs.texture_pool = Ref<Obj>::share(c.obj<Obj>(0));
        break;
    case kOpSetSamplerPool:
        rs.sampler_pool = Ref<Obj>::share(c.obj<Obj>(0));
        break;
    case kOpSetViewports:
        set_array(c, rs.viewports, &rs.viewport_count);
        break;
    case kOpSetScissors:
        set_array(c, rs.scissors, &rs.scissor_count);
        break;
    case kOpSetDepthRanges:
        set_array(c, rs.depth_ranges, nullptr);
        break;
    case kOpSetDepthBounds:
        rs.depth_bounds_on = c.get<uint32_t>(0) != 0;
        rs.depth_bounds[0] = c.get<float>(4);
        rs.depth_bounds[1] = c.get<float>(8);
        break;
    case kOpSetStencil:
        set_stencil(rs, c);
        break;
    case kOpSetBlendColor:
        std::memcpy(rs.blend_color, c.payload, std::min(c.size, 16u));
        break;
    case kOpSetPointSize:
        rs.point_size = c.get<float>(0);
        break;
    case kOpSetLineWidth:
        rs.line_width = c.get<float>(0);
        break;
    case kOpSetPolygonOffsetClamp:
        for (int i = 0; i < 3; ++i)
            rs.polygon_offset[i] = c.get<float>(4 * i);
        break;
    case kOpSetAlphaRef:
        rs.alpha_ref = c.get<float>(0);
        break;
    case kOpSetSampleMask:
        rs.sample_mask = c.get<uint32_t>(0);
        break;
    case kOpSetRasterizerDiscard:
        rs.rasterizer_discard = c.get<uint32_t>(0) != 0;
        break;
    case kOpSetDepthClamp:
        rs.depth_clamp = c.get<uint32_t>(0) != 0;
        break;
    case kOpSetPrimitiveRestart:
        rs.primitive_restart = c.get<uint32_t>(0) != 0;
        rs.restart_index = c.get<uint32_t>(4);
        break;
    case kOpSetPatchSize:
        rs.patch_size = c.get<uint32_t>(0);
        rs.bound_state_flags |= kBoundPipeline;
        break;
    case kOpSetTessLevels:
        if (c.get<uint32_t>(0))
            for (int i = 0; i < 4; ++i)
                rs.tess_outer[i] = c.get<float>(4 + 4 * i);
        else
            for (int i = 0; i < 2; ++i)
                rs.tess_inner[i] = c.get<float>(4 + 4 * i);
        break;
    case kOpSetRenderEnable:
        // A flag record has an 8-byte payload; the conditional form adds the counter's address.
        rs.render_enabled = c.size < 16 ? c.get<uint32_t>(0) != 0
                                        : render_condition_passes(c.get<uint32_t>(0), c.get<uint64_t>(8));
        break;
    case kOpSetRenderTargets:
        set_render_targets(rs, c);
        break;
    default:
        break;
    }
}

} // namespace zelk::nvn
