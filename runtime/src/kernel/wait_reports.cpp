/*
 * Gathers and words three diagnostics on where guest threads spend their kernel time.
 * record_wait_site takes a long enough call, finds its callers through find_wait_sites and adds
 * the time to a mutex-guarded table, which it copies out, logs and clears when a period is over.
 * svc_summary condenses the call counters into one line. start_waits_report runs a detached thread
 * that copies the running wait totals each period, has wait_stats_delta subtract the previous copy
 * and logs what waits_report_lines makes of the result. Both functions that build report lines
 * work on their arguments alone, apart from looking up SVC names.
 */
#include "kernel/wait_reports.h"

#include "core/config.h"
#include "core/log.h"
#include "core/printf_format.h"
#include "guest/memory_regions.h"
#include "guest/module_loader.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/svc_table.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

namespace zelk::kernel {
namespace {

// The thread's name is part of the key, so the same call site reached from two differently named
// threads gives two rows, while threads of one name share a row.
struct SiteKey {
    uint64_t first, second;
    uint32_t svc;
    std::string thread;
    bool operator<(const SiteKey& o) const {
        return std::tie(first, second, svc, thread) < std::tie(o.first, o.second, o.svc, o.thread);
    }
};
struct SiteValue {
    uint64_t count = 0, total_ns = 0, requested_ns = 0;
};
// The mutex guards every other field. period_start is 0 until the first wait is recorded, and
// main_span stays 0 while no main image is known.
struct SiteTable {
    std::mutex mutex;
    std::map<SiteKey, SiteValue> entries;
    uint64_t period_start = 0;
    bool main_looked_up = false;
    uint64_t main_base = 0, main_span = 0;
};
SiteTable& site_table() {
    // Allocated once and not freed, so a guest thread that still records during process exit finds
    // the table alive.
    static SiteTable* t = new SiteTable;
    return *t;
}

std::string fmt(const char* format, ...) QORN_PRINTF_FORMAT(1, 2);
std::string fmt(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters plus the terminator, so a line can lose its end but
    // not overrun the buffer.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

} // namespace

bool wait_sites_enabled() {
    // The setting is read on the first call and kept, so a later change of the configuration has
    // no effect on a running process.
    static const bool on = get_bool("diag", "wait_sites", false);
    return on;
}

uint64_t requested_wait_ns(uint32_t svc, const uint64_t* x) {
    if (svc == 0x0B) return x[0];
    if (svc == 0x18 || svc == 0x1C) return x[3];
    return 0;
}

WaitSites find_wait_sites(uint64_t x30, uint64_t x29, uint64_t sp, uint64_t base, uint64_t span,
                          const std::function<bool(uint64_t, uint64_t*)>& read) {
    WaitSites out;
    // Comparing a - base with span avoids computing base + span, which could wrap. A span of 0
    // rejects every address, so without a main image both sites stay 0.
    auto in_main = [&](uint64_t a) { return span && a >= base && a - base < span; };
    int known = 0;
    if (in_main(x30)) out.first = x30, known = 1;
    uint64_t record = x29;
    for (int i = 0; i < 12 && known < 2; ++i) {
        // The chain is guest data and may be garbage: a record has to be aligned and lie between
        // sp and 256 KiB above it, otherwise the walk ends with the sites found so far. At most 12
        // records are read.
        if (record == 0 || record % 8 || record < sp || record - sp > 0x40000) break;
        uint64_t frame[2];
        if (!read(record, frame)) break;
        uint64_t ret = frame[1];
        // X30 often still holds the address that the innermost record saved as well. Without this
        // test one call site would fill both places and hide the caller above it.
        if (in_main(ret) && !(known == 1 && ret == out.first)) {
            if (known == 0)
                out.first = ret;
            else
                out.second = ret;
            ++known;
        }
        uint64_t next = frame[0];
        // Records must climb the stack strictly, which rules out a loop in the chain; a zero link,
        // the usual end, fails the same test.
        if (next <= record || next % 8) break;
        record = next;
    }
    return out;
}

std::vector<std::string> wait_site_report_lines(const std::vector<WaitSiteRow>& input, double seconds,
                                                const std::function<std::string(uint64_t)>& describe) {
    std::vector<WaitSiteRow> rows = input;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const WaitSiteRow& a, const WaitSiteRow& b) { return a.total_ns > b.total_ns; });
    std::vector<std::string> lines;
    lines.push_back(
        fmt("wait sites over %.1f s (svc >= 20 us): the 8 largest, then the guest main thread's 8 largest",
            seconds));
    int printed = 0, main_printed = 0;
    // Stands in for a zero or negative duration so that the rates below never divide by zero.
    double secs = seconds > 0 ? seconds : 1.0;
    for (const WaitSiteRow& r : rows) {
        if (printed >= 8 && main_printed >= 8) break;
        bool is_main = r.thread == "main";
        // The first eight rows are printed whatever their thread, and after them only main's until
        // eight of those are out. If three of the first eight belong to main, up to five more main
        // rows follow, so a row is not printed twice.
        if (!(printed < 8 || (is_main && main_printed < 8))) continue;
        // A count of 0 is taken as 1 for the averages. A row with 50000000 ns in 100 calls over 10
        // s shows 5.0 ms/s, 10/s and an average of 500 us.
        double n = static_cast<double>(r.count ? r.count : 1);
        lines.push_back(fmt("  %-14s %-26s %6.1f ms/s %7.0f/s avg %6.0f us (req %6.0f us)  %s <- %s",
                            r.thread.c_str(), svc_name(r.svc), static_cast<double>(r.total_ns) / 1e6 / secs,
                            static_cast<double>(r.count) / secs, static_cast<double>(r.total_ns) / 1e3 / n,
                            static_cast<double>(r.requested_ns) / 1e3 / n, describe(r.first).c_str(),
                            describe(r.second).c_str()));
        ++printed;
        if (is_main) ++main_printed;
    }
    return lines;
}

