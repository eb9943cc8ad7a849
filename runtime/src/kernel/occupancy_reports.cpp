/*
 * Measures how busy three groups of worker threads are while the guest main thread is blocked, and
 * logs the result periodically. Threads get a class from their name or by being marked as main,
 * and the begin and end hooks around a wait then update shared counters. A detached sampler thread
 * polls the atomic counters into histograms of its own, while wait lengths and waker totals gather
 * under the kernel lock. At the end of a period the sampler logs both sets and zeroes the totals.
 * Classes are given only once the running flag is set, so the sampler has to start before the
 * threads are marked or named.
 */
#include "kernel/occupancy_reports.h"

#include "core/config.h"
#include "core/log.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "platform/clock.h"
#include "platform/thread_info.h"
#include "platform/threads.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace zelk::kernel {
namespace {

struct ClassRow {
    const char* prefix;
    int32_t cls;
};
// Matched as prefixes from the top, first hit wins: "GFX_Worker3" gets kOccGfx.
constexpr ClassRow kClassPrefixes[] = {
    {"Basic_Worker", kOccBasic}, {"GFX_Worker", kOccGfx}, {"MOCull_", kOccMoCull}};
// Indexed by class. Pool classes are 2 to 4, so the three-element arrays in this code hold class i
// + 2 at index i.
constexpr const char* kClassNames[] = {"-", "main", "Basic", "GFX", "MOCull"};

// What one waker name did for main, indexed by the kind of wait it ended: 0 address, 1 mutex, 2
// cv.
struct WakerEntry {
    uint64_t count[3] = {};
    uint64_t ticks[3] = {};
};

struct Counters {
    std::atomic<bool> running{false};
    std::atomic<int64_t> thread_count[5] = {};
    std::atomic<int64_t> blocked[5] = {};
    // The kind of wait main is in, or -1 while it runs. It is atomic because the sampler reads it
    // without the kernel lock.
    std::atomic<int32_t> main_kind{-1};
    std::atomic<uint64_t> main_block_start{0};
    // Under the kernel lock.
    uint64_t len_count[5] = {}, len_ticks[5] = {};
    std::map<std::string, WakerEntry> wakers;
    // Main's wait split at the waker's last unblock: ticks from main's block to that point, and
    // ticks from there to the wake.
    uint64_t blocked_pool_count = 0, blocked_pool_before = 0, blocked_pool_after = 0;
    uint64_t free_pool_count = 0, free_pool_ticks = 0;
    uint64_t outside_count = 0, outside_ticks = 0;
    // Atomic because the report collects them after it has released the kernel lock.
    std::atomic<uint64_t> contended{0}, contended_ticks{0};
};

// Allocated once and never freed, so the detached sampler and threads still running at process
// exit don't touch a destroyed object.
Counters& counters() {
    static Counters* c = new Counters;
    return *c;
}

uint64_t now_ticks() {
    return platform::perf_counter();
}
// At a frequency of 10,000,000 ticks per second, 25,000 ticks give 2.5 ms.
double ticks_to_ms(uint64_t ticks) {
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(platform::perf_frequency());
}

// The first class sticks: main keeps kOccMain even if its name later matches a pool prefix. While
// the running flag is clear nothing is assigned, and the block hooks then return early for that
// thread.
void give_class(KThread& thread, int32_t cls) {
    if (!counters().running.load(std::memory_order_relaxed) || thread.occupancy_class != kOccNone ||
        cls == kOccNone)
        return;
    thread.occupancy_class = cls;
    counters().thread_count[cls].fetch_add(1, std::memory_order_relaxed);
}

void sampler_main(int64_t period) {
    set_current_thread_name("occupancy");
    // No guest context and guest id 0, as this is a pure host thread.
    register_host_thread("occupancy", nullptr, 0);
    platform::HostThread* self = platform::adopt_current_thread();
    platform::set_thread_priority_level(self, 2);
    platform::release_host_thread(self);
    Counters& c = counters();
    OccupancySamples samples;
    uint64_t freq = platform::perf_frequency();
    uint64_t last = now_ticks();
    for (;;) {
        platform::sleep_high_resolution(250000);
        // Samples count only once main has been marked; before that a report shows zero samples.
        if (c.thread_count[kOccMain].load(std::memory_order_relaxed) > 0) {
            int64_t counts[3], blocked[3];
            for (int i = 0; i < 3; ++i) {
                counts[i] = c.thread_count[i + 2].load(std::memory_order_relaxed);
                blocked[i] = c.blocked[i + 2].load(std::memory_order_relaxed);
            }
            // The counters are loaded one by one, not as a snapshot, so a sample can mix values
            // from slightly different moments.
            samples.add(c.main_kind.load(std::memory_order_relaxed), counts, blocked);
        }
        uint64_t now = now_ticks();
        // Checked only after a sleep, so an interval can run slightly over the period. The next
        // one is measured from now, not from the planned time.
        if (now - last >= static_cast<uint64_t>(period) * freq) {
            write_occupancy_report(period, samples);
            samples = OccupancySamples{};
            last = now;
        }
    }
}

} // namespace

