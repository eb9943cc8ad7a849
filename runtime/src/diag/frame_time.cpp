/*
 * Collects frame timing for the hitch log: tick totals per phase, a table of named counters and a
 * ring of present stamps, all process-wide. Phase times are added from a tick count or from a
 * timer made by start_phase and closed by add_phase_time. write_spike_report turns a filled
 * SpikeRecord into one line of text, taking counter names from the table and converting ticks with
 * the same clock frequency. Totals only grow here, so the time spent within one frame is a
 * difference between two readings.
 */
#include "diag/frame_time.h"

#include <cstring>
#include <initializer_list>
#include <thread>

#include "core/log.h"
#include "diag/text_append.h"
#include "platform/clock.h"

namespace zelk::diag {
namespace {

std::atomic<uint64_t> g_phase[kPhaseCount];

// Entries are only appended. Writers take the spin lock; readers go without it and rely on count,
// which is published after the entry is filled.
struct CounterTable {
    HitchCounter entries[kHitchCounterMax];
    std::atomic<size_t> count{0};
    std::atomic<bool> lock{false};
    std::atomic<bool> warned{false};
};
CounterTable& table() {
    static CounterTable t;
    return t;
}

std::atomic<uint64_t> g_ring[kPresentRing];
std::atomic<uint64_t> g_presents{0};

std::atomic<uint64_t (*)()> g_clock{nullptr};
std::atomic<uint64_t> g_test_frequency{0};

uint64_t now_ticks() {
    if (auto f = g_clock.load(std::memory_order_relaxed)) return f();
    return platform::perf_counter();
}

// The platform frequency is read once and kept; a nonzero test value takes precedence on each
// call.
uint64_t frequency() {
    if (uint64_t f = g_test_frequency.load(std::memory_order_relaxed)) return f;
    static const uint64_t freq = platform::perf_frequency();
    return freq;
}

// Callers pass either total or level, and which one is set decides how the report prints the
// value. With both null nothing is added. A full table drops the counter and warns only the first
// time.
void add_counter(const char* name, CounterFn total, CounterFn level) {
    CounterTable& t = table();
    while (t.lock.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
    size_t n = t.count.load(std::memory_order_relaxed);
    if (total || level) {
        if (n >= kHitchCounterMax) {
            if (!t.warned.exchange(true))
                log_message(LOG_WARN, "hitch",
                            "hitch line: more than %zu counters, '%s' and any later ones are left out",
                            kHitchCounterMax, name ? name : "?");
        } else {
            t.entries[n] = HitchCounter{name, total, level};
            // The release store comes after the entry is written, so a reader that acquires the
            // new count also sees the whole entry.
            t.count.store(n + 1, std::memory_order_release);
        }
    }
    t.lock.store(false, std::memory_order_release);
}

struct Labelled {
    uint32_t kind;
    const char* label;
};

// A record keeps counter i at values[i] and phase k at values[64 + k], in ticks.
double phase_of(const SpikeRecord& r, uint32_t kind) {
    return ticks_to_ms(r.values[64 + kind]);
}

// Items of a group: those of at least 0.05 ms, ", " between them within one string.
void items(std::string& out, const SpikeRecord& r, std::initializer_list<Labelled> list) {
    for (const Labelled& l : list) {
        double ms = phase_of(r, l.kind);
        // Smaller times would print as 0.0: 0.04 ms is left out, 0.06 ms shows as 0.1.
        if (ms < 0.05) continue;
        append_piece(out, 400, "%s%s %.1f", out.empty() ? "" : ", ", l.label, ms);
    }
}

} // namespace

void add_frame_time(uint32_t kind, uint64_t ticks) {
    if (kind < kPhaseCount) g_phase[kind].fetch_add(ticks, std::memory_order_relaxed);
}

PhaseTimer start_phase(uint32_t kind) {
    return PhaseTimer{kind, static_cast<int64_t>(now_ticks())};
}

void add_phase_time(const PhaseTimer& timer) {
    // start_phase does not check the kind, so an out-of-range one has to be stopped here before it
    // indexes g_phase.
    if (timer.phase >= kPhaseCount) return;
    g_phase[timer.phase].fetch_add(now_ticks() - static_cast<uint64_t>(timer.start),
                                   std::memory_order_relaxed);
}

uint64_t phase_ticks(uint32_t kind) {
    return kind < kPhaseCount ? g_phase[kind].load(std::memory_order_relaxed) : 0;
}
double phase_ms(uint32_t kind) {
    return ticks_to_ms(static_cast<int64_t>(phase_ticks(kind)));
}

double ticks_to_ms(int64_t ticks) {
    // At 10,000,000 ticks a second, 25,000 ticks give 2.5 ms.
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency());
}

void add_hitch_counter(const char* name, CounterFn total) {
    add_counter(name, total, nullptr);
}
void add_hitch_level(const char* name, CounterFn level) {
    add_counter(name, nullptr, level);
}
size_t hitch_counter_count() {
    return table().count.load(std::memory_order_acquire);
}
// Only the first hitch_counter_count() entries are filled, so read the count before walking the
// array.
const HitchCounter* hitch_counters() {
    return table().entries;
}

// Meant for one presenting thread at a time: the count is loaded and stored, not incremented
// atomically, so two concurrent calls could take the same slot. The stamp goes in before the count
// is released, so a reader that sees the count finds the stamp.
void record_present(uint64_t stamp) {
    uint64_t n = g_presents.load(std::memory_order_relaxed);
    g_ring[n & (kPresentRing - 1)].store(stamp, std::memory_order_relaxed);
    g_presents.store(n + 1, std::memory_order_release);
}
uint64_t present_count() {
    return g_presents.load(std::memory_order_acquire);
}
// Presents kPresentRing apart share a slot, so an index older than the last kPresentRing presents
// yields a newer stamp. The mask needs a power-of-two ring size.
uint64_t present_stamp(uint64_t index) {
    return g_ring[index & (kPresentRing - 1)].load(std::memory_order_relaxed);
}

// Stores the double's bit pattern in an integer slot, keeping the fraction; 1.0 becomes
// 0x3FF0000000000000, not 1. write_spike_report copies the bits back.
int64_t cpu_ms_bits(double ms) {
    int64_t bits;
    static_assert(sizeof bits == sizeof ms);
    memcpy(&bits, &ms, sizeof bits);
    return bits;
}

std::string write_spike_report(const SpikeRecord& r, size_t more) {
    std::string text;
    append_piece(text, 400, "frame %llu took %.1f ms (t=%.1f s)", static_cast<unsigned long long>(r.frame),
                 r.frame_ms, r.t);
    size_t n = hitch_counter_count();
    const HitchCounter* c = hitch_counters();
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
        if (r.values[i] == 0) continue;
        // A total prints its change, as in "; during it: pf_heap +12", and a level prints its
        // value with "=". Index i serves both the record and the table, so it depends on the
        // registration order.
        append_piece(text, 400, "%s%s %s%lld", moved ? ", " : "; during it: ", c[i].name,
                     c[i].total ? "+" : "=", static_cast<long long>(r.values[i]));
        moved = true;
    }
    if (!moved) text += "; nothing tracked (compiles, uploads, write faults) changed in it";

