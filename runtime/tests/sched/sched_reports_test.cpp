// The wait-site, SVC, waits and occupancy reports: their lines parse and add up against
// counts the tests keep themselves.
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/occupancy_reports.h"
#include "kernel/svc_table.h"
#include "kernel/wait_reports.h"
#include "platform/clock.h"
#include "platform/thread_info.h"
#include "sched_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>

using namespace zelk;
using namespace zelk::kernel;

namespace {

// Reads the number that follows the first occurrence of key, so a key must be long enough to match
// only where it is meant to. A key that isn't found fails the test and gives -1, and the test goes
// on.
double number_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << key << " in " << text;
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size());
}

} // namespace

TEST(SvcSummary, CountsAddUp) {
    auto name_of = [](uint32_t n) { return svc_name(n); };
    // With no calls the line stops after the three totals and has no "(most:" part.
    EXPECT_EQ(svc_summary(SvcSummaryInput{}, name_of), "svc: 0 calls, 0 distinct, 0 unknown");

    SvcSummaryInput in;
    // The calls add up to 5 + 9 + 2 + 1 + 3 = 20 over 5 distinct numbers. 0xFE is counted in the
    // totals and again as unknown, so the 3 unknown calls are part of the 20.
    std::map<uint32_t, uint64_t> mine = {{0x0B, 5}, {0x18, 9}, {0x21, 2}, {0x01, 1}, {0xFE, 3}};
    for (const auto& [n, c] : mine)
        in.totals[n] = c;
    in.unknown = {{0xFE, 3}};
    in.unknown_total = 3;
    // The empty name given for 0xFE lets the test see how a nameless call is printed in each of
    // the two lists.
    std::string text = svc_summary(in, [](uint32_t n) { return n == 0xFE ? "" : svc_name(n); });
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m, std::regex(R"(svc: (\d+) calls, (\d+) distinct, (\d+) unknown \(most:(.*)\)(.*))")))
        << text;
    uint64_t sum = 0;
    for (const auto& [n, c] : mine)
        sum += c;
    EXPECT_EQ(std::stoull(m[1]), sum);
    EXPECT_EQ(std::stoull(m[2]), mine.size());
    EXPECT_EQ(std::stoull(m[3]), 3u);
    // Only the three largest are listed, so the counts 2 and 1 are left out. The nameless 0xFE
    // leaves two spaces before its x3.
    EXPECT_EQ(m[4], " WaitSynchronization x9 SleepThread x5  x3");
    EXPECT_EQ(m[5], " [0xFE ? x3]");
}

TEST(SvcSummary, ReadsTheLiveCounters) {
    std::atomic<uint64_t>* counters = thread_svc_counters();
    // 4 + 11 = 15 calls. The exact total holds only while nothing else in the process has counted
    // a call, so a test that adds to these counters would break this one.
    counters[0x0B] += 4;
    counters[0x18] += 11;
    std::string text = svc_summary();
    EXPECT_EQ(text.rfind("svc: 15 calls, 2 distinct, ", 0), 0u) << text;
    EXPECT_NE(text.find("(most: WaitSynchronization x11 SleepThread x4)"), std::string::npos) << text;
}

TEST(WaitSites, FrameWalk) {
    // Three frame records on a fake stack: {next record, return address}.
    alignas(16) uint64_t stack[32] = {};
    // The fake stack is addressed by its real host address, so the read callback can copy from it
    // directly.
    uint64_t sp = reinterpret_cast<uint64_t>(stack);
    uint64_t base = 0x7100000000, span = 0x100000;
    auto at = [&](int i) { return sp + 8 * i; };
    // Each record is two words, the address of the next record and then a return address: words 4,
    // 8 and 12 form the chain, and the 0 in word 12 ends it.
    stack[4] = at(8), stack[5] = base + 0x40;  // record 1
    stack[8] = at(12), stack[9] = base + 0x80; // record 2
    stack[12] = 0, stack[13] = base + 0xC0;    // record 3
    // Copies a whole 16-byte record and reports success for whatever address it gets, so nothing
    // here stops a walk that follows a bad record.
    auto read = [&](uint64_t a, uint64_t* out) {
        std::memcpy(out, reinterpret_cast<const void*>(a), 16);
        return true;
    };
    struct Case {
        const char* what;
        // 0x1234 lies outside the module, so both sites then come from the records. In the third
        // row x30 equals record 1's return address; that place counts once, and the second site is
        // record 2's.
        uint64_t x30, x29, first, second;
    } cases[] = {
        {"x30 in main, then the first record", base + 0x10, at(4), base + 0x10, base + 0x40},
        {"x30 outside: two records", 0x1234, at(4), base + 0x40, base + 0x80},
        {"a record equal to x30 is skipped", base + 0x40, at(4), base + 0x40, base + 0x80},
        {"misaligned record", 0x1234, at(4) + 4, 0, 0},
        {"record below sp", 0x1234, sp - 16, 0, 0},
    };
    for (const Case& c : cases) {
        WaitSites s = find_wait_sites(c.x30, c.x29, sp, base, span, read);
        EXPECT_EQ(s.first, c.first) << c.what;
        EXPECT_EQ(s.second, c.second) << c.what;
    }
    // Outside the main module every site is 0.
    WaitSites none = find_wait_sites(base + 0x10, at(4), sp, 0x7200000000, span, read);
    // The module range now starts at 0x7200000000, above x30 and the three return addresses, so no
    // candidate qualifies.
    EXPECT_EQ(none.first, 0u);
    EXPECT_EQ(none.second, 0u);
}

