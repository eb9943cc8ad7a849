// The starvation guard: its parameters, the aging over recorded proc trees, the report line
// and its rate limit, and one live thread starved on its processor by two busy threads.
#include "core/metrics.h"
#include "kernel/starvation_guard.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"
#include "sched_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <pthread.h>
#include <regex>
#include <sched.h>
#include <thread>

using namespace zelk;
using namespace zelk::kernel;

namespace {

// Checks the starvation guard from its arithmetic up to a live run. The early cases call single
// steps directly: guard_params turns settings into poll counts, read_task_sample fills a sample
// from a proc tree, and guard_step ages one GuardRecord per thread and answers Boost, Restore or
// None. The report case passes two CPU-time snapshots through the busiest lists and into the
// logged line. The live case joins the parts: a registered source names the victim, the guard
// boosts it and later calls its restore callback, and the guard is stopped before the source is
// cleared.
const std::string kFixtures = SCHED_FIXTURES;

// Reads one thread of process 4242 from the recorded tree of the given poll. A failed read is
// reported with EXPECT because ASSERT cannot be used in a function that returns a value, so the
// caller goes on with whatever the sample holds.
platform::TaskSample fixture_sample(int poll, uint64_t tid) {
    platform::TaskSample s;
    EXPECT_TRUE(
        platform::read_task_sample(kFixtures + "/proc_starved/poll" + std::to_string(poll), 4242, tid, &s))
        << "poll " << poll << " tid " << tid;
    return s;
}

} // namespace

TEST(StarvationGuard, DerivedParameters) {
    struct Case {
        int64_t ms, poll, idle;
        int P, T, I, B;
    } cases[] = {
        {100, 50, 200, 50, 3, 200, 9},  // the defaults: 100 ms reported, 450 ms boost
        {100, 5, 200, 10, 11, 200, 45}, // poll below 10
        {100, 5000, 200, 1000, 2, 1000, 1}, {0, 50, 200, 50, 2, 200, 9}, // 0 ms counts as 1
        {100, 50, 20, 50, 3, 50, 9},                                     // idle interval never below the poll
        {100, 50, 2000, 50, 3, 1000, 9},
    };
    // Limits apply in order: a poll of 5000 is cut to 1000 first, and that value then lifts the
    // idle interval from 200 to 1000. An idle setting of 2000 is cut to 1000.
    for (const Case& c : cases) {
        GuardParams p = guard_params(c.ms, c.poll, c.idle, true);
        EXPECT_EQ(p.poll_ms, c.P) << c.ms << "/" << c.poll;
        EXPECT_EQ(p.threshold, c.T) << c.ms << "/" << c.poll;
        EXPECT_EQ(p.idle_ms, c.I) << c.idle;
        EXPECT_EQ(p.boost_polls, c.B) << c.poll;
    }
}

TEST(StarvationGuard, ReadsThisProcessLikeTheSystemClock) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> tid{0}, cpu_ns{0};
    std::thread busy([&] {
        tid = platform::current_thread_id();
        // The stat file puts the thread name in parentheses before the state, so a parser that
        // stops at the first closing parenthesis would take the wrong field and miss the 'R'
        // expected below.
        pthread_setname_np(pthread_self(), "busy (x) y");
        // One sleep makes a context switch certain, even on an idle core.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Publishing the clock on each turn lets the main thread read a recent value while this
        // thread stays runnable.
        while (!stop.load()) {
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            cpu_ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
        }
    });
    // Leaves the worker time to store its id and a first clock value; sampling too early would
    // look for thread 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    platform::TaskSample s;
    // The busy thread keeps running while this one reads /proc (and may be preempted on a
    // loaded machine): bracket the sample with the thread's own clock before and after.
    uint64_t before = cpu_ns.load();
    ASSERT_TRUE(platform::read_task_sample("/proc", platform::self_process_id(), tid, &s));
    uint64_t after = cpu_ns.load();
    stop = true;
    busy.join();
    EXPECT_EQ(s.state, 'R');
    EXPECT_TRUE(s.has_schedstat);
    // The run time of schedstat is the clock the thread reads itself (to a few ms).
    EXPECT_GE(s.run_ns + 5000000u, before);
    // The margin is needed on this side too: the worker can be preempted between reading its clock
    // and storing it, so the published value may lag behind the real run time.
    EXPECT_LE(s.run_ns, after + 5000000u);
    EXPECT_GE(s.switches, 1u);
    // Thread 1 belongs to the init process and has no entry among this process's tasks, so the
    // read has to fail.
    EXPECT_FALSE(platform::read_task_sample("/proc", platform::self_process_id(), 1, &s));
}