int32_t occupancy_class_for_name(const std::string& name) {
    for (const ClassRow& row : kClassPrefixes)
        if (name.rfind(row.prefix, 0) == 0) return row.cls;
    return kOccNone;
}

const char* occupancy_class_name(int32_t cls) {
    return cls >= 0 && cls <= 4 ? kClassNames[cls] : "-";
}

int64_t occupancy_period_seconds() {
    // Read once; a later change of the setting has no effect. The default of 0 keeps the sampler
    // off.
    static const int64_t period = get_int("kernel", "occupancy", 0);
    return period;
}

bool occupancy_enabled() {
    return occupancy_period_seconds() > 0;
}
// Tells whether the counters are live, which the test hook can also switch on without a sampler
// thread or a configured period.
bool occupancy_sampler_running() {
    return counters().running.load(std::memory_order_relaxed);
}

void occupancy_enable_for_test() {
    counters().running.store(true);
}

void start_occupancy_sampler() {
    static std::once_flag once;
    std::call_once(once, [] {
        int64_t period = occupancy_period_seconds();
        if (period <= 0) return;
        // Set before the thread is created, so classes can be given as soon as this call returns.
        counters().running.store(true);
        std::thread(sampler_main, period).detach();
        log_message(LOG_INFO, "kernel",
                    "[kernel] occupancy: pool occupancy while main is blocked, logged every %lld s",
                    static_cast<long long>(period));
    });
}

void occupancy_mark_main(KThread& thread) {
    give_class(thread, kOccMain);
}
void occupancy_note_name(KThread& thread) {
    give_class(thread, occupancy_class_for_name(thread.name));
}

// Upper bounds are exclusive: 9 us falls in bucket 0, 10 us in bucket 1, and 1000 us in bucket 4.
// The report's length labels follow this order.
int main_wait_bucket(uint64_t us) {
    return us < 10 ? 0 : us < 50 ? 1 : us < 200 ? 2 : us < 1000 ? 3 : 4;
}

// Runs for the thread about to block and must be paired with occupancy_block_end, or a pool's
// blocked count stays raised.
void occupancy_block_begin(KThread& thread, int kind) {
    int32_t cls = thread.occupancy_class;
    if (cls == kOccNone) return;
    Counters& c = counters();
    if (cls == kOccMain) {
        c.main_block_start.store(now_ticks(), std::memory_order_relaxed);
        c.main_kind.store(kind, std::memory_order_relaxed);
    } else if (cls >= 2 && cls <= 4) {
        c.blocked[cls].fetch_add(1, std::memory_order_relaxed);
    }
}

// Call with the kernel lock held, since main's length totals are guarded by it.
void occupancy_block_end(KThread& thread) {
    int32_t cls = thread.occupancy_class;
    if (cls == kOccNone) return;
    Counters& c = counters();
    uint64_t now = now_ticks();
    // note_main_waker compares this with the start of main's wait to tell whether the waker itself
    // was blocked during it.
    thread.last_unblock = now;
    if (cls == kOccMain) {
        uint64_t start = c.main_block_start.load(std::memory_order_relaxed);
        // Skips the length when no begin was recorded, as when main got its class in the middle of
        // a wait.
        if (c.main_kind.load(std::memory_order_relaxed) != -1 && start) {
            uint64_t d = now > start ? now - start : 0;
            uint64_t us = d * 1000000 / platform::perf_frequency();
            int b = main_wait_bucket(us);
            c.len_count[b] += 1;
            c.len_ticks[b] += d;
        }
        c.main_kind.store(-1, std::memory_order_relaxed);
    } else if (cls >= 2 && cls <= 4) {
        c.blocked[cls].fetch_sub(1, std::memory_order_relaxed);
    }
}

