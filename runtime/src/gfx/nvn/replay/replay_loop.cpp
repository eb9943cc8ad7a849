// The walk over a recorded list: bookkeeping before each command (redundant binds, dirty bits,
// the deferred windows), then the command's handler from the opcode table.
#include "core/log.h"
#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/record/dlss_net.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/replay/compute_guard.h"
#include "gfx/nvn/replay/compute_overlap.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_dispatch.h"
#include "gfx/nvn/replay/replay_dlss.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/replay/replay_stats.h"
#include "gfx/nvn/submit/vk_call_worker.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zelk::nvn {
namespace {

using Handler = void (*)(ReplayState&, const Cmd&);

// Handlers receive no depth argument, so call_commands reads it here to pass depth plus one.
// run_list sets it on entry and restores the caller's value on exit.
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

void nothing(ReplayState&, const Cmd&) {}
// One handler serves several opcodes, so the text is picked by opcode, and an opcode that is
// neither of the first two is reported as the event wait.
void unimplemented(ReplayState&, const Cmd& c) {
    static const char* const kTexts[] = {"DrawTexture", "ResolveDepthBuffer"};
    note_unimplemented(c.opcode == kOpDrawTexture    ? kTexts[0]
                       : c.opcode == kOpResolveDepth ? kTexts[1]
                                                     : "GPU-side WaitEvent");
}
void call_commands(ReplayState& rs, const Cmd& c);
void copy_to_texture(ReplayState& rs, const Cmd& c) {
    do_copy_buffer_texture(rs, c, true);
}
void copy_to_buffer(ReplayState& rs, const Cmd& c) {
    do_copy_buffer_texture(rs, c, false);
}
void state_command(ReplayState& rs, const Cmd& c) {
    replay_state_command(rs, c);
}

// One row per command of commands.inc, in opcode order.
constexpr OpRow kOps[] = {
#define QORN_COMMAND(Name, fields, tail, handler, bound, keep) {handler, uint16_t(bound), uint8_t(keep)},
#include "gfx/nvn/api/commands.inc"
};
// The table is indexed directly by opcode, so a missing or extra row would send later commands to
// the wrong handler or read past the end.
static_assert(std::size(kOps) == kOpCount);

// The shadow takes the new bytes whether or not they match, so each bind is compared with the one
// just before it. Until the first bind has set the flag the answer is false, whatever the shadow
// holds.
bool same_bytes(uint8_t* shadow, bool& set, const uint8_t* bytes, uint32_t n) {
    const bool same = set && std::memcmp(shadow, bytes, n) == 0;
    std::memcpy(shadow, bytes, n);
    set = true;
    return same;
}

// The record's count and its first 16 items against the shadow of the last such bind.
template <class C> bool same_list(uint8_t* shadow, uint32_t& shadow_size, const Cmd& c) {
    // Items past the sixteenth are neither stored nor compared, which bounds the bytes copied into
    // the shadow. The count itself lies in the compared bytes, so 3 items and 4 items never match.
    const uint32_t n = std::min(c.args<C>().n, 16u);
    uint32_t bytes = tail_offset<C>() + n * uint32_t(sizeof(typename C::Item));
    // A record whose count promises more items than it carries is compared over the bytes it
    // really has.
    if (bytes > c.size) bytes = c.size;
    const bool same = shadow_size == bytes && std::memcmp(shadow, c.payload, bytes) == 0;
    std::memcpy(shadow, c.payload, bytes);
    shadow_size = bytes;
    return same;
}

// Whether a bind command of opcodes 1-14 changes nothing that is bound.
bool redundant(ReplayState& rs, const Cmd& c) {
    // The answer only decides whether dirty bits are raised; the command's handler runs either
    // way. Lists and fixed state are compared with shadows that this call also updates, while
    // programs, buffers, textures and pools are compared with what rs holds, so it must run before
    // the handler changes rs.
    switch (c.opcode) {
    case kOpBindProgram: {
        const auto a = c.args<cmd::BindProgram>();
        const auto* prog = as_obj<Program>(a.program);
        const uint32_t stages = a.stages;
        for (int s = 0; s < 6; ++s)
            if ((stages >> s) & 1) {
                // Without a program the expected shader is null, so clearing a stage that is
                // already empty counts as no change. Only stages named in the mask are looked at:
                // a mask of 0x21 checks stages 0 and 5.
                const void* rec = prog ? prog->stage_shaders[s] : nullptr;
                if (rs.stages[s] != rec) return false;
            }
        return true;
    }
    case kOpBindBuffers: {
        const auto a = c.args<cmd::BindBuffers>();
        const uint32_t kind = a.kind, stage = a.stage, first = a.first;
        // Kind 3 has no table to compare with here, so it always counts as a change.
        if (kind == 3) return false;
        if (kind > 3 || (kind != 0 && stage > 5)) return true;
        const uint32_t n = std::min(a.n, c.items_held<cmd::BindBuffers>());
        const BufBinding* table = kind == 0 ? rs.vertex : kind == 1 ? rs.uniform[stage] : rs.storage[stage];
        // Slots from 16 upward are left out: first 14 with 4 items compares slots 14 and 15 only.
        // The item count was already cut to what the record holds.
        for (uint32_t i = 0; i < n && first + i < 16; ++i) {
            const cmd::BufferItem b = c.item<cmd::BindBuffers>(i);
            if (table[first + i].address != b.address || table[first + i].size != b.size) return false;
        }
        return true;
    }
    case kOpBindTextures:
    case kOpBindImages: {
        // BindImages shares BindTextures' layout.
        const auto a = c.args<cmd::BindTextures>();
        const uint32_t stage = a.stage, first = a.first;
        if (stage > 5) return true;
        const uint32_t n = std::min(a.n, c.items_held<cmd::BindTextures>());
        // Both commands share the loop but not the table size: 64 texture slots and 16 image slots
        // per stage.
        const uint32_t limit = c.opcode == kOpBindTextures ? 64 : 16;
        const uint64_t* table = c.opcode == kOpBindTextures ? rs.textures[stage] : rs.images[stage];
        for (uint32_t i = 0; i < n && first + i < limit; ++i) {
            if (table[first + i] != c.item<cmd::BindTextures>(i).handle) return false;
        }
        return true;
    }
    case kOpBindVertexAttribs:
        return same_list<cmd::BindVertexAttribs>(rs.shadow_attribs, rs.shadow_attribs_size, c);
    case kOpBindVertexStreams:
        return same_list<cmd::BindVertexStreams>(rs.shadow_streams, rs.shadow_streams_size, c);
    case kOpBindBlend: {
        const auto a = c.args<cmd::BindBlend>();
        // The low three bits of the state choose one of eight blend targets. Each has its own
        // shadow, so setting target 1 does not make a repeat for target 0 look new.
        const uint32_t target = a.state[0] & 7;
        return same_bytes(rs.shadow_blend[target], rs.shadow_blend_set[target], a.state, 24);
    }
    case kOpBindColor:
    case kOpBindChannelMask:
    case kOpBindDepthStencil:
    case kOpBindPolygon:
    case kOpBindMultisample: {
        // Opcodes 8-12 share BindBlend's layout.
        const uint32_t i = c.opcode - kOpBindColor;
        return same_bytes(rs.shadow_state[i], rs.shadow_state_set[i], c.args<cmd::BindBlend>().state, 24);
    }
    case kOpSetTexturePool:
        // Pools are compared by object, so another pool object counts as a change even if its
        // contents are equal.
        return rs.texture_pool.get() == as_obj<Obj>(c.args<cmd::SetTexturePool>().pool);
    case kOpSetSamplerPool:
        return rs.sampler_pool.get() == as_obj<Obj>(c.args<cmd::SetSamplerPool>().pool);
    default:
        return false;
    }
}

// BindBuffers cannot use the single value in its opcode row, because the state it dirties depends
// on which kind of buffer it binds.
uint16_t bind_buffer_bits(const Cmd& c) {
    switch (c.args<cmd::BindBuffers>().kind) {
    case 0:
        return kBoundVertexBuffers;
    case 1:
        return kBoundUniforms;
    default:
        return kBoundDescriptors;
    }
}

// Runs before each handler, except for draws that replay_repeated_draw has dealt with. Dirty bits
// come first, then the overlap group, the compute window and the write window are closed unless
// the opcode's row or a setting lets them stay open.
void before_command(ReplayState& rs, DrawState& ds, const Cmd& c) {
    const ReplaySettings& s = replay_settings();
    // Any command between two draws ends the unchanged-draw state, even one that turns out to bind
    // the same things.
    if (c.opcode != kOpDrawArrays && c.opcode != kOpDrawElements) forget_unchanged_draw(ds);
    const OpRow& row = kOps[c.opcode];
    bool same = false;
    if (c.opcode >= 1 && c.opcode <= 14 && c.size >= 8 && (s.same_binds || s.replay_stats > 0)) {
        same = redundant(rs, c);
        if (s.replay_stats > 0) ++replay_stats_record().c[kRsBindChecks];
        if (same) ++rs.redundant_binds;
    }
    // A repeat leaves the flags alone only when same_binds is on. With statistics alone, repeats
    // are counted but the state is still marked dirty.
    if (!(same && s.same_binds)) {
        rs.bound_state_flags |= c.opcode == kOpBindBuffers ? bind_buffer_bits(c) : row.bits;
    }
    if (!(row.keep & kKeepGroup)) flush_overlap_group(rs);
    if (rs.compute_window.open) {
        bool keep = (row.keep & kKeepCompute) != 0;
        // For barriers and direct draws the setting replaces the row's bit in both directions, so
        // the table alone does not tell whether the window survives them.
        if (c.opcode == kOpBarrier) keep = s.game_barriers_tracked;
        if (c.opcode == kOpDrawArrays || c.opcode == kOpDrawElements)
            keep = s.dispatch_barriers == "tracked_draws";
        if (!keep) close_compute_window(rs);
    }
    if (rs.write_window.open) {
        const bool keep = (row.keep & kKeepWrites) || ((row.keep & kKeepWritesIfBatched) && s.batch_reports);
        if (!keep) close_pending_wm(rs);
    }
    guard_command_reads(rs, c);
}

void call_commands(ReplayState& rs, const Cmd& c) {
    uint32_t n = c.args<cmd::CallCommands>().n;
    const uint32_t fit = c.items_held<cmd::CallCommands>();
    if (n > fit) {
        log_once(LOG_ERROR, "CallCommands lists more handles than its record holds: the count is clamped");
        n = fit;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The handle is looked up at replay, not when the call was recorded. An unknown one skips
        // just that entry, and the remaining lists still run.
        Ref<CmdList> l = lookup_handle(c.item<cmd::CallCommands>(i).handle);
        if (!l) {
            log_once(LOG_WARN, "CallCommands of an unknown handle skipped");
            continue;
        }
        run_list(rs, *l, g_depth + 1);
    }
}

} // namespace