void record_wait_site(GuestContext* ctx, uint32_t svc, uint64_t requested_ns, uint64_t start_ns,
                      uint64_t end_ns) {
    // The order test comes before the subtraction, which would wrap to a huge duration if end_ns
    // lay before start_ns. Calls under 20000 ns leave here before any lock is taken.
    if (!ctx || end_ns < start_ns || end_ns - start_ns < 20000) return;
    SiteTable& t = site_table();
    uint64_t base, span;
    {
        // The mutex is held only to look up the image once and copy its range; the stack walk
        // below runs without it, so threads do not queue behind each other's walks.
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.main_looked_up) {
            t.main_looked_up = true;
            if (GuestImage* main = find_image("main")) t.main_base = main->base, t.main_span = main->span;
        }
        base = t.main_base;
        span = t.main_span;
    }
    WaitSites sites =
        find_wait_sites(ctx->x[30], ctx->x[29], ctx->sp, base, span, [](uint64_t a, uint64_t* out) {
            // All 16 bytes are checked before the copy, because the guest address is used directly
            // as a host pointer and an unmapped one would fault the host.
            if (!mem::guest_range_mapped(a, 16)) return false;
            std::memcpy(out, reinterpret_cast<const void*>(static_cast<uintptr_t>(a)), 16);
            return true;
        });
    KThread* self = current_kthread();
    // A caller without a kernel thread object is entered under the name "?".
    SiteKey key{sites.first, sites.second, svc, self ? self->name : std::string("?")};
    std::vector<WaitSiteRow> report;
    double seconds = 0;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        SiteValue& v = t.entries[key];
        v.count += 1;
        v.total_ns += end_ns - start_ns;
        v.requested_ns += requested_ns;
        if (t.period_start == 0) t.period_start = end_ns;
        if (end_ns - t.period_start > 9999999999ull) {
            seconds = static_cast<double>(end_ns - t.period_start) / 1e9;
            // The rows are copied out while the mutex is held and the table is emptied in the same
            // hold, so no wait is lost or reported twice. Formatting and logging follow after the
            // release and do not hold up other threads.
            for (const auto& [k, val] : t.entries)
                report.push_back(
                    {k.first, k.second, k.svc, k.thread, val.count, val.total_ns, val.requested_ns});
            t.entries.clear();
            t.period_start = end_ns;
        }
    }
    if (!report.empty())
        for (const std::string& line : wait_site_report_lines(report, seconds, describe_address))
            log_text(LOG_INFO, "svc", "wait site report", line.c_str());
}

