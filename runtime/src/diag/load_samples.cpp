// Counter samples, the frame-end recorder, the load line and the boot timeline.
#include "diag/load_samples.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "diag/frame_time.h"
#include "diag/text_append.h"
#include "platform/process_counters.h"
#include "platform/threads.h"

namespace zelk::diag {
namespace {

// Measures where time goes at startup, during a load and in slow frames, mostly by subtracting two
// readings of running totals. The game's presenting thread calls note_game_present, which sets up
// the CPU clock source and raises the longest gap; the render thread calls record_frame_end, which
// fills the interval statistics and, once arm_spike_capture has set a threshold, takes that gap
// and keeps records of slow frames. For a load, describe_load prints the difference between two
// sample_counters results. Boot steps gather separately until log_boot_timeline closes the list
// and prints it.
std::atomic<uint64_t (*)()> g_cycles{nullptr};
FrameTimeStats g_stats;

// The mutex guards the list and the arming. The previous-frame values, from have_previous to
// cycles, are touched only by record_frame_end, which updates them without the lock.
struct SpikeState {
    std::mutex mutex;
    std::vector<SpikeRecord> list;
    std::atomic<uint64_t> threshold{0};
    uint64_t start = 0;
    bool have_previous = false;
    int64_t counters[kHitchCounterMax] = {};
    uint64_t phases[kPhaseCount] = {};
    uint64_t page_faults = 0;
    uint64_t cycles = 0; // the presenting thread's, at the previous frame (0: unknown)
    // The counter and time-stamp readings taken together when the capture was armed: the
    // time-stamp rate is measured from them. On Linux both are the steady clock's ns, and a
    // thread's cycles are its CPU-clock ns, so the rate comes out at 1,000,000 per ms.
    bool have_pair = false;
    uint64_t pair_ticks = 0, pair_stamp = 0;
};
SpikeState& spikes() {
    static SpikeState s;
    return s;
}
std::atomic<uint64_t> g_longest_gap{0};
std::atomic<uint64_t> g_previous_game_present{0};
uint64_t g_presenting_clock = 0; // written once, before the cycle source is published

uint64_t presenting_thread_cycles() {
    return platform::read_thread_cpu_clock_ns(g_presenting_clock);
}

struct BootStep {
    const char* name;
    double seconds;
};
struct Timeline {
    std::mutex mutex;
    BootStep steps[24];
    size_t count = 0;
    std::atomic<bool> logged{false};
};
Timeline& timeline() {
    static Timeline t;
    return t;
}

// A counter with a total is read by it even if it also has a level; one with neither reads as 0.
int64_t counter_value(const HitchCounter& c) {
    return c.total ? c.total() : c.level ? c.level() : 0;
}

} // namespace

void sample_counters(CounterSample* out) {
    out->time_ns = frame_clock_now();
    for (uint32_t k = 0; k < kPhaseCount; ++k)
        out->rest[k] = phase_ticks(k);
    size_t n = hitch_counter_count();
    const HitchCounter* c = hitch_counters();
    // rest starts at value 1, so an index here is one below the one at() takes: counter 0 is
    // stored in rest[23] and read back as at(24). A level counter stores 0, and describe_load
    // skips it.
    for (size_t i = 0; i < n; ++i)
        out->rest[23 + i] = c[i].total ? static_cast<uint64_t>(c[i].total()) : 0;
    out->rest[87] = platform::process_page_faults();
    // Acquire pairs with the release in set_presenting_thread_cycles, so the thread clock opened
    // before it is visible when the function runs.
    auto cycles = g_cycles.load(std::memory_order_acquire);
    out->rest[88] = cycles ? cycles() : 0;
    out->rest[89] = frame_clock_now();
    out->rest[90] = n;
}

bool load_log_enabled() {
    static const bool on = get_bool("diag", "load_log", true);
    return on;
}

void note_game_present_gap(uint64_t ticks) {
    uint64_t cur = g_longest_gap.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends as soon as another thread has stored a gap
    // at least as long; the value can't be lowered here.
    while (ticks > cur && !g_longest_gap.compare_exchange_weak(cur, ticks, std::memory_order_relaxed)) {
    }
}

void set_presenting_thread_cycles(uint64_t (*cycles)()) {
    g_cycles.store(cycles, std::memory_order_release);
}

void note_game_present() {
    static std::once_flag opened;
    // Runs for the first caller only and opens that thread's own clock. If opening fails it is not
    // tried again, and the cycle source stays as it was.
    std::call_once(opened, [] {
        if (platform::open_current_thread_cpu_clock(&g_presenting_clock))
            set_presenting_thread_cycles(presenting_thread_cycles);
    });
    const uint64_t now = frame_clock_now();
    const uint64_t previous = g_previous_game_present.exchange(now, std::memory_order_relaxed);
    // previous is 0 at the first present, which has no earlier one to measure a gap from.
    if (previous && previous < now) note_game_present_gap(now - previous);
}

// Hands out the live statistics, not a copy: the values behind the reference go on changing with
// later frames.
const FrameTimeStats& frame_time_stats() {
    return g_stats;
}

void arm_spike_capture(uint64_t threshold_ticks, uint64_t start_ticks) {
    SpikeState& s = spikes();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.start = start_ticks;
    s.have_pair = threshold_ticks != 0;
    s.pair_ticks = s.pair_stamp = frame_clock_now();
    // Stored last, with release: a frame end that loads this threshold also sees the start and the
    // clock pair set above.
    s.threshold.store(threshold_ticks, std::memory_order_release);
}

size_t take_spike_records(SpikeRecord* out, size_t capacity) {
    SpikeState& s = spikes();
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t n = s.list.size() < capacity ? s.list.size() : capacity;
    for (size_t i = 0; i < n; ++i)
        out[i] = s.list[i];
    // Records leave oldest first and the rest keep waiting: with 256 waiting and a capacity of
    // 100, 156 stay for the next call.
    s.list.erase(s.list.begin(), s.list.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void record_frame_end() {
    uint64_t n = present_count();
    uint64_t now = frame_clock_now();
    double freq = static_cast<double>(frame_clock_frequency());
    bool has_interval = false;
    uint64_t interval = 0;
    if (n > 0) {
        // Must be read before record_present below adds this frame; until then n - 1 is the
        // present before it.
        uint64_t prev = present_stamp(n - 1);
        if (prev != 0 && prev < now) {
            has_interval = true;
            interval = now - prev;
            double ms = static_cast<double>(interval) * 1000.0 / freq;
            uint64_t us = static_cast<uint64_t>(ms * 1000.0);
            g_stats.sum_us += us;
            if (us > g_stats.max_us) g_stats.max_us = us;
            // A 16.7 ms frame gives 66.8 and lands in bucket 66. A 1000 ms frame gives 4000, one
            // past the last bucket, so it goes to the overflow count and sum.
            uint64_t bucket = static_cast<uint64_t>(ms * 4.0);
            if (bucket < kFrameBuckets) {
                ++g_stats.buckets[bucket];
            } else {
                ++g_stats.overflow_count;
                g_stats.overflow_sum_us += us;
            }
        }
    }
    record_present(now);

    SpikeState& s = spikes();
    uint64_t threshold = s.threshold.load(std::memory_order_acquire);
    // Unarmed frames stop here: they pay for the statistics above but read no counters.
    if (!threshold) return;
    size_t count = hitch_counter_count();
    const HitchCounter* c = hitch_counters();
    int64_t counters[kHitchCounterMax];
    uint64_t phases[kPhaseCount];
    for (size_t i = 0; i < count; ++i)
        counters[i] = counter_value(c[i]);
    for (uint32_t k = 0; k < kPhaseCount; ++k)
        phases[k] = phase_ticks(k);
    // Taken at each armed frame end, slow or not, so that a gap from an earlier fast frame doesn't
    // turn up in a later record.
    uint64_t gap = g_longest_gap.exchange(0, std::memory_order_relaxed);
    uint64_t faults = platform::process_page_faults();
    auto cycles_fn = g_cycles.load(std::memory_order_acquire);
    const uint64_t cycles = cycles_fn ? cycles_fn() : 0;
    // Until one armed frame has stored its readings there is nothing to subtract from, so that
    // frame only sets the baseline at the end.
    if (has_interval && s.have_previous && interval > threshold) {
        SpikeRecord r;
        r.frame_ms = static_cast<double>(interval) * 1000.0 / freq;
        r.frame = n + 1;
        r.t = static_cast<double>(now - s.start) / freq;
        // Totals are recorded as the growth over the frame, levels as they stand now.
        for (size_t i = 0; i < count; ++i)
            r.values[i] = c[i].total ? counters[i] - s.counters[i] : counters[i];
        for (uint32_t k = 0; k < kPhaseCount; ++k)
            r.values[64 + k] = static_cast<int64_t>(phases[k] - s.phases[k]);
        r.values[kSpikeGap] = static_cast<int64_t>(gap);
        // Stays -1 when the CPU time can't be worked out; 0 would read as a thread that never ran.
        double cpu_ms = -1.0;
        const uint64_t stamp = frame_clock_now(); // the time-stamp reading
        // Zero cycles mean an unknown reading, and a lower value than last frame can't be
        // subtracted. The rate also needs over 100 ms since arming, since stamp is read a little
        // after now and that offset would weigh heavily in a short span.
        if (cycles && s.cycles && s.cycles <= cycles && s.have_pair && now > s.pair_ticks &&
            static_cast<double>(now - s.pair_ticks) * 1000.0 / freq > 100.0) {
            // Time-stamp units per millisecond since arming: 2,000,000,000 units over 2000 ms give
            // 1,000,000, so a thread that advanced 5,000,000 cycles was on the CPU for 5 ms.
            const double rate = static_cast<double>(stamp - s.pair_stamp) /
                                (static_cast<double>(now - s.pair_ticks) * 1000.0 / freq);
            if (rate > 0) cpu_ms = static_cast<double>(cycles - s.cycles) / rate;
        }
        r.values[kSpikeCpuMs] = cpu_ms_bits(cpu_ms);
        r.values[kSpikePageFaults] =
            faults >= s.page_faults ? static_cast<int64_t>(faults - s.page_faults) : 0;
        std::lock_guard<std::mutex> lock(s.mutex);
        // With 256 waiting, new records are dropped until take_spike_records makes room.
        if (s.list.size() < 256) s.list.push_back(r);
    }
    // Stored after fast frames too, so the next difference covers one frame and not all the time
    // since the last slow one.
    memcpy(s.counters, counters, count * sizeof counters[0]);
    memcpy(s.phases, phases, sizeof phases);
    s.page_faults = faults;
    s.cycles = cycles;
    s.have_previous = true;
}

std::string describe_load(uint64_t number, uint32_t screens, const CounterSample& b, const CounterSample& e) {
    double freq = static_cast<double>(frame_clock_frequency());
    double duration = static_cast<double>(static_cast<int64_t>(e.at(0) - b.at(0))) / freq;
    auto phase_s = [&](uint32_t k) {
        // The signed cast turns a reading that went backwards into a small negative time instead
        // of a huge one.
        return static_cast<double>(static_cast<int64_t>(e.at(1 + k) - b.at(1 + k))) / freq;
    };
    std::string t;
    append_piece(t, 512, "load %llu: %.2f s in %u loading screen%s", static_cast<unsigned long long>(number),
                 duration, screens, screens == 1 ? "" : "s");
    uint64_t c0 = b.at(89), c1 = e.at(89), tsc = e.at(90) - b.at(90);
    double cpu = -1;
    if (c0 && c1 && c1 >= c0 && e.at(90) > b.at(90) && duration > 0) {
        // Over a 2 s load, 2,000,000,000 units give 1,000,000,000 per second, so 500,000,000
        // cycles print as 0.50 s. Both the cycles and the stamp must come from the same two
        // samples for this to hold.
        double rate = static_cast<double>(tsc) / duration; // time-stamp units per second
        cpu = static_cast<double>(c1 - c0) / rate;
    }
    if (cpu >= 0)
        append_piece(t, 512, "; game presenting thread: on the CPU %.2f s", cpu);
    else
        t += "; game presenting thread: on the CPU (unknown)";
    append_piece(t, 512,
                 ", in system calls %.2f s (IPC and file reads %.2f, waits %.2f; the CPU part of system "
                 "calls is in both)",
                 phase_s(16), phase_s(17), phase_s(18));
    append_piece(t, 512,
                 "; GPU sync waits (summed over the game's threads) %.2f s, present back pressure %.2f s",
                 phase_s(14), phase_s(13));
    append_piece(t, 512,
                 "; render thread: replay %.2f s (uploads %.2f [take %.2f, prepare %.2f, staging %.2f], "
                 "image creation %.2f, "
                 "pipeline creation %.2f, GPU slot waits %.2f, lock waits %.2f), present %.2f s (limiter "
                 "%.2f), idle %.2f s",
                 phase_s(1), phase_s(4), phase_s(19), phase_s(20), phase_s(21), phase_s(22), phase_s(5),
                 phase_s(2), phase_s(6), phase_s(8), phase_s(9), phase_s(0));
    append_piece(t, 512,
                 "; summed over all threads: write-fault handler %.2f s, write-watch arming %.2f s, memory "
                 "pool imports "
                 "%.2f s; page faults +%u",
                 phase_s(12), phase_s(7), phase_s(15), static_cast<uint32_t>(e.at(88) - b.at(88)));
    // Only counters that both samples read are compared, so one registered during the load is left
    // out.
    size_t n = b.at(91) < e.at(91) ? b.at(91) : e.at(91);
    const HitchCounter* c = hitch_counters();
    bool first = true;
    for (size_t i = 0; i < n && i < kHitchCounterMax; ++i) {
        if (!c[i].total || e.at(24 + i) <= b.at(24 + i)) continue;
        append_piece(t, 512, "%s%s +%llu", first ? "; during it (counters, all threads): " : ", ", c[i].name,
                     static_cast<unsigned long long>(e.at(24 + i) - b.at(24 + i)));
        first = false;
    }
    return t;
}

void mark_boot_step(const char* name) {
    Timeline& t = timeline();
    if (!name || t.logged.load(std::memory_order_acquire)) return;
    // Taken before the lock, so waiting for another thread doesn't make the step look later than
    // it was.
    double seconds = log_seconds();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Checked again under the lock, where log_boot_timeline sets the flag: a step that waited
    // while the list was being closed must not be added.
    if (t.logged.load(std::memory_order_relaxed)) return;
    // A repeated name keeps its first time.
    for (size_t i = 0; i < t.count; ++i)
        if (strcmp(t.steps[i].name, name) == 0) return;
    if (t.count >= 24) return;
    // Only the pointer is kept, so the name must live until the timeline is logged, as a string
    // literal does.
    t.steps[t.count++] = BootStep{name, seconds};
}

void log_boot_timeline() {
    Timeline& t = timeline();
    if (t.logged.load(std::memory_order_acquire)) return;
    // Has to come before the flag is set below, after which mark_boot_step refuses new steps.
    mark_boot_step("first frame");
    BootStep steps[24];
    size_t count;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // Of several threads arriving together, the one that flips the flag goes on to log. The
        // flag is set even when the setting turns the line off, so later marks return early.
        if (t.logged.exchange(true)) return;
        count = t.count;
        std::copy(t.steps, t.steps + count, steps);
    }
    static const bool on = get_bool("diag", "boot_timeline", true);
    if (!on || count == 0) return;
    // Times are taken outside the lock, so steps can be stored slightly out of order. This
    // insertion sort puts them right and leaves equal times in stored order.
    for (size_t i = 1; i < count; ++i)
        for (size_t j = i; j > 0 && steps[j].seconds < steps[j - 1].seconds; --j)
            std::swap(steps[j], steps[j - 1]);
    std::string items;
    size_t longest = 0;
    double longest_gap = -1;
    for (size_t i = 0; i < count; ++i) {
        // The first step is measured from 0. Steps at 0.50, 2.00 and 2.30 s give gaps of 0.50,
        // 1.50 and 0.30, so the second is named as the longest.
        double gap = steps[i].seconds - (i ? steps[i - 1].seconds : 0.0);
        append_piece(items, 512, "%s%s %.2f (+%.2f)", i ? ", " : "", steps[i].name, steps[i].seconds, gap);
        if (gap > longest_gap) {
            longest_gap = gap;
            longest = i;
        }
    }
    log_message(LOG_INFO, "boot",
                "timeline, seconds since start (+ the step before): %s; longest step: up to %s, %.2f s",
                items.c_str(), steps[longest].name, longest_gap);
}

} // namespace zelk::diag