// Plays the recorded polls through guard_step in order. Each thread keeps its own record in the
// map from poll to poll, because its count depends on what the previous sample showed.
TEST(StarvationGuard, RecordedPollsFindTheStarvedThread) {
    platform::TaskSample s = fixture_sample(1, 4245);
    EXPECT_EQ(s.state, 'R');
    EXPECT_TRUE(s.has_schedstat);
    EXPECT_EQ(s.wait_ns, 100000000u);
    EXPECT_EQ(s.switches, 1u);
    EXPECT_EQ(platform::read_process_tasks(kFixtures + "/proc_starved/poll1", 4242).size(), 4u);

    GuardParams params = guard_params(100, 50, 200, true);
    std::map<uint64_t, GuardRecord> records;
    std::map<uint64_t, int> boosted_at;
    bool any_ready = false;
    for (int poll = 1; poll <= 4; ++poll) {
        // Cleared for each poll so that an earlier answer cannot satisfy the check below. The four
        // threads share the flag: 4246, stepped last, ends with a count of 0 and must not wipe out
        // what the others reported.
        any_ready = false;
        for (uint64_t tid : {4243, 4244, 4245, 4246}) {
            platform::TaskSample sample = fixture_sample(poll, tid);
            if (guard_step(records[tid], &sample, params, &any_ready) == GuardAction::Boost)
                boosted_at[tid] = poll;
        }
        EXPECT_TRUE(any_ready);
        if (poll == 3) {
            EXPECT_EQ((records[4243].ready - 1) * params.poll_ms, 100);
        }
    }
    // Only the thread that stayed runnable without running for three polls is boosted.
    ASSERT_EQ(boosted_at.size(), 1u);
    EXPECT_EQ(boosted_at[4243], 3);
    // The thread that ran between polls 2 and 3 restarted at 1.
    EXPECT_EQ(records[4245].ready, 2);
    // A count of 1 means ready at the last poll with nothing carried over from earlier ones.
    EXPECT_EQ(records[4244].ready, 1);
    EXPECT_EQ(records[4246].ready, 0);
}

// Ages one made-up thread whose run time stays at 10 ns while its wait time grows, so its count is
// never broken by a run. The boost comes at poll 3 and the restore at 3 + 9 = 12. Stopping at 14
// leaves two polls after the restore, fewer than the threshold of three, so no second boost is
// due.
TEST(StarvationGuard, BoostEndsAfterBoostPollsAndMissingThreadsAreCleared) {
    GuardParams params = guard_params(100, 50, 200, true);
    GuardRecord r;
    platform::TaskSample s;
    s.state = 'R';
    s.has_schedstat = true;
    s.run_ns = 10;
    bool any = false;
    int boosts = 0, restores = 0, restore_poll = 0;
    for (int poll = 1; poll <= 14; ++poll) {
        s.wait_ns += 1000;
        GuardAction a = guard_step(r, &s, params, &any);
        if (a == GuardAction::Boost) ++boosts;
        if (a == GuardAction::Restore) ++restores, restore_poll = poll;
    }
    EXPECT_EQ(boosts, 1);
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(restore_poll, 3 + params.boost_polls);
    // Gone from the system's list: the record starts over, no restore.
    r.boosted = true;
    EXPECT_EQ(guard_step(r, nullptr, params, &any), GuardAction::None);
    EXPECT_FALSE(r.boosted);
    EXPECT_EQ(r.ready, 0);
}