TEST(WaitSites, TenSecondReport) {
    sched_test::LogCapture log("sites");
    GuestContext ctx{};
    // 16 ms sleeps in a loop for just over 10 s, plus a 19 us call that must not count.
    uint64_t t = 1000000000, calls = 0;
    // X0 holds the requested sleep in nanoseconds, which requested_wait_ns() reads back for call
    // 0x0B.
    ctx.x[0] = 16000000;
    record_wait_site(&ctx, 0x01, 0, t, t + 19000);
    // Time is passed in as arguments, so the ten seconds take no real time. Each turn moves on by
    // 16.13 ms, which brings the report after about 620 calls; the cap of 2000 keeps a report that
    // doesn't come from looping for ever.
    while (log.lines("svc").empty() && calls < 2000) {
        uint64_t req = requested_wait_ns(0x0B, ctx.x);
        record_wait_site(&ctx, 0x0B, req, t, t + 16100000);
        t += 16130000;
        ++calls;
    }
    std::vector<std::string> lines = log.lines("svc");
    // The 19 us call has another number, 0x01, and would have a row of its own had it been
    // counted.
    ASSERT_EQ(lines.size(), 2u) << "header and one row";
    EXPECT_EQ(
        lines[0].rfind(
            "wait sites over 10.0 s (svc >= 20 us): the 8 largest, then the guest main thread's 8 largest",
            0),
        0u)
        << lines[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        lines[1], m,
        std::regex(
            R"(  (\S+)\s+(\S+)\s+([\d.]+) ms/s\s+(\d+)/s avg\s+(\d+) us \(req\s+(\d+) us\)  (\S+) <- (\S+))")))
        << lines[1];
    EXPECT_EQ(m[1], "?");
    EXPECT_EQ(m[2], "SleepThread");
    // One call every 16.13 ms is 1000 / 16.13 = 62 a second; the margin of 1 allows for rounding.
    EXPECT_NEAR(std::stod(m[4]), 62, 1);
    // The average is the measured 16100 us, and the next group the requested 16000 us: the
    // difference is how late the sleep ended.
    EXPECT_EQ(m[5], "16100");
    EXPECT_EQ(m[6], "16000");
    EXPECT_EQ(m[7], "0x0");
}

TEST(WaitSites, EightLargestThenMainsEight) {
    // Main's waits, 1000 to 1009, are far smaller than the workers', from 1000000000 up, so no
    // main row can be among the overall eight. The main rows in the report must come from its
    // second part.
    std::vector<WaitSiteRow> rows;
    for (int i = 0; i < 12; ++i)
        rows.push_back({0, 0, 0x18, "worker", 10, 1000000000ull + i, 0});
    for (int i = 0; i < 10; ++i)
        rows.push_back({0, 0, 0x0B, "main", 10, 1000ull + i, 0});
    auto lines = wait_site_report_lines(rows, 10.0, [](uint64_t) { return std::string("0x0"); });
    ASSERT_EQ(lines.size(), 1u + 8 + 8);
    int main_rows = 0;
    // Starts at 1 to pass over the header. A row counts as main's only when the name is at the
    // very start of the line.
    for (size_t i = 1; i < lines.size(); ++i)
        main_rows += lines[i].find("  main ") == 0;
    EXPECT_EQ(main_rows, 8);
}