// Call on the waking thread, under the kernel lock, and before main's occupancy_block_end: that
// resets the kind to -1, and this would then return without counting.
void note_main_waker(const KThread* waker) {
    Counters& c = counters();
    int32_t kind = c.main_kind.load(std::memory_order_relaxed);
    if (kind < 0 || kind > 2) return;
    uint64_t start = c.main_block_start.load(std::memory_order_relaxed);
    uint64_t now = now_ticks();
    uint64_t since = now > start ? now - start : 0;
    std::string name;
    if (waker && !waker->name.empty()) name = waker->name;
    // A waker without a guest name is listed under the calling host thread's name.
    if (name.empty()) name = platform::current_thread_name();
    if (name.empty()) name = "host";
    WakerEntry& e = c.wakers[name];
    e.count[kind] += 1;
    e.ticks[kind] += since;
    int32_t cls = waker ? waker->occupancy_class : kOccNone;
    // With main blocked at tick 1000 and woken at 1500, a pool waker last unblocked at 1400 adds
    // 400 before and 100 after. One last unblocked at 900 was free throughout, so the whole 500
    // goes to the free pool total.
    if (cls >= 2 && waker->last_unblock > start) {
        c.blocked_pool_count += 1;
        c.blocked_pool_before += waker->last_unblock - start;
        c.blocked_pool_after += now > waker->last_unblock ? now - waker->last_unblock : 0;
    } else if (cls >= 2) {
        c.free_pool_count += 1;
        c.free_pool_ticks += since;
    } else {
        c.outside_count += 1;
        c.outside_ticks += since;
    }
}

// Times the whole acquire call, then adds to the totals once it has returned.
void lock_kernel_counted(void (*acquire)()) {
    uint64_t t0 = now_ticks();
    acquire();
    counters().contended.fetch_add(1, std::memory_order_relaxed);
    counters().contended_ticks.fetch_add(now_ticks() - t0, std::memory_order_relaxed);
}

void OccupancySamples::add(int32_t main_kind, const int64_t thread_count[3], const int64_t blocked_count[3]) {
    // Slot 3 means main runs; a kind above 2 is counted as an address wait.
    int s = main_kind < 0 ? 3 : main_kind <= 2 ? main_kind : 0;
    OccupancyState& st = state[s];
    st.samples += 1;
    for (int c = 0; c < 3; ++c) {
        // Four threads with one blocked add to hist[c][3]. The clamp keeps the index in range when
        // the two separately read counts disagree, and puts eight or more running threads in the
        // last slot.
        int64_t running = std::clamp<int64_t>(thread_count[c] - blocked_count[c], 0, 8);
        st.hist[c][running] += 1;
    }
}

std::string occupancy_line(int64_t period, const OccupancySamples& s, const int64_t thread_count[3]) {
    uint64_t total = 0;
    for (const OccupancyState& st : s.state)
        total += st.samples;
    // An empty whole gives 0 instead of dividing by zero.
    auto pct = [](uint64_t part, uint64_t whole) {
        return whole ? static_cast<double>(part) * 100.0 / static_cast<double>(whole) : 0.0;
    };
    uint64_t blocked = s.state[0].samples + s.state[1].samples + s.state[2].samples;
    char buf[256];
    std::snprintf(
        buf, sizeof buf,
        "occupancy in %llds (%llu samples): main blocked %.0f%% (address %.0f%%, mutex %.0f%%, cv %.0f%%)",
        static_cast<long long>(period), static_cast<unsigned long long>(total), pct(blocked, total),
        pct(s.state[0].samples, total), pct(s.state[1].samples, total), pct(s.state[2].samples, total));
    std::string out = buf;
    // Cv waits get no pool breakdown; they appear only in the leading percentages.
    static constexpr struct {
        int index;
        const char* label;
    } kStates[] = {{0, "main waits on an address"}, {1, "main waits on a mutex"}, {3, "main runs"}};
    for (const auto& st : kStates) {
        const OccupancyState& state = s.state[st.index];
        if (!state.samples) continue;
        out += "; ";
        out += st.label;
        out += ":";
        for (int c = 0; c < 3; ++c) {
            int64_t count = thread_count[c];
            if (count < 1) continue;
            // The mean number of running threads: 30 samples at 1 and 10 at 2 give 50 / 40 = 1.25.
            double sum = 0;
            for (int i = 0; i <= 8; ++i)
                sum += static_cast<double>(i) * static_cast<double>(state.hist[c][i]);
            std::snprintf(buf, sizeof buf, " %s %.2f of %d [", kClassNames[c + 2],
                          sum / static_cast<double>(state.samples), static_cast<int>(count));
            out += buf;
            // A pool of 3 lists slots 0 to 3; a pool of 12 stops at 8, which then stands for eight
            // or more.
            int64_t top = std::min<int64_t>(count, 8);
            for (int64_t i = 0; i <= top; ++i) {
                std::snprintf(buf, sizeof buf, "%s%d:%.0f%%", i ? " " : "", static_cast<int>(i),
                              pct(state.hist[c][i], state.samples));
                out += buf;
            }
            out += "]";
        }
    }
    return out;
}