    std::string replay, upload, present;
    items(replay, r,
          {{kPhaseGpuSlotWait, "gpu slot wait"}, {kPhaseSubmit, "submit"}, {kPhaseUploads, "uploads"}});
    items(upload, r,
          {{kPhaseUploadTake, "take"}, {kPhaseUploadPrepare, "prepare"}, {kPhaseUploadStaging, "staging"}});
    // The upload steps go in brackets after the replay items, as in "uploads 3.0 [take 1.0,
    // staging 2.0]".
    if (!upload.empty()) replay += " [" + upload + "]";
    std::string rest;
    items(rest, r,
          {{kPhaseImageCreation, "image creation"},
           {kPhasePipelineCreation, "pipeline creation"},
           {kPhaseLockWaits, "lock waits"}});
    if (!rest.empty()) replay += (replay.empty() ? "" : ", ") + rest;
    items(present, r,
          {{kPhaseLimiter, "limiter"},
           {kPhaseAcquire, "acquire"},
           {kPhaseEndQueuePresent, "end/queue present"}});
    double idle = phase_of(r, kPhaseIdle), rep = phase_of(r, kPhaseReplay), pres = phase_of(r, kPhasePresent);
    // Only the three top-level phases are subtracted; the items in parentheses are printed as
    // their parts. A 40 ms frame with idle 5, replay 25 and present 8 leaves 2. A negative
    // remainder prints as 0.0.
    double other = r.frame_ms - idle - rep - pres;
    append_piece(
        text, 400, "; render thread ms: idle %.1f, replay %.1f%s%s%s, present %.1f%s%s%s, other %.1f", idle,
        rep, replay.empty() ? "" : " (", replay.c_str(), replay.empty() ? "" : ")", pres,
        present.empty() ? "" : " (", present.c_str(), present.empty() ? "" : ")", other > 0 ? other : 0.0);

    std::string game;
    append_piece(game, 400, "; game ms: longest gap between presents %.1f", ticks_to_ms(r.values[kSpikeGap]));
    std::string waits;
    items(waits, r,
          {{kPhasePresentBackPressure, "present back pressure"},
           {kPhaseGpuSyncWaits, "GPU sync waits (all threads)"}});
    if (!waits.empty()) game += ", " + waits;
    double svc = phase_of(r, kPhaseSystemCalls);
    if (svc >= 0.05) {
        std::string detail;
        items(detail, r, {{kPhaseIpc, "IPC"}, {kPhaseWaits, "waits"}});
        append_piece(game, 400, ", presenting thread in system calls %.1f%s%s%s", svc,
                     detail.empty() ? "" : " (", detail.c_str(), detail.empty() ? "" : ")");
    }
    double cpu;
    memcpy(&cpu, &r.values[kSpikeCpuMs], sizeof cpu);
    // A negative value means there is no CPU time to print.
    if (cpu >= 0) append_piece(game, 400, ", presenting thread on the CPU %.1f", cpu);
    if (r.values[kSpikePageFaults] != 0)
        append_piece(game, 400, ", page faults +%llu",
                     static_cast<unsigned long long>(r.values[kSpikePageFaults]));
    text += game;

    std::string any;
    items(any, r,
          {{kPhaseWriteFaultHandler, "write-fault handler"},
           {kPhaseWriteWatchArming, "write-watch arming"},
           {kPhasePoolImports, "memory pool imports"}});
    if (!any.empty()) text += "; any thread ms: " + any;
    if (more) append_piece(text, 400, " (+%zu more slow frames in the last second)", more);
    return text;
}

uint64_t frame_clock_now() {
    return now_ticks();
}
uint64_t frame_clock_frequency() {
    return frequency();
}

void set_frame_clock(uint64_t (*now)(), uint64_t frequency_value) {
    g_clock.store(now);
    g_test_frequency.store(now ? frequency_value : 0);
}

} // namespace zelk::diag