std::string svc_summary(const SvcSummaryInput& in, const std::function<const char*(uint32_t)>& name_of) {
    uint64_t sum = 0;
    int distinct = 0;
    std::vector<std::pair<uint64_t, uint32_t>> order;
    for (uint32_t n = 0; n < 256; ++n) {
        sum += in.totals[n];
        if (in.totals[n]) {
            ++distinct;
            // Only numbers that were called get in, as (count, number) pairs in rising number
            // order.
            order.emplace_back(in.totals[n], n);
        }
    }
    std::string out = fmt("svc: %llu calls, %d distinct, %llu unknown", static_cast<unsigned long long>(sum),
                          distinct, static_cast<unsigned long long>(in.unknown_total));
    if (!order.empty()) {
        // Being stable, the sort keeps the lower SVC number first among equal counts. With counts
        // 5, 9, 9 and 2 for numbers 1 to 4 the three listed are 2, 3 and 1.
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        out += " (most:";
        for (size_t i = 0; i < order.size() && i < 3; ++i)
            out +=
                fmt(" %s x%llu", name_of(order[i].second), static_cast<unsigned long long>(order[i].first));
        out += ")";
    }
    for (const auto& [number, count] : in.unknown) {
        const char* name = name_of(number);
        // A null or empty name prints as "?", so the number still identifies the call.
        out += fmt(" [0x%02X %s x%llu]", number, name && *name ? name : "?",
                   static_cast<unsigned long long>(count));
    }
    return out;
}

std::string svc_summary() {
    SvcSummaryInput in;
    for (uint32_t n = 0; n < 256; ++n) {
        // The count is copied once and reused, so the total and the unknown entry for a number
        // agree even if calls are counted meanwhile.
        in.totals[n] = svc_count_for(n);
        // Numbers without a handler are the unknown ones.
        if (in.totals[n] && !svc_handler(n)) {
            in.unknown[n] = in.totals[n];
            in.unknown_total += in.totals[n];
        }
    }
    return svc_summary(in, [](uint32_t n) { return svc_name(n); });
}

WaitStats wait_stats_delta(const WaitStats& now, const WaitStats* before) {
    // Without an earlier snapshot the totals themselves are the difference from zero.
    if (!before) return now;
    // Starting from a copy keeps the label, priority and core fields at their latest values; they
    // are states, not counters.
    WaitStats d = now;
    // Clamps at 0 instead of wrapping if a counter is lower than in the earlier snapshot.
    auto sub = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
    for (int k = 0; k < 3; ++k) {
        d.blocked_count[k] = sub(now.blocked_count[k], before->blocked_count[k]);
        d.blocked_ticks[k] = sub(now.blocked_ticks[k], before->blocked_ticks[k]);
    }
    d.woken_count = sub(now.woken_count, before->woken_count);
    d.spin_catches = sub(now.spin_catches, before->spin_catches);
    d.latency_sum = sub(now.latency_sum, before->latency_sum);
    for (int b = 0; b < 8; ++b)
        d.latency_buckets[b] = sub(now.latency_buckets[b], before->latency_buckets[b]);
    // The maximum of one period is not kept by running totals: the all-time maximum stands in.
    return d;
}

