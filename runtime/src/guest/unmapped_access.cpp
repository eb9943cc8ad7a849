// The unmapped-access handler, its granule bookkeeping, the single-step redirect and the
// report thread.
#include "guest/unmapped_access.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/address_space.h"
#include "guest/guest_interface.h"
#include "guest/lifted_functions.h"
#include "guest/memory_regions.h"
#include "guest/x86_operand_decoder.h"
#include "platform/faults.h"
#include "platform/scratch_memory.h"
#include "platform/thread_info.h"
#include "platform/unwind_ranges.h"
#include "platform/vmem.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace zelk::mem {
namespace {

using platform::FaultInfo;
using platform::FaultReg;

constexpr uint64_t k4G = 0x100000000ull;
constexpr uint64_t kNullGranuleEnd = 0x10000;
// Each granule gets this many writes that may be answered by redirecting and dropping them. Beyond
// that the granule is made writable, so a loop that keeps storing there stops taking a fault per
// store.
constexpr uint32_t kWriteBudget = 20000;
constexpr int kRedirectLogSize = 1024;
constexpr int kFirstRedirectSlots = 8192;
// Each scratch buffer is 128 KiB and a redirected access lands at its middle, 0x10000, so offsets
// in either direction stay inside. Only 0xF000 to 0x10FFF, one page on each side of the landing
// point, is cleared after a step.
constexpr uint64_t kScratchSize = 0x20000;
constexpr uint64_t kScratchTarget = 0x10000;
constexpr uint64_t kScratchWindow = 0xF000, kScratchWindowSize = 0x2000;

// The decoder numbers registers in encoding order; the fault view has its own order.
constexpr FaultReg kEncodingToFaultReg[16] = {
    platform::kRegRax, platform::kRegRcx, platform::kRegRdx, platform::kRegRbx,
    platform::kRegRsp, platform::kRegRbp, platform::kRegRsi, platform::kRegRdi,
    platform::kRegR8,  platform::kRegR9,  platform::kRegR10, platform::kRegR11,
    platform::kRegR12, platform::kRegR13, platform::kRegR14, platform::kRegR15,
};

// One slot of the redirect log. The faulting thread fills the other fields first and stores ready
// last with release order; the report thread loads ready with acquire order before it reads them.
struct AccessRecord {
    std::atomic<uint64_t> address{0};
    std::atomic<uint64_t> instruction{0};
    std::atomic<uint8_t> is_write{0};
    std::atomic<uint8_t> masked{0};
    std::atomic<uint8_t> ready{0};
};

AccessRecord g_redirect_log[kRedirectLogSize];
// Keeps counting past the log's size, so every reader must clamp it to kRedirectLogSize before
// using it as an index or a total.
std::atomic<int32_t> g_redirect_count{0};
// Open-addressed set of instructions already counted; 0 marks an empty slot and entries are not
// removed.
std::atomic<uint64_t> g_first_redirects[kFirstRedirectSlots];
std::atomic<uint64_t> g_handled{0}, g_dropped_writes{0}, g_writable_granules{0};
// Stored after g_masked with release order, so a handler that sees g_enabled set also sees the
// chosen mode.
std::atomic<bool> g_enabled{false}, g_masked{false};

// Per-thread state that carries a redirect from the fault that started it to the single-step trap
// that ends it.
struct StepState {
    uint8_t stepping = 0;
    uint32_t reg = 0;
    // Set when the instruction loads its own base register: the loaded value is then the result
    // and must not be overwritten with the saved base.
    uint8_t keep = 0;
    // Set when the access went to real guest memory instead of the scratch buffer.
    uint8_t alternate = 0;
    uint64_t saved = 0;
    uint64_t instruction = 0;
    uint64_t scratch = 0;
    // An instruction whose redirect to guest memory faulted again. This thread refuses to redirect
    // it, which prevents an endless loop of faults, until another instruction takes the field.
    uint64_t skip = 0;
};
// Initial-exec: the handler touches it inside a signal handler, where a lazy TLS block must
// not be allocated.
__attribute__((tls_model("initial-exec"))) thread_local StepState t_step;

// One bitmap word covers 64 granules, or 4 MiB. Address 0x410000 is granule 65, so it uses word 1
// (address >> 22) and bit 1.
inline uint64_t bit_of(uint64_t granule) {
    return 1ull << ((granule >> 16) & 63);
}
inline std::atomic<uint64_t>& held_word(uint64_t granule) {
    return unmapped_granules().held[granule >> 22];
}
inline std::atomic<uint64_t>& claimed_word(uint64_t granule) {
    return unmapped_granules().claimed[granule >> 22];
}
// Held means the granule is reserved or mapped by this code, and it is set only once that has
// succeeded.
inline bool held(uint64_t granule) {
    return held_word(granule).load(std::memory_order_acquire) & bit_of(granule);
}
// Claimed means some thread has taken on mapping the granule; the bit is set before the work
// starts and withdrawn if it fails.
inline bool claimed(uint64_t granule) {
    return claimed_word(granule).load(std::memory_order_acquire) & bit_of(granule);
}

// Wipes what a dropped write left behind, since the next redirected read on this thread must still
// find zeros.
void zero_window(const StepState& s) {
    if (s.scratch) std::memset(reinterpret_cast<void*>(s.scratch + kScratchWindow), 0, kScratchWindowSize);
}

bool guest_region_at(uint64_t address) {
    return query_region(address).state != kStateFree;
}

// fetch_add returns the old count, so writes 1 to 20000 pass and the next one does not. Each call
// spends budget, so ask once per write. Masked mode always passes and counts nothing.
bool write_budget_left(uint64_t granule) {
    if (g_masked.load(std::memory_order_relaxed)) return true;
    return unmapped_granules().writes[granule >> 16].fetch_add(1, std::memory_order_relaxed) < kWriteBudget;
}

// Decides whether an instruction is logged, without locks because it runs in the fault handler. Of
// several threads racing on the same instruction, the one whose compare-exchange succeeds gets
// true.
bool first_redirect_of(uint64_t instruction) {
    // Keeping the top 13 bits of the product gives a slot from 0 to 8191, which matches the table
    // size.
    uint64_t slot = (instruction * 0x9E3779B97F4A7C15ull) >> 51;
    for (int probe = 0; probe < 64; ++probe, slot = (slot + 1) & (kFirstRedirectSlots - 1)) {
        uint64_t seen = g_first_redirects[slot].load(std::memory_order_acquire);
        if (seen == instruction) return false;
        if (seen == 0) {
            uint64_t expected = 0;
            if (g_first_redirects[slot].compare_exchange_strong(expected, instruction)) return true;
            if (expected == instruction) return false;
        }
    }
    // With 64 slots in a row taken by others, the instruction counts as seen: it goes unlogged,
    // but its redirect still works.
    return false;
}

uint64_t reg_value(const FaultInfo& info, int reg) {
    return platform::fault_reg(info, kEncodingToFaultReg[reg]);
}

bool committed_and_held(uint64_t granule) {
    platform::VmemRegion r;
    return platform::vmem_query(granule, &r, kGranuleSize) && r.state == platform::PageState::committed &&
           held(granule);
}

// Waits for the thread that claimed the granule to finish. The loop ends when the granule is
// committed and held, or when the claim is withdrawn after a failure.
bool wait_granule_mapped(uint64_t granule) {
    for (int tries = 0; claimed(granule); ++tries) {
        if (committed_and_held(granule)) return true;
        if (tries < 200)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The claim is gone, so the answer depends on whether the memory is committed now, whoever did
    // it.
    platform::VmemRegion r;
    return platform::vmem_query(granule, &r, kGranuleSize) && r.state == platform::PageState::committed;
}

// Runs on the trap after the redirected instruction has executed: restores the base register,
// turns stepping off and clears the scratch window. A trap on a thread that is not stepping
// belongs to someone else and is passed on.
platform::FaultAction finish_step(FaultInfo& info) {
    StepState& s = t_step;
    if (!s.stepping) return platform::FaultAction::continue_search;
    if (!s.keep) platform::set_fault_reg(info, kEncodingToFaultReg[s.reg], s.saved);
    platform::set_single_step(info, false);
    s.stepping = 0;
    zero_window(s);
    return platform::FaultAction::resume;
}

// Called when a thread faults again before its step trap. If the redirected instruction itself
// faulted, it has not completed, so its base register gets its old value back and stepping is
// turned off.
void abort_step(FaultInfo& info) {
    StepState& s = t_step;
    if (platform::fault_reg(info, platform::kRegRip) == s.instruction) {
        platform::set_fault_reg(info, kEncodingToFaultReg[s.reg], s.saved);
        platform::set_single_step(info, false);
        // The guest target could not be accessed either, so the instruction is remembered and not
        // sent there a second time.
        if (s.alternate) s.skip = s.instruction;
    }
    s.stepping = 0;
    zero_window(s);
}

// Handles addresses at or above 4 GiB. An ordinary address goes straight to the scratch buffer;
// for a non-canonical one the fault carries no usable address, so it is rebuilt from the
// instruction's operands.
bool masked_access(FaultInfo& info, uint64_t a, bool is_write) {
    if (a != platform::kNonCanonicalAddress) return redirect_access(info, a, is_write, 0);
    StepState& s = t_step;
    uint64_t rip = platform::fault_reg(info, platform::kRegRip);
    // This check must come before decoding, which reads instruction bytes at rip.
    if (s.stepping || rip == s.skip || !in_recompiled_code(rip)) return false;
    DecodedAccess d;
    decode_memory_access(d, reinterpret_cast<const unsigned char*>(rip));
    if (d.base < 0 || !d.exact_displacement) return false;
    uint64_t ea = reg_value(info, d.base) + static_cast<uint64_t>(d.displacement);
    if (d.index >= 0) ea += static_cast<uint64_t>(d.scale) * reg_value(info, d.index);
    // Bits 47 to 63 are all 0 or all 1 in a canonical address, giving 0 or 0x1FFFF here. Either
    // value contradicts the reported fault, so the decoded operands cannot be right and nothing is
    // redirected.
    uint64_t top = ea >> 47;
    if (top < 1 || top > 0x1FFFE) return false;
    uint64_t low = ea & 0xFFFFFFFFFFFFull;
    // Drops the tag in the top 16 bits: 0x0100000012345678 becomes 0x12345678. If the guest has no
    // region there, target is 0 and the scratch buffer answers instead.
    uint64_t target = low >= 0x10000 && low < kGuestSpaceEnd && guest_region_at(low & ~0xFFFull) ? low : 0;
    return redirect_access(info, ea, d.writes, target);
}

// The old protection is checked so that a granule that was already writable is not counted twice.
bool make_writable(uint64_t granule) {
    platform::PageProt old = platform::PageProt::none;
    if (!platform::vmem_protect(granule, kGranuleSize, platform::PageProt::read_write, &old)) return false;
    if (old != platform::PageProt::read_write) g_writable_granules.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Answers a fault in a granule with nothing mapped. A read maps it read-only, so later writes
// still fault and can be dropped; a write is redirected while budget lasts and maps the granule
// read-write otherwise.
bool map_granule(FaultInfo& info, uint64_t granule, uint64_t address, bool is_write, bool reserved_by_us) {
    bool count_writable = false;
    if (is_write) {
        if (write_budget_left(granule)) {
            if (redirect_access(info, address, true, 0)) return true;
        } else {
            count_writable = true;
        }
    }
    uint64_t bit = bit_of(granule);
    // The thread that flips the claim bit does the mapping. A thread that finds it set waits for
    // the result, and falls back to a redirect if the mapping failed.
    if (claimed_word(granule).fetch_or(bit, std::memory_order_acq_rel) & bit) {
        if (wait_granule_mapped(granule)) return true;
        return redirect_access(info, address, is_write, 0);
    }
    UnmappedGranules& g = unmapped_granules();
    platform::PageProt prot = is_write ? platform::PageProt::read_write : platform::PageProt::read;
    // No new granule is mapped once the log is full. Threads that pass this check together can
    // still overshoot, hence the second test on the index below.
    bool ok = g.mapped.load(std::memory_order_acquire) < kGranuleLogSize;
    if (ok && !reserved_by_us) ok = platform::vmem_reserve(granule, kGranuleSize);
    if (ok && !platform::vmem_commit(granule, kGranuleSize, prot)) {
        // Only a reservation made just now is given back; one made at startup stays, to keep host
        // memory out of the range.
        if (!reserved_by_us) platform::vmem_release(granule);
        ok = false;
    }
    if (!ok) {
        // Withdrawing the claim releases the waiting threads and lets a later fault try again.
        claimed_word(granule).fetch_and(~bit, std::memory_order_acq_rel);
        return redirect_access(info, address, is_write, 0);
    }
    // Set only after the commit, because waiters take committed and held together as the sign that
    // the granule can be used.
    held_word(granule).fetch_or(bit, std::memory_order_acq_rel);
    if (count_writable) g_writable_granules.fetch_add(1, std::memory_order_relaxed);
    uint64_t i = g.mapped.fetch_add(1, std::memory_order_acq_rel);
    if (i < kGranuleLogSize) {
        GranuleLogEntry& e = g.log[i];
        e.granule.store(granule, std::memory_order_relaxed);
        e.address.store(address, std::memory_order_relaxed);
        e.instruction.store(platform::fault_reg(info, platform::kRegRip), std::memory_order_relaxed);
        e.is_write.store(is_write ? 1 : 0, std::memory_order_relaxed);
        e.ready.store(1, std::memory_order_release);
    }
    g_handled.fetch_add(1, std::memory_order_relaxed);
    return true;
}

platform::FaultAction handle(FaultInfo& info, void*) {
    using platform::FaultAction;
    if (!g_enabled.load(std::memory_order_acquire)) return FaultAction::continue_search;
    if (info.kind == platform::FaultKind::single_step) return finish_step(info);
    // A fault in mid-step ends the step first, since redirect_access refuses to start while one is
    // active.
    if (t_step.stepping) abort_step(info);
    return unmapped_access_handler(info) ? FaultAction::resume : FaultAction::continue_search;
}

// The report thread's state.
struct ReportState {
    int logged_granules = 0;
    int logged_redirects = 0;
    bool full_warned = false;
    uint64_t last_dropped = 0, last_writable = 0;
    uint64_t snapshot_generation = ~0ull, previous_generation = ~0ull;
    LiftedStarts* replaced = nullptr; // freed at the next rebuild
};

void log_access(uint64_t address, uint64_t instruction, bool is_write, const char* outcome) {
    log_message(LOG_WARN, "mem",
                "unmapped %s at 0x%llx (guest function f_%llx): answered, %s ([memory] "
                "unmapped_access = zero; a broken mod table is the usual cause)",
                is_write ? "write" : "read", static_cast<unsigned long long>(address),
                static_cast<unsigned long long>(guest_function_at(static_cast<uintptr_t>(instruction))),
                outcome);
}

// Rebuilds the list of function starts that in_recompiled_code searches, but only when the
// registrations differ from the last snapshot and stayed the same for two ticks in a row. A burst
// of registrations thus costs one rebuild instead of one per tick.
void refresh_lifted_snapshot(ReportState& st) {
    uint64_t generation = (static_cast<uint64_t>(lifted_generation().load(std::memory_order_acquire)) << 40) ^
                          lifted_functions_registered();
    if (generation != st.snapshot_generation && generation == st.previous_generation) {
        LiftedStarts* fresh = build_lifted_starts();
        if (fresh) {
            LiftedStarts* old = publish_lifted_starts(fresh);
            // The list just replaced is kept until the next rebuild, because a fault handler on
            // another thread may still be searching it.
            delete st.replaced;
            st.replaced = old;
            st.snapshot_generation = generation;
        }
    }
    st.previous_generation = generation;
}

// Ticks are 100 ms apart: the snapshot is checked on each, the logs are drained every 5th (half a
// second) and the totals are reported every 100th (10 s).
void report_tick(ReportState& st, uint64_t tick) {
    refresh_lifted_snapshot(st);
    if (tick % 5 == 0) {
        UnmappedGranules& g = unmapped_granules();
        int mapped =
            static_cast<int>(std::min<uint64_t>(g.mapped.load(std::memory_order_acquire), kGranuleLogSize));
        for (; st.logged_granules < mapped; ++st.logged_granules) {
            GranuleLogEntry& e = g.log[st.logged_granules];
            // The slot is counted but not filled in yet. Stopping here keeps the order and picks
            // the entry up on a later pass.
            if (!e.ready.load(std::memory_order_acquire)) break;
            bool w = e.is_write.load(std::memory_order_relaxed);
            log_access(e.address.load(std::memory_order_relaxed),
                       e.instruction.load(std::memory_order_relaxed), w,
                       w ? "the write kept in zeroed memory mapped there" : "it reads 0");
        }
        int redirects = std::min(g_redirect_count.load(std::memory_order_acquire), kRedirectLogSize);
        for (; st.logged_redirects < redirects; ++st.logged_redirects) {
            AccessRecord& e = g_redirect_log[st.logged_redirects];
            if (!e.ready.load(std::memory_order_acquire)) break;
            bool w = e.is_write.load(std::memory_order_relaxed);
            const char* outcome =
                e.masked.load(std::memory_order_relaxed) ? "accessed at its low 48 bits, which the guest has "
                                                           "mapped ([memory] unmapped_masked; logged once)"
                : w ? "the write is dropped (that instruction is pointed at scratch zeros each time; logged "
                      "once)"
                    : "it reads 0 (that instruction is pointed at zeros each time; logged once)";
            log_access(e.address.load(std::memory_order_relaxed),
                       e.instruction.load(std::memory_order_relaxed), w, outcome);
        }
        if (st.logged_granules >= static_cast<int>(kGranuleLogSize) && !st.full_warned) {
            st.full_warned = true;
            log_message(LOG_WARN, "mem",
                        "unmapped accesses: %d granules mapped, the most there may be: further ones crash",
                        static_cast<int>(kGranuleLogSize));
        }
    }
    if (tick % 100 == 0) {
        uint64_t dropped = g_dropped_writes.load(std::memory_order_relaxed);
        if (dropped != st.last_dropped) {
            log_message(LOG_INFO, "mem", "unmapped writes dropped: %llu in all (+%llu in 10 s)",
                        static_cast<unsigned long long>(dropped),
                        static_cast<unsigned long long>(dropped - st.last_dropped));
            st.last_dropped = dropped;
        }
        uint64_t writable = g_writable_granules.load(std::memory_order_relaxed);
        if (writable != st.last_writable) {
            log_message(LOG_WARN, "mem",
                        "unmapped writes: %llu granule(s) written more than %u times are writable now (their "
                        "writes stay)",
                        static_cast<unsigned long long>(writable), kWriteBudget);
            st.last_writable = writable;
        }
    }
}

void unmapped_report_thread() {
    platform::set_current_thread_name("unmapped-report");
    ReportState st;
    // Sleeping until a fixed schedule, not for a fixed time, keeps the time spent logging from
    // stretching the ticks.
    auto next = std::chrono::steady_clock::now();
    for (uint64_t tick = 1;; ++tick) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        report_tick(st, tick);
    }
}

// Reserves free low granules early so host allocations cannot take addresses that bad guest
// pointers are likely to hit. The setting is clamped to 0 to 127 MiB, and 0 reserves nothing.
void reserve_low_granules() {
    int64_t configured = get_int("memory", "unmapped_reserve_mb", 64);
    int64_t n = std::clamp<int64_t>(configured, 0, 127);
    int kept = 0, hosts = 0;
    std::string list;
    // Starts above the null granule, which is answered by redirects only. With 64 MiB the last
    // granule begins at 0x4000000, so 1024 granules are tried.
    for (uint64_t a = 0x10000; a <= static_cast<uint64_t>(n) << 20; a += kGranuleSize) {
        platform::VmemRegion r;
        if (!platform::vmem_query(a, &r, kGranuleSize)) break;
        if (r.state == platform::PageState::free && r.base + r.size >= a + kGranuleSize &&
            platform::vmem_reserve(a, kGranuleSize)) {
            // The held bit lets the handler tell this reservation from one made by the host.
            held_word(a).fetch_or(bit_of(a), std::memory_order_acq_rel);
            ++kept;
            continue;
        }
        // All granules already in use are counted, but only the first eight are listed; a ninth
        // adds the dots to the message.
        if (hosts++ < 8) {
            char part[32];
            std::snprintf(part, sizeof part, "%s0x%llx", list.empty() ? "" : ", ",
                          static_cast<unsigned long long>(a));
            list += part;
        }
    }
    if (configured > 0)
        log_message(
            LOG_INFO, "mem",
            "unmapped guest accesses: %d of the 64 KiB granules below %lld MiB kept free of host memory, %d "
            "already the host's%s%s%s ([memory] unmapped_reserve_mb)",
            kept, static_cast<long long>(n + 1), hosts, hosts ? " (" : "", list.c_str(),
            hosts >= 9 ? ", ...)"
            : hosts    ? ")"
                       : "");
}

} // namespace

// Only code from registered functions may be decoded and redirected; a fault in the host's own
// code must reach the other handlers. Before the first snapshot exists the answer is false.
bool in_recompiled_code(uint64_t pc) {
    const LiftedStarts* starts = current_lifted_starts();
    if (!starts || starts->empty()) return false;
    size_t count = 0;
    const platform::CodeRange* ranges = platform::executable_code_ranges(&count);
    // The last unwind range that begins at or below pc.
    const platform::CodeRange* below = nullptr;
    if (ranges) {
        const platform::CodeRange* it = std::upper_bound(
            ranges, ranges + count, pc, [](uint64_t v, const platform::CodeRange& r) { return v < r.begin; });
        if (it != ranges) below = it - 1;
    }
    // Inside an unwind range the answer is exact: the range must begin at a registered start.
    if (below && pc < below->end) return std::binary_search(starts->begin(), starts->end(), below->begin);
    auto s_it = std::upper_bound(starts->begin(), starts->end(), pc);
    if (s_it == starts->begin()) return false;
    uint64_t s = *(s_it - 1);
    // Without an unwind range the nearest start below is a guess, so it is believed only within 16
    // KiB and inside the executable's code.
    if (pc - s > 0x3FFF) return false;
    uint64_t text_begin = 0, text_end = 0;
    platform::executable_code_bounds(&text_begin, &text_end);
    if (pc < text_begin || pc >= text_end) return false;
    // An unwind range that begins between s and pc means another function lies in between, so pc
    // does not belong to s.
    return !below || s >= below->begin;
}

bool redirect_access(FaultInfo& info, uint64_t a, bool is_write, uint64_t target) {
    StepState& s = t_step;
    if (s.stepping) return false;
    uint64_t rip = platform::fault_reg(info, platform::kRegRip);
    if (!in_recompiled_code(rip)) return false;
    // The guest has a region here, so the fault comes from its protection or state and must not be
    // hidden behind zeros.
    if (target == 0 && a >= kNullGranuleEnd && a < kGuestSpaceEnd && guest_region_at(a & ~0xFFFull))
        return false;
    DecodedAccess d;
    decode_memory_access(d, reinterpret_cast<const unsigned char*>(rip));
    if (d.base < 0) return false;
    if (d.wide_compare_exchange && !g_masked.load(std::memory_order_relaxed)) return false;
    // Register 4 is rsp; moving the stack pointer, even for one instruction, is refused.
    if (rip == s.skip || d.base == 4) return false;
    if (!s.scratch) {
        s.scratch = platform::map_scratch_memory(kScratchSize);
        if (!s.scratch) return false;
    }
    s.stepping = 1;
    s.reg = static_cast<uint32_t>(d.base);
    s.keep = d.role == kRoleLoadWhole && d.reg == d.base;
    s.alternate = target != 0;
    s.saved = reg_value(info, d.base);
    s.instruction = rip;
    uint64_t where = target ? target : s.scratch + kScratchTarget;
    // Shifts the base so that the unchanged displacement and index land on the target. With a base
    // of 0x10 and a fault at 0x18, the base becomes where - 8 and the access hits where exactly.
    platform::set_fault_reg(info, kEncodingToFaultReg[d.base], where + s.saved - a);
    platform::set_single_step(info, true);

    if (first_redirect_of(rip)) {
        int32_t i = g_redirect_count.fetch_add(1, std::memory_order_acq_rel);
        if (i < kRedirectLogSize) {
            AccessRecord& e = g_redirect_log[i];
            e.address.store(a, std::memory_order_relaxed);
            e.instruction.store(rip, std::memory_order_relaxed);
            e.is_write.store(is_write ? 1 : 0, std::memory_order_relaxed);
            e.masked.store(target != 0 ? 1 : 0, std::memory_order_relaxed);
            e.ready.store(1, std::memory_order_release);
        }
    }
    g_handled.fetch_add(1, std::memory_order_relaxed);
    if (target == 0 && is_write) g_dropped_writes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Chooses the answer by address: masked handling from 4 GiB up, redirects only in the first 64
// KiB, and mapping or redirecting in between. Threads without a guest context are left to other
// handlers.
bool unmapped_access_handler(FaultInfo& info) {
    if (info.kind != platform::FaultKind::access_violation) return false;
    if (info.access != platform::AccessKind::read && info.access != platform::AccessKind::write) return false;
    bool is_write = info.access == platform::AccessKind::write;
    uint64_t a = info.address;
    if (!current_guest_ctx()) return false;
    if (a >= k4G) return g_masked.load(std::memory_order_relaxed) && masked_access(info, a, is_write);
    if (a < kNullGranuleEnd) return redirect_access(info, a, is_write, 0);

    uint64_t granule = a & 0xFFFF0000ull;
    platform::VmemRegion r;
    if (!platform::vmem_query(granule, &r, kGranuleSize)) return false;
    bool ours = r.state == platform::PageState::reserved && held(granule);
    // The free range must cover the whole granule; if part of it is taken, mapping is impossible
    // and only a redirect can help.
    bool free = r.state == platform::PageState::free && r.base + r.size >= granule + kGranuleSize;
    if (free || ours) {
        if (guest_region_at(granule)) return false;
        return map_granule(info, granule, a, is_write, ours);
    }
    bool mine = held(granule) || claimed(granule);
    // The granule is already mapped here and was written too often to keep dropping, so it turns
    // writable and the store runs again for real.
    if (is_write && mine && !write_budget_left(granule) && make_writable(granule)) return true;
    if (redirect_access(info, a, is_write, 0)) return true;
    // Some instructions cannot be redirected, for example those with rsp as base. Their write is
    // kept instead, provided the granule is one of ours.
    return is_write && mine && make_writable(granule);
}

UnmappedCounters unmapped_counters() {
    UnmappedCounters c;
    c.handled = g_handled.load(std::memory_order_relaxed);
    c.dropped_writes = g_dropped_writes.load(std::memory_order_relaxed);
    c.writable_granules = g_writable_granules.load(std::memory_order_relaxed);
    c.redirects_logged = std::min(g_redirect_count.load(std::memory_order_relaxed), kRedirectLogSize);
    return c;
}

bool unmapped_access_enabled() {
    return g_enabled.load(std::memory_order_acquire);
}

void setup_unmapped_access() {
    static std::atomic<bool> once{false};
    if (once.exchange(true)) return;
    std::string mode = get_string("memory", "unmapped_access", "zero");
    if (mode != "zero") {
        if (mode != "crash")
            log_message(LOG_WARN, "mem", "[memory] unmapped_access = %s: not zero or crash, crash is used",
                        mode.c_str());
        log_message(LOG_INFO, "mem", "unmapped guest accesses crash ([memory] unmapped_access = crash)");
        return;
    }
    reserve_low_granules();
    platform::load_executable_code_ranges();
    // The handler may run from here on, but it passes every fault along until g_enabled is set
    // below.
    if (!platform::install_fault_dispatcher() || platform::add_fault_handler(false, handle, nullptr) == 0) {
        log_message(LOG_WARN, "mem", "unmapped guest accesses: no exception handler: they crash");
        return;
    }
    bool masked = get_bool("memory", "unmapped_masked", false);
    g_masked.store(masked, std::memory_order_relaxed);
    g_enabled.store(true, std::memory_order_release);
    std::thread(unmapped_report_thread).detach();
    if (masked)
        log_message(LOG_INFO, "mem",
                    "unmapped guest accesses read 0 and writes are dropped at every address, tagged "
                    "addresses masked to "
                    "48 bits ([memory] unmapped_masked = true)");
    else
        log_message(LOG_INFO, "mem",
                    "unmapped guest accesses below 4 GiB read 0 ([memory] unmapped_access = zero)");
}

} // namespace zelk::mem
