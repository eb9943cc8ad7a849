#pragma once
// Where the guest spends its time in the kernel: the wait-site table and its 10 s report
// ([diag] wait_sites), the one-line SVC summary of the run-state description, and the
// periodic waits and wakes report ([kernel] wait_stats = period in seconds).
#include "kernel/wait_stats.h"

#include <velorecomp/ctx>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelk::kernel {

// guest_svc calls this after a handler ran (only with [diag] wait_sites on and 20 us or more).
bool wait_sites_enabled();
void record_wait_site(GuestContext* ctx, uint32_t svc, uint64_t requested_ns, uint64_t start_ns,
                      uint64_t end_ns);
// The requested time of an SVC call from its registers before the call (X0 SleepThread, X3
// WaitSynchronization and WaitProcessWideKeyAtomic, else 0).
uint64_t requested_wait_ns(uint32_t svc, const uint64_t* x_before);

// The two main-module sites of a call: X30, then the frame records from X29.
struct WaitSites {
    uint64_t first = 0, second = 0;
};
// read(address, out): reads the 16-byte frame record at address; false when unreadable.
WaitSites find_wait_sites(uint64_t x30, uint64_t x29, uint64_t sp, uint64_t main_base, uint64_t main_span,
                          const std::function<bool(uint64_t, uint64_t*)>& read);

// Wait-site rows, for a report at any time.
struct WaitSiteRow {
    uint64_t first = 0, second = 0;
    uint32_t svc = 0;
    std::string thread;
    uint64_t count = 0, total_ns = 0, requested_ns = 0;
};
std::vector<std::string> wait_site_report_lines(const std::vector<WaitSiteRow>& rows, double seconds,
                                                const std::function<std::string(uint64_t)>& describe);

// "svc: N calls, D distinct, U unknown (most: ...) [0x.. name xN]".
struct SvcSummaryInput {
    uint64_t totals[256] = {};
    uint64_t unknown_total = 0;
    std::map<uint32_t, uint64_t> unknown; // number -> count
};
std::string svc_summary(const SvcSummaryInput& in, const std::function<const char*(uint32_t)>& name_of);
std::string svc_summary();

// The waits and wakes report.
struct WakeCounters {
    uint64_t sync_wakes = 0, sync_skipped = 0, after_unlock = 0;
};
std::vector<std::string> waits_report_lines(int64_t period, std::vector<WaitStats> records,
                                            const WakeCounters& wakes, bool per_object_wakes,
                                            bool wake_after_unlock, uint64_t ticks_per_second);
// The delta between two cumulative snapshots of one label (the kernel keeps running totals).
WaitStats wait_stats_delta(const WaitStats& now, const WaitStats* before);
// Starts the detached report thread once (period in seconds above 0).
void start_waits_report(int64_t period);

} // namespace zelk::kernel