void write_occupancy_report(int64_t period, const OccupancySamples& samples) {
    Counters& c = counters();
    int64_t counts[3];
    for (int i = 0; i < 3; ++i)
        counts[i] = c.thread_count[i + 2].load(std::memory_order_relaxed);
    log_text(LOG_INFO, "kernel", "occupancy report", occupancy_line(period, samples, counts).c_str());

    // Totals are moved out and zeroed in one locked step, so no wake is lost or reported twice.
    // Sorting and logging come after the unlock, to keep the lock time short.
    lock_kernel();
    std::map<std::string, WakerEntry> wakers;
    wakers.swap(c.wakers);
    uint64_t len_count[5], len_ticks[5];
    for (int i = 0; i < 5; ++i) {
        len_count[i] = c.len_count[i];
        len_ticks[i] = c.len_ticks[i];
        c.len_count[i] = c.len_ticks[i] = 0;
    }
    uint64_t bp = c.blocked_pool_count, bpb = c.blocked_pool_before, bpa = c.blocked_pool_after;
    uint64_t fp = c.free_pool_count, fpt = c.free_pool_ticks, oc = c.outside_count, ot = c.outside_ticks;
    c.blocked_pool_count = c.blocked_pool_before = c.blocked_pool_after = 0;
    c.free_pool_count = c.free_pool_ticks = c.outside_count = c.outside_ticks = 0;
    unlock_kernel();

    std::vector<std::pair<std::string, WakerEntry>> order(wakers.begin(), wakers.end());
    // Longest total blocked time first; ties keep the map's name order.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.second.ticks[0] + a.second.ticks[1] + a.second.ticks[2] >
               b.second.ticks[0] + b.second.ticks[1] + b.second.ticks[2];
    });
    std::string list;
    char buf[256];
    for (size_t i = 0; i < order.size() && i < 10; ++i) {
        const WakerEntry& e = order[i].second;
        // A very long thread name is cut off at the buffer's size, along with the figures behind
        // it.
        std::snprintf(buf, sizeof buf, "%s %s: address %llu %.1f ms, mutex %llu %.1f ms, cv %llu %.1f ms",
                      i ? ";" : "", order[i].first.c_str(), static_cast<unsigned long long>(e.count[0]),
                      ticks_to_ms(e.ticks[0]), static_cast<unsigned long long>(e.count[1]),
                      ticks_to_ms(e.ticks[1]), static_cast<unsigned long long>(e.count[2]),
                      ticks_to_ms(e.ticks[2]));
        list += buf;
    }
    log_message(LOG_INFO, "kernel", "main woken in %llds by (blocked time ended by each waker):%s",
                static_cast<long long>(period), list.c_str());

    // Exchange reads and zeroes in one step, so acquisitions counted meanwhile go to the next
    // report.
    uint64_t contended = c.contended.exchange(0);
    uint64_t waited = c.contended_ticks.exchange(0);
    double each = contended
                      ? static_cast<double>(waited) * 1000000.0 /
                            static_cast<double>(platform::perf_frequency()) / static_cast<double>(contended)
                      : 0.0;
    log_message(
        LOG_INFO, "kernel",
        "kernel lock (g_k) in %llds: %llu contended acquisitions, %.1f ms waiting in all (%.1f us each)",
        static_cast<long long>(period), static_cast<unsigned long long>(contended), ticks_to_ms(waited),
        each);
    log_message(
        LOG_INFO, "kernel",
        "main's waits in %llds, by the thread that woke main (to the wake): a pool thread that was blocked "
        "during "
        "main's wait %llu (%.1f ms until its last unblock, %.1f ms after it); one not blocked during it %llu "
        "(%.1f ms); a thread outside the pools %llu (%.1f ms)",
        static_cast<long long>(period), static_cast<unsigned long long>(bp), ticks_to_ms(bpb),
        ticks_to_ms(bpa), static_cast<unsigned long long>(fp), ticks_to_ms(fpt),
        static_cast<unsigned long long>(oc), ticks_to_ms(ot));
    log_message(LOG_INFO, "kernel",
                "main's waits in %llds by length (to main running, timeouts included): <10us %llu (%.1f ms), "
                "10-50us %llu "
                "(%.1f ms), 50-200us %llu (%.1f ms), 200us-1ms %llu (%.1f ms), >1ms %llu (%.1f ms)",
                static_cast<long long>(period), static_cast<unsigned long long>(len_count[0]),
                ticks_to_ms(len_ticks[0]), static_cast<unsigned long long>(len_count[1]),
                ticks_to_ms(len_ticks[1]), static_cast<unsigned long long>(len_count[2]),
                ticks_to_ms(len_ticks[2]), static_cast<unsigned long long>(len_count[3]),
                ticks_to_ms(len_ticks[3]), static_cast<unsigned long long>(len_count[4]),
                ticks_to_ms(len_ticks[4]));
}

} // namespace zelk::kernel