std::vector<std::string> waits_report_lines(int64_t period, std::vector<WaitStats> records,
                                            const WakeCounters& wakes, bool per_object_wakes,
                                            bool wake_after_unlock, uint64_t freq) {
    std::vector<std::string> lines;
    auto total_ticks = [](const WaitStats& w) {
        return w.blocked_ticks[0] + w.blocked_ticks[1] + w.blocked_ticks[2];
    };
    // The parameter is taken by value, so sorting by total blocked time leaves the caller's
    // records in their order.
    std::stable_sort(records.begin(), records.end(),
                     [&](const WaitStats& a, const WaitStats& b) { return total_ticks(a) > total_ticks(b); });
    double f = static_cast<double>(freq ? freq : 1);
    auto ms = [&](uint64_t ticks) { return static_cast<double>(ticks) * 1000.0 / f; };
    auto us = [&](uint64_t ticks) { return static_cast<double>(ticks) * 1000000.0 / f; };
    // The upper limits of the latency buckets, which have to match kBucketLimitsUs in the
    // statistics. The last entry repeats 500 because bucket 7 prints as ">=500" while bucket 6
    // prints as "<500".
    static constexpr int kBounds[8] = {5, 10, 20, 50, 100, 200, 500, 500};
    for (const WaitStats& w : records) {
        uint64_t count = w.blocked_count[0] + w.blocked_count[1] + w.blocked_count[2];
        // A thread that did not block in this period gets no line, even if it has older totals.
        if (!count) continue;
        std::string hist = "-";
        double mean = 0;
        if (w.woken_count) {
            mean = us(w.latency_sum) / static_cast<double>(w.woken_count);
            hist.clear();
            // Buckets are separate ranges, not running sums: with 4 wakes, one of 3 us and three
            // of 7 us, the text begins "<5 25%, <10 75%, <20 0%". Without counted wakes the
            // histogram stays "-" and the mean 0.
            for (int b = 0; b < 8; ++b)
                hist += fmt(
                    "%s%s%lld %.0f%%", b ? ", " : "", b == 7 ? ">=" : "<", static_cast<long long>(kBounds[b]),
                    static_cast<double>(w.latency_buckets[b]) * 100.0 / static_cast<double>(w.woken_count));
        }
        lines.push_back(fmt(
            "waits in %llds: %s (prio %d, core %d of %llx) blocked %llu times %.1f ms (address %llu %.1f ms, "
            "mutex %llu %.1f ms, cv %llu %.1f ms), spin caught %llu; woken %llu, wake latency mean %.1f us "
            "max %.0f us (us: %s)",
            static_cast<long long>(period), w.label.c_str(), w.priority, w.ideal_core,
            static_cast<unsigned long long>(w.core_mask), static_cast<unsigned long long>(count),
            ms(total_ticks(w)), static_cast<unsigned long long>(w.blocked_count[0]), ms(w.blocked_ticks[0]),
            static_cast<unsigned long long>(w.blocked_count[1]), ms(w.blocked_ticks[1]),
            static_cast<unsigned long long>(w.blocked_count[2]), ms(w.blocked_ticks[2]),
            static_cast<unsigned long long>(w.spin_catches), static_cast<unsigned long long>(w.woken_count),
            mean, us(w.latency_max), hist.c_str()));
    }
    lines.push_back(
        fmt("wakes in %llds: event and session signals woke %llu waiters, skipped %llu not waiting on them "
            "([kernel] per_object_wakes = %d); %llu wakes made after the kernel lock was released ([kernel] "
            "wake_after_unlock = %d)",
            static_cast<long long>(period), static_cast<unsigned long long>(wakes.sync_wakes),
            static_cast<unsigned long long>(wakes.sync_skipped), per_object_wakes ? 1 : 0,
            static_cast<unsigned long long>(wakes.after_unlock), wake_after_unlock ? 1 : 0));
    return lines;
}

void start_waits_report(int64_t period) {
    if (period <= 0) return;
    static std::once_flag once;
    // Only the first call with a positive period starts the thread; a later call with another
    // period changes nothing. The thread is detached and its loop has no exit, so it lasts as long
    // as the process.
    std::call_once(once, [period] {
        std::thread([period] {
            set_current_thread_name("waits-report");
            register_host_thread("waits-report", nullptr, 0);
            bool per_object = get_bool("kernel", "per_object_wakes", true);
            bool after_unlock = get_bool("kernel", "wake_after_unlock", true);
            std::map<std::string, WaitStats> before;
            WakeCounters last;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(period * 1000));
                std::vector<WaitStats> now = snapshot_wait_stats();
                std::vector<WaitStats> deltas;
                for (const WaitStats& w : now) {
                    auto it = before.find(w.label);
                    // A label not seen before has no earlier snapshot, so its first line covers
                    // everything counted up to then.
                    deltas.push_back(wait_stats_delta(w, it == before.end() ? nullptr : &it->second));
                    before[w.label] = w;
                }
                WakeCounters current{sync_wakes(), sync_wakes_skipped(), wakes_after_unlock()};
                WakeCounters delta{current.sync_wakes - last.sync_wakes,
                                   current.sync_skipped - last.sync_skipped,
                                   current.after_unlock - last.after_unlock};
                // last starts at zero, so the first report likewise counts wakes from the start of
                // the process's counters.
                last = current;
                for (const std::string& line : waits_report_lines(period, deltas, delta, per_object,
                                                                  after_unlock, platform::perf_frequency()))
                    log_text(LOG_INFO, "kernel", "waits report", line.c_str());
            }
        }).detach();
    });
}

} // namespace zelk::kernel