TEST(StarvationGuard, ReportListsAndRateLimit) {
    GuardSnapshot oldest, newest;
    oldest.thread_ns = {{1, 0}, {2, 0}, {3, 5}, {9, 0}};
    // The lists print growth between the snapshots, in ms: 30 for thread 1 and 120 for thread 2.
    // Thread 3 did not grow. Thread 4 is only in the newest snapshot and thread 9 only in the
    // oldest, so neither has a difference and both are left out, even with the 900 ms of thread 4.
    newest.thread_ns = {{1, 30000000}, {2, 120000000}, {3, 5}, {4, 900000000}};
    auto names = [](uint64_t tid) {
        return tid == 2 ? std::string("nvn-render") : "host thread " + std::to_string(tid);
    };
    EXPECT_EQ(busiest_threads(oldest, newest, 5, names), "nvn-render 120, host thread 1 30");
    EXPECT_EQ(busiest_threads(newest, newest, 5, names), "none");
    oldest.process_ns = {{0, 0}, {77, 0}, {78, 0}, {79, 0}, {80, 0}};
    newest.process_ns = {{0, 400000000}, {77, 50000000}, {78, 60000000}, {79, 1000000}, {80, 70000000}};
    // The accented letter is two bytes in UTF-8 and each becomes a question mark. Process 0 needs
    // no entry here to be printed as idle, and the limit of three drops 77 with 50 ms and 79 with
    // 1 ms.
    newest.names = {{78, "caf\xc3\xa9"}, {80, "Xorg"}};
    EXPECT_EQ(busiest_processes(oldest, newest, 3), "idle 400, Xorg 70, caf?? 60");

    ReportLimiter limiter;
    // Starts at 99 so that the 0 expected below proves the call wrote it.
    uint64_t suppressed = 99;
    EXPECT_TRUE(limiter.allow(10000, &suppressed));
    EXPECT_EQ(suppressed, 0u);
    // The refused call is counted, and the next allowed one hands that count out.
    EXPECT_FALSE(limiter.allow(10200, &suppressed));
    EXPECT_TRUE(limiter.allow(12200, &suppressed));
    EXPECT_EQ(suppressed, 1u);

    sched_test::LogCapture log("report");
    GuardThread t;
    t.host_tid = 4243;
    t.name = "GameWorker";
    t.priority = 44;
    t.core_mask = 0x3;
    report_starved(t, describe_host_placement(4243, 0xfe, 5), 100, oldest, newest, 7);
    std::vector<std::string> lines;
    for (const std::string& l : log.lines())
        if (l.rfind("starved: ", 0) == 0) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    // The groups follow the printed order. Group 10, the thread list, is not compared below
    // because report_starved is given no function for naming threads.
    std::regex shape(
        R"(starved: (.+) \(console cores 0x([0-9a-f]+), band ([a-z ]+); host affinity 0x([0-9a-f]+), ideal processor (\?|\d+:\d+), )"
        R"(last ran on processor (-?\d+) \(at its last SVC\)\) was ready for (\d+) ms without running: boosted for (\d+) ms )"
        R"(\(boost (\d+)\)\. CPU ms in that window: busiest threads of this process: (.+); busiest other processes: (.+))");
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    EXPECT_EQ(m[1], "GameWorker");
    EXPECT_EQ(m[2], "3");
    EXPECT_EQ(m[3], "normal");
    EXPECT_EQ(m[4], "fe");
    EXPECT_EQ(m[5], "?");
    EXPECT_EQ(m[6], "5");
    EXPECT_EQ(m[7], "100");
    // The boost length is not an argument of the call; 450 ms equals the nine polls of 50 ms that
    // guard_params gives for the defaults.
    EXPECT_EQ(m[8], "450");
    EXPECT_EQ(m[9], "7");
    EXPECT_EQ(m[11], "idle 400, Xorg 70, caf?? 60");
}

