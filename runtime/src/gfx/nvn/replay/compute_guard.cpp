// The guard of the replay's GPU readers: before a command reads or writes pool memory that holds
// compute output still on the GPU, the output is copied back into the replay's command buffer.
// Draws guard exactly what they bind; other memory commands copy back every pending row.
#include "gfx/nvn/replay/compute_guard.h"
#include "gfx/nvn/replay/replay_stats.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_device.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zelk::nvn {
namespace {

// Stands in for a generation in entries that overlapped held output. check_slot refuses a memo hit
// on it, so such a slot gets a real overlap test on every check.
constexpr uint64_t kHeldMark = ~0ull;
// 16 vertex slots, 5 stages of 32 (16 uniform, 16 storage) and 4 transform feedback slots: 16 +
// 160 + 4 = 180.
constexpr uint32_t kSlots = 180;

struct MemoSettings {
    bool memo = get_bool("nvn", "out_memo", true);
    bool dirty = get_bool("nvn", "out_memo_dirty", true);
    bool held = get_bool("nvn", "out_memo_held", true);
    bool rt_check = get_bool("nvn", "rt_check", false);
};
// Read from the configuration once, on first use; later changes to these options have no effect.
const MemoSettings& memo_settings() {
    static const MemoSettings s;
    return s;
}

// The range a slot had when last tested and the generation at which it was found clean; a
// different address or size makes the entry useless.
struct MemoEntry {
    uint64_t address = 0, size = 0, generation = 0;
};
// One process-wide instance without a lock of its own, so it must stay on the render thread.
// full_needed starts true, so the first check after a reset covers every slot.
struct Memo {
    MemoEntry entries[kSlots];
    std::vector<uint16_t> held;
    bool full_needed = true, has_run = false;
    uint64_t last_full = 0;
    GuardStats stats;
};
Memo& memo() {
    static Memo m;
    return m;
}

struct SlotBinding {
    uint64_t address = 0, size = 0;
    bool mirror_ok = false;
    uint32_t reason = kCbDrawVertex;
};

// The slot's binding by the slot table: vertex 0-15, uniform 16 + 32 s + k, storage 32 + 32 s
// + k, transform feedback 176-179; none for a stage without a program.
SlotBinding slot_binding(const ReplayState& rs, uint32_t slot, uint64_t alignment) {
    SlotBinding b;
    const BufBinding* r = nullptr;
    if (slot < 16) {
        r = &rs.vertex[slot];
        b.mirror_ok = true;
    } else if (slot >= 176) {
        r = &rs.xfb[slot - 176];
        b.reason = kCbDrawStorage;
    } else {
        // Slot 70, for example, gives s = 54 / 32 = 1 and k = 54 % 32 = 22, which is
        // storage[1][6].
        const uint32_t s = (slot - 16) / 32, k = (slot - 16) % 32;
        if (s > 4 || !rs.stages[s]) return b;
        if (k < 16) {
            r = &rs.uniform[s][k];
            // An unknown alignment (0) gives false, and testing it first also keeps the modulo
            // from dividing by zero.
            b.mirror_ok = alignment && r->address % alignment == 0;
        } else {
            r = &rs.storage[s][k - 16];
            b.mirror_ok = true;
            b.reason = kCbDrawStorage;
        }
    }
    b.address = r->address;
    // A binding without a size is guarded as 64 KiB.
    b.size = r->size ? r->size : 65536;
    return b;
}

void held_add(Memo& m, uint32_t slot) {
    if (m.held.size() < kSlots && std::find(m.held.begin(), m.held.end(), slot) == m.held.end())
        m.held.push_back(uint16_t(slot));
}

// Settles one slot in one of three ways: a memo hit, a fresh overlap test that finds it clean and
// stores the range, or an overlap that guards the range and puts the slot on the held list. An
// unbound slot returns early and leaves its old entry in place.
void check_slot(ReplayState& rs, Memo& m, uint32_t slot, const SlotBinding& b, uint64_t g) {
    if (!b.address) return;
    MemoEntry& e = m.entries[slot];
    if (e.generation != kHeldMark && e.address == b.address && e.size == b.size &&
        (e.generation == g || memo_still_clean(b.address, b.size, e.generation))) {
        // A diagnostic only: it repeats the overlap test behind a memo hit and logs a mismatch,
        // but the hit still stands.
        if (memo_settings().rt_check && overlaps_gpu_pools(b.address, b.size))
            log_message(LOG_WARN, "nvn.rtcheck", "mismatch: out memo (slot %u)", slot);
        // Moving the entry up to g lets the next check match at once, or scan only outputs newer
        // than g.
        e.generation = g;
        ++m.stats.memo_hits;
        return;
    }
    ++m.stats.overlap_tests;
    if (!overlaps_gpu_pools(b.address, b.size)) {
        e = {b.address, b.size, g};
        return;
    }
    e.generation = kHeldMark;
    guard_compute_out_replay(rs, b.address, b.size, b.mirror_ok, b.reason);
    held_add(m, slot);
}

uint64_t uniform_alignment() {
    const gfx::Device* d = gpu_device();
    return d ? d->properties.limits.minUniformBufferOffsetAlignment : 0;
}

void guard_without_memo(ReplayState& rs, uint64_t alignment) {
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        const SlotBinding b = slot_binding(rs, slot, alignment);
        if (b.address) guard_compute_out_replay(rs, b.address, b.size, b.mirror_ok, b.reason);
    }
}

