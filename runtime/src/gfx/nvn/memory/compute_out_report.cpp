// The compute-output report of the submission start: what went back to guest memory over the
// last interval, by path and by reason, and what the GPU still holds.
#include "gfx/nvn/memory/compute_out.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/memory/buffer_bindings.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "guest/write_watch.h"

#include <atomic>
#include <mutex>
#include <string>

namespace zelk::nvn {
namespace {

// Turns the running copy-back counters into log lines about the last interval. Each call takes a
// fresh snapshot of the counters and the guard faults; once ten seconds have passed since the
// stored snapshot, it logs the differences and stores the new snapshot as the next base. The
// output still held is counted from the shared range list at that moment, under its mutex. The
// stored snapshot has no lock of its own, so calls must not overlap.
constexpr uint64_t kIntervalNs = 10'000'000'000ull;

// Indexed by CopyBackReason, so the order must follow the enum. A reason added there without a
// name here leaves a null last entry, which the std::string in the loop below cannot take.
const char* const kReasonNames[kCbReasons] = {"reader",
                                              "submit end",
                                              "copies off",
                                              "dispatch",
                                              "draw vertex/index/uniform",
                                              "draw storage/xfb",
                                              "indirect",
                                              "buffer write",
                                              "buffer read",
                                              "texture upload",
                                              "event",
                                              "other"};

struct Last {
    bool started = false;
    uint64_t at_ns = 0;
    CopyBackCounters c;
    uint64_t guard_faults = 0;
};
Last& last() {
    static Last l;
    return l;
}

std::atomic<uint64_t (*)()> g_clock{nullptr};

unsigned long long ull(uint64_t v) {
    return (unsigned long long)v;
}

} // namespace

void set_compute_out_report_clock(uint64_t (*now)()) {
    g_clock.store(now);
}

bool compute_out_report() {
    // Loaded once, so that a clock removed between the test and the call cannot lead to a call
    // through null.
    const auto clock = g_clock.load();
    const uint64_t now_ns = clock ? clock() : zelk::now_ns();
    Last& l = last();
    const CopyBackCounters c = copy_back_counters();
    const uint64_t faults = mem::ww::watch_stats().guard_faults;
    // A clock that runs backwards, as when a test installs another one, restarts the interval; the
    // unsigned subtraction below would otherwise wrap to a huge elapsed time.
    if (!l.started || now_ns < l.at_ns) {
        l = {true, now_ns, c, faults};
        return false;
    }
    if (now_ns - l.at_ns < kIntervalNs) return false;
    const double seconds = double(now_ns - l.at_ns) / 1e9;
    const CopyBackCounters& p = l.c;
    const uint64_t end = c.submit_end_bytes - p.submit_end_bytes, readers = c.other_bytes - p.other_bytes;
    const uint64_t touch = c.touch_bytes - p.touch_bytes, inval = c.invalidate_bytes - p.invalidate_bytes;
    size_t held = 0;
    uint64_t held_bytes = 0;
    {
        // Still on the GPU: no copy-back recorded yet (dirty rows and rows deferred to a touch).
        std::lock_guard<std::mutex> lock(compute_out_mutex());
        for (const GpuRange& e : gpu_ranges())
            if (e.copyback_serial == 0) {
                ++held;
                held_bytes += e.size;
            }
    }
    // The rate adds all four paths: 20 MiB over 10 s gives 20971520 / 1024 / 10 = 2048 KB/s. The
    // longest touch has no base subtracted, unlike the other touch figures, because a difference
    // of two maxima means nothing.
    log_message(
        LOG_INFO, "nvn.pool",
        "compute out (%s): copied back %.0f KB/s over %.1f s (end of submission %llu KiB, for GPU readers "
        "%llu KiB in %llu flushes, on demand: CPU touches %llu KiB in %llu copies (%.1f ms on the faulting "
        "threads, longest %.1f), invalidates %llu KiB in %llu copies; guard faults %llu); held in the copy "
        "%zu results, %llu KiB (held %llu, sent back at once %llu: CPU-read pages, %llu: small results of a "
        "pool the CPU faulted on, %llu: not guardable)",
        compute_out_lazy_on() ? "lazy" : "always", double(end + readers + touch + inval) / 1024.0 / seconds,
        seconds, ull(end >> 10), ull(readers >> 10), ull(c.flushes - p.flushes), ull(touch >> 10),
        ull(c.touch_count - p.touch_count), double(c.touch_us - p.touch_us) / 1000.0,
        double(c.touch_us_max) / 1000.0, ull(inval >> 10), ull(c.invalidate_count - p.invalidate_count),
        ull(faults - l.guard_faults), held, ull(held_bytes >> 10), ull(c.deferred - p.deferred),
        ull(c.cpu_read_copies - p.cpu_read_copies), ull(c.eager - p.eager), ull(c.arm_failed - p.arm_failed));
    std::string reasons;
    for (uint32_t r = 0; r < kCbReasons; ++r) {
        const uint64_t kib = (c.reason_bytes[r] - p.reason_bytes[r]) >> 10,
                       n = c.reason_count[r] - p.reason_count[r];
        // A reason is left out only when neither its bytes nor its count moved; one flush of 512
        // bytes still shows, as 0 KiB/1.
        if (c.reason_bytes[r] == p.reason_bytes[r] && n == 0) continue;
        reasons += (reasons.empty() ? "" : ", ") + std::string(kReasonNames[r]) + " " + std::to_string(kib) +
                   " KiB/" + std::to_string(n);
    }
    if (!reasons.empty())
        log_message(LOG_INFO, "nvn.pool", "compute out: copy-backs by reason (KiB/flushes over %.1f s): %s",
                    seconds, reasons.c_str());
    l = {true, now_ns, c, faults};
    return true;
}

} // namespace zelk::nvn
