// The walk over a recorded list: bookkeeping before each command (redundant binds, dirty bits,
// the deferred windows), then the command's handler from the opcode table.
#include "core/log.h"
#include "gfx/nvn/api/dlss_net.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/record/command_handles.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/replay/compute_guard.h"
#include "gfx/nvn/replay/compute_overlap.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_dispatch.h"
#include "gfx/nvn/replay/replay_dlss.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/replay/replay_stats.h"
#include "gfx/nvn/submit/vk_call_worker.h"

#include <cstring>

namespace zelk::nvn {
namespace {

using Handler = void (*)(const Cmd&);

uint32_t g_depth = 0; // of the list being walked

// What a command leaves open: the compute overlap group, the compute window, the memory-write
// window (reports only with batched reports).
enum Keep : uint8_t {
    kKeepGroup = 1,
    kKeepCompute = 2,
    kKeepWrites = 4,
    kKeepWritesIfBatched = 8,
    kKeepAll = 7
};

struct OpRow {
    Handler run;
    uint16_t bits; // bound_state_flags raised
    uint8_t keep;
};

void nothing(const Cmd&) {}
void unimplemented(const Cmd& c) {
    static const char* const kTexts[] = {"DrawTexture", "ResolveDepthBuffer"};
    note_unimplemented(c.opcode == kOpDrawTexture    ? kTexts[0]
                       : c.opcode == kOpResolveDepth ? kTexts[1]
                                                     : "GPU-side WaitEvent");
}
void call_commands(const Cmd& c);
void copy_to_texture(const Cmd& c) {
    do_copy_buffer_texture(c, true);
}
void copy_to_buffer(const Cmd& c) {
    do_copy_buffer_texture(c, false);
}
void state(const Cmd& c) {
    replay_state_command(c);
}
constexpr uint16_t P = kBoundPipeline, D = kBoundDescriptors, V = kBoundVertexBuffers, VS = kBoundViewports,
                   R = kBoundRaster, DP = kBoundDepth, ST = kBoundStencil, DB = kBoundDepthBias,
                   BC = kBoundBlendConstants;

const OpRow kOps[kOpCount] = {
    {nothing, 0, kKeepAll},                         // Nop
    {state, P | D | V, kKeepAll},                   // BindProgram
    {state, 0, kKeepAll},                           // BindBuffers (bits by kind)
    {state, D, kKeepAll},                           // BindTextures
    {state, D, kKeepAll},                           // BindImages
    {state, P | V, kKeepAll},                       // BindVertexAttribs
    {state, P | V, kKeepAll},                       // BindVertexStreams
    {state, P, kKeepAll},                           // BindBlend
    {state, P, kKeepAll},                           // BindColor
    {state, P, kKeepAll},                           // BindChannelMask
    {state, DP | ST, kKeepAll},                     // BindDepthStencil
    {state, P | R | DB, kKeepAll},                  // BindPolygon
    {state, P, kKeepAll},                           // BindMultisample
    {state, D, kKeepAll},                           // SetTexturePool
    {state, D, kKeepAll},                           // SetSamplerPool
    {state, VS, kKeepAll},                          // SetViewports
    {state, VS, kKeepAll},                          // SetScissors
    {state, VS, kKeepAll},                          // SetDepthRanges
    {state, DP | ST, kKeepAll},                     // SetDepthBounds
    {state, ST, kKeepAll},                          // SetStencil
    {state, BC, kKeepAll},                          // SetBlendColor
    {state, 0, kKeepAll},                           // SetPointSize
    {state, R, kKeepAll},                           // SetLineWidth
    {state, DB, kKeepAll},                          // SetPolygonOffsetClamp
    {state, 0, kKeepAll},                           // SetAlphaRef
    {state, 0, kKeepAll},                           // SetSampleMask
    {state, R, kKeepAll},                           // SetRasterizerDiscard
    {state, P, kKeepAll},                           // SetDepthClamp
    {state, R, kKeepAll},                           // SetPrimitiveRestart
    {state, P, kKeepAll},                           // SetPatchSize
    {state, 0, kKeepAll},                           // SetTessLevels
    {state, 0, kKeepCompute | kKeepWrites},         // SetRenderEnable
    {state, kBoundAll, kKeepCompute | kKeepWrites}, // SetRenderTargets
    {nothing, 0, kKeepAll},                         // SetCoverageModulationTable
    {nothing, 0, kKeepAll},                         // SetConservativeRaster
    {do_draw_arrays, 0, 0},                         // DrawArrays
    {do_draw_elements, 0, 0},                       // DrawElements
    {replay_indirect_draw, 0, 0},                   // DrawIndirect
    {unimplemented, 0, 0},                          // DrawTexture
    {do_clear_color, 0, 0},
    {do_clear_depth_stencil, 0, 0},
    {do_clear_texture, 0, 0},
    {do_clear_buffer, 0, 0},
    {do_copy_buffer_buffer, 0, 0},
    {copy_to_texture, 0, 0},
    {copy_to_buffer, 0, 0},
    {do_copy_texture_texture, 0, 0},
    {do_downsample, 0, 0},
    {do_update_uniform_buffer, 0, kKeepWrites},
    {do_dispatch_command, 0, kKeepGroup | kKeepCompute}, // Dispatch
    {do_dispatch_indirect_command, 0, kKeepCompute},     // DispatchIndirect
    {do_report_counter, 0, kKeepWritesIfBatched},
    {do_report_value, 0, kKeepWritesIfBatched},
    {do_reset_counter, 0, 0},
    {do_barrier_command, 0, 0},
    {do_fence_sync, 0, kKeepCompute | kKeepWrites},
    {nothing, 0, kKeepCompute | kKeepWrites}, // WaitSync: the submission order covers it
    {do_signal_event, 0, 0},
    {unimplemented, 0, 0}, // WaitEvent
    {call_commands, 0, kKeepGroup | kKeepCompute},
    {nothing, 0, kKeepCompute | kKeepWrites}, // DiscardColor
    {nothing, 0, kKeepCompute | kKeepWrites}, // DiscardDepthStencil
    {unimplemented, 0, 0},                    // ResolveDepth
    {do_xfb_command, 0, 0},
    {do_xfb_command, 0, 0},
    {do_xfb_command, 0, 0},
    {do_xfb_command, 0, 0},
    {do_draw_xfb, 0, 0},
    {do_push_debug_group, 0, kKeepAll},
    {do_pop_debug_group, 0, kKeepAll},
    {do_evaluate_dlss, kBoundAll, 0},
    {do_push_constants, 0, kKeepAll},
};

bool same_bytes(uint8_t* shadow, bool& set, const uint8_t* bytes, uint32_t n) {
    const bool same = set && std::memcmp(shadow, bytes, n) == 0;
    std::memcpy(shadow, bytes, n);
    set = true;
    return same;
}

bool same_list(uint8_t* shadow, uint32_t& shadow_size, const Cmd& c, uint32_t item) {
    const uint32_t n = c.get<uint32_t>(0) > 16 ? 16 : c.get<uint32_t>(0);
    uint32_t bytes = 8 + n * item;
    if (bytes > c.size) bytes = c.size;
    const bool same = shadow_size == bytes && std::memcmp(shadow, c.payload, bytes) == 0;
    std::memcpy(shadow, c.payload, bytes);
    shadow_size = bytes;
    return same;
}

// Whether a bind command of opcodes 1-14 changes nothing that is bound.
bool redundant(ReplayState& rs, const Cmd& c) {
    switch (c.opcode) {
    case kOpBindProgram: {
        const auto* prog = c.obj<Program>(0);
        const uint32_t stages = c.get<uint32_t>(8);
        for (int s = 0; s < 6; ++s)
            if ((stages >> s) & 1) {
                const void* rec = prog ? prog->stage_shaders[s] : nullptr;
                if (rs.stages[s] != rec) return false;
            }
        return true;
    }
    case kOpBindBuffers: {
        const uint32_t kind = c.get<uint32_t>(0), stage = c.get<uint32_t>(4), first = c.get<uint32_t>(8);
        if (kind == 3) return false;
        if (kind > 3 || (kind != 0 && stage > 5)) return true;
        uint32_t n = c.get<uint32_t>(12);
        const uint32_t fit = (c.size - 16) / 16;
        if (n > fit) n = fit;
        const BufBinding* table = kind == 0 ? rs.vertex : kind == 1 ? rs.uniform[stage] : rs.storage[stage];
        for (uint32_t i = 0; i < n && first + i < 16; ++i) {
            BufBinding b;
            std::memcpy(&b, c.payload + 16 + 16 * i, 16);
            if (table[first + i].address != b.address || table[first + i].size != b.size) return false;
        }
        return true;
    }
    case kOpBindTextures:
    case kOpBindImages: {
        const uint32_t stage = c.get<uint32_t>(0), first = c.get<uint32_t>(4);
        if (stage > 5) return true;
        uint32_t n = c.get<uint32_t>(8);
        const uint32_t fit = (c.size - 16) / 8;
        if (n > fit) n = fit;
        const uint32_t limit = c.opcode == kOpBindTextures ? 64 : 16;
        const uint64_t* table = c.opcode == kOpBindTextures ? rs.textures[stage] : rs.images[stage];
        for (uint32_t i = 0; i < n && first + i < limit; ++i) {
            uint64_t h;
            std::memcpy(&h, c.payload + 16 + 8 * i, 8);
            if (table[first + i] != h) return false;
        }
        return true;
    }
    case kOpBindVertexAttribs:
        return same_list(rs.shadow_attribs, rs.shadow_attribs_size, c, 4);
    case kOpBindVertexStreams:
        return same_list(rs.shadow_streams, rs.shadow_streams_size, c, 8);
    case kOpBindBlend: {
        const uint32_t target = c.get<uint8_t>(0) & 7;
        return same_bytes(rs.shadow_blend[target], rs.shadow_blend_set[target], c.payload, 24);
    }
    case kOpBindColor:
    case kOpBindChannelMask:
    case kOpBindDepthStencil:
    case kOpBindPolygon:
    case kOpBindMultisample: {
        const uint32_t i = c.opcode - kOpBindColor;
        return same_bytes(rs.shadow_state[i], rs.shadow_state_set[i], c.payload, 24);
    }
    case kOpSetTexturePool:
        return rs.texture_pool.get() == c.obj<Obj>(0);
    case kOpSetSamplerPool:
        return rs.sampler_pool.get() == c.obj<Obj>(0);
    default:
        return false;
    }
}

uint16_t bind_buffer_bits(const Cmd& c) {
    switch (c.get<uint32_t>(0)) {
    case 0:
        return kBoundVertexBuffers;
    case 1:
        return kBoundUniforms;
    default:
        return kBoundDescriptors;
    }
}

void before_command(ReplayState& rs, const Cmd& c) {
    const ReplaySettings& s = replay_settings();
    const OpRow& row = kOps[c.opcode];
    bool same = false;
    if (c.opcode >= 1 && c.opcode <= 14 && c.size >= 8 && (s.same_binds || s.replay_stats > 0)) {
        same = redundant(rs, c);
        if (s.replay_stats > 0) ++replay_stats_record().c[kRsBindChecks];
        if (same) ++rs.redundant_binds;
    }
    if (!(same && s.same_binds)) {
        rs.bound_state_flags |= c.opcode == kOpBindBuffers ? bind_buffer_bits(c) : row.bits;
    }
    if (!(row.keep & kKeepGroup)) flush_overlap_group();
    if (rs.compute_window.open) {
        bool keep = (row.keep & kKeepCompute) != 0;
        if (c.opcode == kOpBarrier) keep = s.game_barriers_tracked;
        if (c.opcode == kOpDrawArrays || c.opcode == kOpDrawElements)
            keep = s.dispatch_barriers == "tracked_draws";
        if (!keep) close_compute_window();
    }
    if (rs.write_window.open) {
        const bool keep = (row.keep & kKeepWrites) || ((row.keep & kKeepWritesIfBatched) && s.batch_reports);
        if (!keep) close_pending_wm();
    }
    guard_command_reads(c);
}

void call_commands(const Cmd& c) {
    uint32_t n = c.get<uint32_t>(0);
    const uint32_t fit = (c.size - 8) / 8;
    if (n > fit) {
        log_once(LOG_ERROR, "CallCommands lists more handles than its record holds: the count is clamped");
        n = fit;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t h;
        std::memcpy(&h, c.payload + 8 + 8 * i, 8);
        Ref<CmdList> l = lookup_handle(h);
        if (!l) {
            log_once(LOG_WARN, "CallCommands of an unknown handle skipped");
            continue;
        }
        run_list(*l, g_depth + 1);
    }
}

} // namespace

void run_list(const CmdList& list, uint32_t depth) {
    if (depth >= 9) {
        log_once(LOG_WARN, "CallCommands nesting too deep");
        return;
    }
    count(kCntListsReplayed);
    ReplayState& rs = replay_state();
    const uint32_t outer = g_depth;
    g_depth = depth;
    const uint8_t* bytes = list.bytes.data();
    const size_t end = list.bytes.size();
    size_t at = 0;
    while (at < end) {
        RecordHeader h;
        if (end - at < sizeof h) {
            log_once(LOG_ERROR, "command list ends inside a record header: the rest of the list is skipped");
            break;
        }
        std::memcpy(&h, bytes + at, sizeof h);
        if (h.size < sizeof h || h.size > end - at) {
            log_message(LOG_ERROR, "nvn.replay",
                        "command list %llx: record at 0x%zx (%s) has size %u, outside 8..%zu: the rest of "
                        "the list is skipped",
                        (unsigned long long)list.handle, at, opcode_name(h.opcode), h.size, end - at);
            count_replay_error();
            break;
        }
        Cmd c;
        c.opcode = h.opcode;
        c.payload = bytes + at + sizeof h;
        c.size = h.size - uint32_t(sizeof h);
        c.list = &list;
        c.at = at;
        at += h.size;
        if (c.opcode >= kOpCount) {
            note_unimplemented(opcode_name(c.opcode));
            continue;
        }
        before_command(rs, c);
        kOps[c.opcode].run(c);
    }
    g_depth = outer;
}

} // namespace zelk::nvn