// Walks the records one after another, each being a header and a payload of the given size. Called
// lists come back here through call_commands. A damaged record ends only this list; the caller
// goes on with its next command.
void run_list(ReplayState& rs, const CmdList& list, uint32_t depth) {
    // Depths 0 to 8 are walked, so a chain of nine lists runs and the tenth is dropped. This also
    // stops a list that calls itself.
    if (depth >= 9) {
        log_once(LOG_WARN, "CallCommands nesting too deep");
        return;
    }
    count(kCntListsReplayed);
    DrawState& ds = draw_state();
    const uint32_t outer = g_depth;
    g_depth = depth;
    const uint8_t* bytes = list.bytes.data();
    const size_t end = list.bytes.size();
    size_t at = 0;
    uint64_t repeated = 0; // draws replayed by replay_repeated_draw, counted once at the end
    while (at < end) {
        RecordHeader h;
        if (end - at < sizeof h) {
            log_once(LOG_ERROR, "command list ends inside a record header: the rest of the list is skipped");
            break;
        }
        // The header is copied out because a record may start at an address that does not suit its
        // type.
        std::memcpy(&h, bytes + at, sizeof h);
        // A size below the header's own would leave the walk standing still or put it inside this
        // record, and one beyond the remaining bytes would let handlers read past the list.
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
        // This is the start of the header, not of the payload: window_holds_gpu_counted_draw reads
        // the header again from here to scan ahead.
        c.at = at;
        // The position moves on before the command is handled, so each continue below lands on the
        // next record.
        at += h.size;
        if (c.opcode >= kOpCount) {
            note_unimplemented(opcode_name(c.opcode));
            continue;
        }
        // The short path skips before_command and the handler. A result of no falls through to the
        // full path, drawn is counted, and any other result ends the command without counting a
        // draw.
        if (ds.unchanged.quiet && (c.opcode == kOpDrawArrays || c.opcode == kOpDrawElements)) {
            const Repeated r = replay_repeated_draw(rs, ds, c);
            repeated += r == Repeated::drawn;
            if (r != Repeated::no) continue;
        }
        before_command(rs, ds, c);
        kOps[c.opcode].run(rs, c);
    }
    if (repeated) count(kCntDraws, repeated);
    // Without this, the next CallCommands of the calling list would start from the depth of the
    // list that just finished.
    g_depth = outer;
}

} // namespace zelk::nvn