TEST(WaitsReport, LinesAddUp) {
    WaitStats a;
    a.label = "GameWorker";
    a.priority = 44;
    a.ideal_core = 1;
    a.core_mask = 0x3;
    // With the frequency of 1000000000 passed below, a tick is a nanosecond: the three kinds make
    // 3 + 1 + 6 = 10 ms over 2 + 3 + 5 = 10 waits.
    a.blocked_count[0] = 2, a.blocked_ticks[0] = 3000000;
    a.blocked_count[1] = 3, a.blocked_ticks[1] = 1000000;
    a.blocked_count[2] = 5, a.blocked_ticks[2] = 6000000;
    a.woken_count = 4;
    // 80000 ns over 4 wakes is a mean of 20 us. The buckets hold 1, 2 and 1 of those 4 wakes,
    // which print as 25%, 50% and 25%.
    a.latency_sum = 80000;
    a.latency_max = 50000;
    a.latency_buckets[0] = 1, a.latency_buckets[3] = 2, a.latency_buckets[7] = 1;
    WaitStats spin;
    spin.label = "Spinner";
    // Blocked once for no time and not woken at all, so the mean has nothing to divide by; the
    // line shows 0.0 and a dash in place of the buckets.
    spin.blocked_count[1] = 1;
    spin.spin_catches = 6;
    WaitStats quiet;
    quiet.label = "OnlyWaitSync";
    // Three threads go in but only two get a line: the one with no blocked waits is dropped, and
    // the one blocked longest comes first although it was passed last. The third line holds the
    // wake totals.
    auto lines = waits_report_lines(5, {spin, quiet, a}, {7, 2, 1}, true, false, 1000000000);
    ASSERT_EQ(lines.size(), 3u);
    const std::string& l = lines[0];
    EXPECT_EQ(
        l.rfind("waits in 5s: GameWorker (prio 44, core 1 of 3) blocked 10 times 10.0 ms (address 2 3.0 ms, "
                "mutex 3 "
                "1.0 ms, cv 5 6.0 ms), spin caught 0; woken 4, wake latency mean 20.0 us max 50 us (us: ",
                0),
        0u)
        << l;
    // Matches one bucket such as "<50 50%" or ">=500 25%"; the third group is the percentage.
    std::regex item(R"((<|>=)(\d+) (\d+)%)");
    int items = 0, percent = 0;
    for (auto it = std::sregex_iterator(l.begin(), l.end(), item); it != std::sregex_iterator();
         ++it, ++items)
        percent += std::stoi((*it)[3]);
    EXPECT_EQ(items, 8);
    EXPECT_EQ(percent, 100);
    EXPECT_NE(l.find("(us: <5 25%, <10 0%, <20 0%, <50 50%, <100 0%, <200 0%, <500 0%, >=500 25%)"),
              std::string::npos);
    EXPECT_NE(lines[1].find("spin caught 6; woken 0, wake latency mean 0.0 us max 0 us (us: -)"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(
        lines[2],
        "wakes in 5s: event and session signals woke 7 waiters, skipped 2 not waiting on them ([kernel] "
        "per_object_wakes = 1); 1 wakes made after the kernel lock was released ([kernel] "
        "wake_after_unlock = 0)");

    // The difference is taken field by field: 9 - 5 = 4 waits and 6 - 4 = 2 wakes, while the
    // untouched count gives 0.
    WaitStats later = a;
    later.blocked_count[2] = 9;
    later.woken_count = 6;
    WaitStats d = wait_stats_delta(later, &a);
    EXPECT_EQ(d.blocked_count[2], 4u);
    EXPECT_EQ(d.blocked_count[0], 0u);
    EXPECT_EQ(d.woken_count, 2u);
}

TEST(Occupancy, ClassesAndHistogramLine) {
    // The class comes from the start of the name, and case matters: "basic_worker" has none.
    struct Case {
        const char* name;
        int32_t cls;
    } cases[] = {{"Basic_Worker3", kOccBasic}, {"GFX_Worker0", kOccGfx}, {"MOCull_1", kOccMoCull},
                 {"basic_worker", kOccNone},   {"main", kOccNone},       {"", kOccNone}};
    for (const Case& c : cases)
        EXPECT_EQ(occupancy_class_for_name(c.name), c.cls) << c.name;
    EXPECT_STREQ(occupancy_class_name(kOccGfx), "GFX");

    OccupancySamples s;
    // Threads in each class, in the order Basic, GFX, MOCull. The blocked counts below use the
    // same order, and running is the difference.
    const int64_t threads[3] = {3, 12, 0};
    // 30 samples: main runs with 2 Basic and 10 GFX running; 10 samples: main on a mutex.
    for (int i = 0; i < 30; ++i) {
        // Running is 3 - 1 = 2 Basic and 12 - 2 = 10 GFX. The mean is taken after capping at the
        // last bucket, so GFX prints as 8.00 and not 10.00.
        int64_t blocked[3] = {1, 2, 0};
        s.add(-1, threads, blocked);
    }
    for (int i = 0; i < 10; ++i) {
        int64_t blocked[3] = {3, 12, 0};
        // The first argument is what main waits on: 0 address, 1 mutex, 2 condition variable, and
        // -1 when it runs.
        s.add(1, threads, blocked);
    }
    std::string line = occupancy_line(5, s, threads);
    EXPECT_EQ(
        line.rfind("occupancy in 5s (40 samples): main blocked 25% (address 0%, mutex 25%, cv 0%); ", 0), 0u)
        << line;
    // A state of main with no samples gets no section.
    EXPECT_EQ(line.find("main waits on an address"), std::string::npos);
    EXPECT_NE(
        line.find(
            "; main waits on a mutex: Basic 0.00 of 3 [0:100% 1:0% 2:0% 3:0%] GFX 0.00 of 12 [0:100% 1:0% "
            "2:0% 3:0% 4:0% 5:0% 6:0% 7:0% 8:0%]"),
        std::string::npos)
        << line;
    // Ten GFX threads running land in bucket 8.
    EXPECT_NE(
        line.find(
            "; main runs: Basic 2.00 of 3 [0:0% 1:0% 2:100% 3:0%] GFX 8.00 of 12 [0:0% 1:0% 2:0% 3:0% 4:0% "
            "5:0% 6:0% 7:0% 8:100%]"),
        std::string::npos)
        << line;
    // A class with no threads is left out altogether.
    EXPECT_EQ(line.find("MOCull"), std::string::npos);

    struct Bucket {
        uint64_t us;
        int b;
    } buckets[] = {{0, 0}, {9, 0}, {10, 1}, {49, 1}, {50, 2}, {199, 2}, {200, 3}, {999, 3}, {1000, 4}};
    // A bucket includes its lower edge: 9 us is in bucket 0, 10 us in bucket 1, and 1000 us and up
    // in bucket 4.
    for (const Bucket& b : buckets)
        EXPECT_EQ(main_wait_bucket(b.us), b.b) << b.us;
}

TEST(Occupancy, HooksFeedTheReport) {
    sched_test::LogCapture log("occupancy");
    // Threads named before the counters start keep class 0.
    KThread early;
    early.name = "Basic_Worker9";
    occupancy_note_name(early);
    EXPECT_EQ(early.occupancy_class, kOccNone);
    occupancy_enable_for_test();

    KThread main_thread;
    main_thread.name = "main";
    occupancy_mark_main(main_thread);
    ASSERT_EQ(main_thread.occupancy_class, kOccMain);
    // Held by pointer, so that each KThread keeps its address while the vector grows; the hooks
    // are handed those addresses.
    std::vector<std::unique_ptr<KThread>> wakers;
    // Eleven workers against the ten wakers the report lists, so at least one has to be left out.
    for (int i = 0; i < 11; ++i) {
        wakers.push_back(std::make_unique<KThread>());
        wakers.back()->name = "Basic_Worker" + std::to_string(i);
        occupancy_note_name(*wakers.back());
    }
    // Two host wakes of a condition-variable wait, eleven wakes of main's mutex waits, one per
    // worker, and one wait that times out. The waits are ordered by construction on the
    // report's own clock, whatever a loaded machine adds to a sleep or a preemption: worker 0's
    // and the host's are the shortest, each other worker's lasts longer than the most either of
    // those could have been measured at, and worker 10's longer than the most any other could.
    uint64_t mutex_waits = 0, cv_waits = 0;
    // Ticks in a millisecond of the report's clock.
    const uint64_t ms = platform::perf_frequency() / 1000;
    uint64_t host_at_most = 0;
    platform::set_current_thread_name("");
    for (int i = 0; i < 2; ++i) {
        // Read before the wait begins and again after the waker is noted, so the span can't be
        // shorter than the wait up to that note. Both spans are added because the host's two waits
        // are reported as one sum.
        const uint64_t before = platform::perf_counter();
        occupancy_block_begin(main_thread, 2);
        // The waker is noted with the kernel lock held, and before main's wait is ended.
        lock_kernel();
        note_main_waker(nullptr);
        unlock_kernel();
        host_at_most += platform::perf_counter() - before;
        occupancy_block_end(main_thread);
        ++cv_waits;
    }
    uint64_t shortest_at_most = host_at_most, longest_at_most = host_at_most;
    for (int i = 0; i < 11; ++i) {
        occupancy_block_begin(*wakers[i], 0);
        occupancy_block_end(*wakers[i]); // its last unblock comes before main blocks
        const uint64_t before = platform::perf_counter();
        occupancy_block_begin(main_thread, 1);
        const uint64_t began = platform::perf_counter();
        // Worker 0 doesn't linger, worker 3 waits at least 3 ms beyond the short bound, and worker
        // 10 at least 1 ms beyond the longest span seen so far. The short bound is fixed after
        // worker 0, while the long one grows with each turn.
        const uint64_t at_least = i == 0 ? 0 : i == 10 ? longest_at_most + ms : shortest_at_most + ms * i;
        // Timed from just after the wait began, so the real wait is no shorter than at_least. The
        // clock is read again after each sleep, so the sleep's own precision doesn't matter.
        while (platform::perf_counter() - began < at_least)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock_kernel();
        note_main_waker(wakers[i].get());
        unlock_kernel();
        const uint64_t at_most = platform::perf_counter() - before;
        if (i == 0) shortest_at_most = std::max(shortest_at_most, at_most);
        longest_at_most = std::max(longest_at_most, at_most);
        occupancy_block_end(main_thread);
        ++mutex_waits;
    }
    // The wait that times out: no waker is noted, so it counts in the table of durations but under
    // none of the wakers.
    occupancy_block_begin(main_thread, 0);
    occupancy_block_end(main_thread);
    // Takes the lock through the function it is given and counts one contended acquisition, though
    // nobody holds the lock here.
    lock_kernel_counted(lock_kernel);
    unlock_kernel();

    write_occupancy_report(5, OccupancySamples{});
    std::vector<std::string> lines = log.lines("kernel");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "occupancy in 5s (0 samples): main blocked 0% (address 0%, mutex 0%, cv 0%)");
    ASSERT_EQ(lines[1].rfind(
                  "main woken in 5s by (blocked time ended by each waker): Basic_Worker10: address 0 ", 0),
              0u)
        << lines[1];
    int listed = 0;
    // Each listed waker has one ": address " after its name, so counting those counts the wakers.
    // Moving at on by one keeps the search from finding the same place again.
    for (size_t at = 0; (at = lines[1].find(": address ", at)) != std::string::npos; ++at)
        ++listed;
    EXPECT_EQ(listed, 10);
    EXPECT_EQ(lines[1].find("Basic_Worker0:"), std::string::npos) << "the shortest of eleven is left out";
    EXPECT_EQ(lines[1].find(" host:"), std::string::npos) << "host wakes are short: also left out";
    EXPECT_EQ(lines[2].rfind("kernel lock (g_k) in 5s: 1 contended acquisitions, ", 0), 0u) << lines[2];
    // Every worker's last unblock came before main blocked: pool threads not blocked during it.
    EXPECT_EQ(number_after(lines[3], "a pool thread that was blocked during main's wait "), 0);
    // The 11 mutex waits were ended by workers that had already unblocked, and the 2
    // condition-variable waits by the host; these two numbers and the 0 above cover the 13 wakes.
    EXPECT_EQ(number_after(lines[3], "one not blocked during it "), static_cast<double>(mutex_waits));
    EXPECT_EQ(number_after(lines[3], "a thread outside the pools "), static_cast<double>(cv_waits));
    double total = number_after(lines[4], "<10us ") + number_after(lines[4], "10-50us ") +
                   number_after(lines[4], "50-200us ") + number_after(lines[4], "200us-1ms ") +
                   number_after(lines[4], ">1ms ");
    // 11 + 2 waits that were woken and the 1 that timed out make 14, so each wait lands in exactly
    // one bucket.
    EXPECT_EQ(total, static_cast<double>(mutex_waits + cv_waits + 1));
    // Workers 1 to 10 each waited at least 1 ms, so a bound of 6 leaves room.
    EXPECT_GE(number_after(lines[4], ">1ms "), 6);

    // Counters are cleared by the report.
    write_occupancy_report(5, OccupancySamples{});
    lines = log.lines("kernel");
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(number_after(lines[8], "one not blocked during it "), 0);
    EXPECT_EQ(number_after(lines[8], "a thread outside the pools "), 0);
    EXPECT_EQ(number_after(lines[9], "<10us "), 0);
}