// slot_listed mirrors membership of changed_slots, so both are cleared together; otherwise a slot
// would look listed while absent from the list.
void clear_changed(ReplayState& rs) {
    for (uint16_t s : rs.changed_slots)
        if (s < kSlots) rs.slot_listed[s] = false;
    rs.changed_slots.clear();
}

} // namespace

bool memo_still_clean(uint64_t address, uint64_t size, uint64_t generation) {
    // Held for the whole scan because the ring is read in place, not copied.
    std::lock_guard<std::mutex> lock(compute_out_mutex());
    uint64_t total = 0;
    const RecentRange* ring = recent_ranges(&total);
    // Widened to whole 4 KiB pages: address 0x1234 with size 0x10 becomes 0x1000 to 0x2000, end
    // excluded.
    const uint64_t first = address & ~uint64_t(4095), end = (address + size + 4095) & ~uint64_t(4095);
    const uint64_t n = std::min<uint64_t>(total, kRecentRanges);
    for (uint64_t i = 0; i < n; ++i) {
        const RecentRange& r = ring[(total - 1 - i) % kRecentRanges];
        // The scan goes from newest to oldest, so the first range no newer than the given
        // generation ends it. This relies on the ring being in generation order.
        if (r.generation <= generation) return true;
        if (r.start >= end || first >= r.end) continue;
        return false;
    }
    return total < kRecentRanges; // older outputs than the ring holds are never assumed clean
}