// Pins two ordinary busy threads and one SCHED_IDLE thread to a single processor, so the last
// stays runnable with next to no run time. A second processor is required so that the guard and
// this thread have somewhere else to run.
TEST(StarvationGuard, LiveThreadStarvedOnItsProcessorIsBoosted) {
    auto dir = sched_test::temp_dir("live_slots");
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    uint64_t mask = platform::process_affinity_mask();
    if (__builtin_popcountll(mask) < 2) GTEST_SKIP() << "needs two processors";
    // Picks the highest processor in the mask: 0xF has 60 leading zeros, which gives 3. The check
    // above also rules out a zero mask, for which __builtin_clzll is undefined.
    int cpu = 63 - __builtin_clzll(mask);
    sched_test::LogCapture log("live");

    std::atomic<bool> stop{false};
    auto spin_on_cpu = [&](bool idle_policy, std::atomic<uint64_t>* tid) {
        tid->store(platform::current_thread_id());
        platform::set_thread_affinity(tid->load(), 1ull << cpu);
        if (idle_policy) {
            // The weakest fair-scheduler class: two ordinary busy threads leave it nothing.
            sched_param p{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
        }
        while (!stop.load(std::memory_order_relaxed)) {
        }
    };
    std::atomic<uint64_t> busy1{0}, busy2{0}, victim{0};
    std::thread b1(spin_on_cpu, false, &busy1), b2(spin_on_cpu, false, &busy2);
    // An id of zero means the thread has not started yet. Both competitors must be running before
    // the victim exists, and the victim's id must be known before the source hands it to the
    // guard.
    while (!busy1 || !busy2)
        std::this_thread::yield();
    std::thread v(spin_on_cpu, true, &victim);
    while (!victim)
        std::this_thread::yield();

    std::atomic<uint8_t> boosted{0};
    std::atomic<uint64_t> host_affinity{1ull << cpu};
    std::atomic<int> restores{0};
    // The source and the GuardThread it returns refer to local variables of this test, so it has
    // to be cleared before they go out of scope, after the guard has stopped.
    set_guard_thread_source([&] {
        GuardThread g;
        g.host_tid = victim.load();
        g.name = "victim";
        g.priority = 44;
        g.core_mask = 1;
        g.boosted = &boosted;
        g.host_affinity = &host_affinity;
        g.restore = [&] { restores.fetch_add(1); };
        return std::vector<GuardThread>{g};
    });
    // Waits for states, bounded only so that a broken guard still ends the test: on a loaded
    // machine the guard's own polls run late.
    auto wait_until = [](auto done) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Asks once more, so a state reached just at the deadline still counts.
        return done();
    };
    start_starvation_guard();
    ASSERT_TRUE(wait_until([] { return starvation_boosts() > 0; }));
    // The boost ends on its own: the thread's placement comes back.
    EXPECT_TRUE(wait_until([&] { return restores.load() >= 1; }));
    stop = true;
    b1.join();
    b2.join();
    v.join();
    stop_starvation_guard();

    EXPECT_GE(restores.load(), 1);
    EXPECT_TRUE(
        log.has("starvation guard on: a guest thread ready for 100 ms without running (polled every 50 ms, "
                "every starvation_idle_poll_ms while nothing is ready: [sched] starvation_lean) is boosted"));
    bool line = false;
    for (const std::string& l : log.lines())
        if (l.rfind("starved: victim (console cores 0x1, band normal;", 0) == 0) line = true;
    EXPECT_TRUE(line);
    // No boost count can equal -1, so a missing gauge fails the comparison. The guard is stopped
    // by now, so neither number can still move.
    int64_t gauge = -1;
    for (const auto& [name, value] : snapshot_gauges())
        if (name == "kernel.starvation_boosts") gauge = value;
    EXPECT_EQ(gauge, static_cast<int64_t>(starvation_boosts()));
    set_guard_thread_source(nullptr);
}

TEST(StarvationGuard, SwitchedOff) {
    // Set before the start call, since the guard has to find the setting when it starts.
    setenv("ZELK_SCHED_STARVATION_GUARD", "0", 1);
    sched_test::LogCapture log("off");
    start_starvation_guard();
    stop_starvation_guard();
    EXPECT_TRUE(log.has("[sched] starvation_guard = 0: guest threads the host leaves ready are not aged"));
    EXPECT_EQ(starvation_boosts(), 0u);
}