// Guards all slots, or only the changed and held ones when nothing else can have altered the
// result. g is taken before any slot is checked, and entries are stamped with it, so a generation
// that moves during the check is noticed afterwards and forces a full check next time.
void guard_draw_bindings(ReplayState& rs) {
    RstatsTimer timed(kRsOutTicks);
    const MemoSettings& set = memo_settings();
    const uint64_t alignment = uniform_alignment();
    if (!set.memo) {
        guard_without_memo(rs, alignment);
        return;
    }
    Memo& m = memo();
    const uint64_t g = gpu_ranges_generation();
    // A short check needs the generation of the last full check. Held slots allow it only if the
    // held option is on; otherwise they force a full check each time.
    const bool short_check =
        set.dirty && !m.full_needed && (m.held.empty() || (set.held && m.has_run)) && g == m.last_full;
    if (short_check) {
        ++m.stats.short_checks;
        // The list is swapped out because check_slot rebuilds m.held while the old entries are
        // walked; a slot that no longer overlaps drops off.
        std::vector<uint16_t> held;
        held.swap(m.held);
        for (uint16_t slot : rs.changed_slots)
            if (slot < kSlots) check_slot(rs, m, slot, slot_binding(rs, slot, alignment), g);
        // Slots still flagged were handled by the loop above. The flags must therefore survive
        // until clear_changed below.
        for (uint16_t slot : held)
            if (!rs.slot_listed[slot]) check_slot(rs, m, slot, slot_binding(rs, slot, alignment), g);
        clear_changed(rs);
        if (gpu_ranges_generation() != g) m.full_needed = true;
        m.has_run = true;
        return;
    }
    ++m.stats.full_checks;
    // This counter also takes every full check made while the dirty option is off.
    if (!set.dirty || m.full_needed)
        ++m.stats.full_program;
    else if (g != m.last_full)
        ++m.stats.full_generation;
    else
        ++m.stats.full_unmemoised;
    m.held.clear();
    for (uint32_t slot = 0; slot < kSlots; ++slot)
        check_slot(rs, m, slot, slot_binding(rs, slot, alignment), g);
    m.has_run = true;
    const uint64_t after = gpu_ranges_generation();
    // If guarding moved the generation, entries stamped g may lag behind it, so the next check is
    // full as well.
    m.full_needed = after != g;
    m.last_full = after;
    clear_changed(rs);
}

// Drops the statistics too, as they live in the same object.
void reset_output_memo() {
    Memo& m = memo();
    m = Memo{};
}

GuardStats guard_stats() {
    return memo().stats;
}

namespace {

// The reason a non-draw command's copy-back counts under (0: it touches no pool memory).
uint32_t memory_reason(uint32_t opcode) {
    // An opcode not listed here gets 0 and causes no copy-back, so a new command that touches pool
    // memory must be added.
    switch (opcode) {
    case kOpCopyBufferToBuffer:
    case kOpCopyBufferToTexture:
        return kCbBufferRead;
    case kOpClearBuffer:
    case kOpCopyTextureToBuffer:
    case kOpUpdateUniformBuffer:
    case kOpReportCounter:
    case kOpReportValue:
        return kCbBufferWrite;
    case kOpSignalEvent:
        return kCbEvent;
    case kOpBeginXfb:
    case kOpResumeXfb:
    case kOpEndXfb:
    case kOpPauseXfb:
        return kCbDrawStorage;
    default:
        return 0;
    }
}

} // namespace

void guard_command_reads(ReplayState& rs, const Cmd& c) {
    // With no live ranges the draw check is skipped entirely, and changed slots stay listed until
    // a later draw runs it.
    if (gpu_ranges_count() == 0) return;
    switch (c.opcode) {
    case kOpDrawArrays:
        guard_draw_bindings(rs);
        return;
    case kOpDrawElements:
        guard_draw_bindings(rs);
        guard_compute_out_replay(rs, c.args<cmd::DrawElements>().index, 0, true, kCbDrawVertex);
        return;
    case kOpDrawIndirect: {
        guard_draw_bindings(rs);
        const auto p = c.args<cmd::DrawIndirect>();
        guard_compute_out_replay(rs, p.index, 0, true, kCbDrawVertex);
        guard_compute_out_replay(rs, p.indirect, 0, false, kCbIndirect);
        guard_compute_out_replay(rs, p.count_buffer, 0, false, kCbIndirect);
        return;
    }
    case kOpDrawXfb:
        guard_draw_bindings(rs);
        // Besides its bound slots, this draw flushes all pending output instead of a single range.
        flush_compute_out(rs, kCbIndirect);
        return;
    default:
        if (const uint32_t reason = memory_reason(c.opcode)) flush_compute_out(rs, reason);
    }
}

} // namespace zelk::nvn
