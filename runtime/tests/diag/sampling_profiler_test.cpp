// A thread spinning in a known function tops the folded file with that leaf, a thread parked
// on a futex carries ";[wait]", the counts add up to the "# samples" line, and outside text
// (labels, thread names) cannot split a stack.
#include "diag/sampling_profiler.h"

#include "diag/host_symbols.h"
#include "diag/report_threads.h"
#include "kernel/kthread.h"
#include "platform/process.h"
#include "platform/thread_info.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace zelk;

namespace {

// Runs threads with known behaviour, one spinning and one parked on a condition variable, under
// the sampling profiler, then parses the folded file it leaves behind. Each thread is registered
// before the profiler starts, and is let go only after the profiler has stopped, so samples fall
// inside the known functions. The stop and release flags are set once and not reset, so a body
// that waits on them can serve only one run per process. A further test samples its own spinning
// thread with perf as well and compares the top leaves.
std::atomic<bool> g_stop{false};
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_release = false;

// C linkage keeps the symbol free of C++ mangling, so the folded leaf can be compared with a plain
// string; noinline keeps the loop in a frame of its own.
extern "C" __attribute__((noinline)) void spinning_for_the_profiler() {
    while (!g_stop.load(std::memory_order_relaxed))
        asm volatile("" ::: "memory");
}
extern "C" __attribute__((noinline)) void waiting_for_the_profiler() {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate covers both a release that comes before the wait and a spurious wake-up.
    g_cv.wait(lock, [] { return g_release; });
    asm volatile("" ::: "memory");
}

// This spinner has its own flag because g_stop stays true once the first test has run, which would
// end the loop at once.
std::atomic<bool> g_perf_stop{false};
std::atomic<uint64_t> g_perf_tid{0};
extern "C" __attribute__((noinline)) void spinning_under_perf() {
    g_perf_tid = platform::current_thread_id();
    while (!g_perf_stop.load(std::memory_order_relaxed))
        asm volatile("" ::: "memory");
}

// Returns only once the thread is named and registered, so a profiler started afterwards can find
// it. The wait also keeps `up` alive until the thread has stored to it, as the lambda holds it by
// reference; name and body are copied because body runs on after the return.
std::thread registered(const char* name, void (*body)()) {
    std::atomic<bool> up{false};
    std::thread t([&up, name, body] {
        kernel::set_current_thread_name(name);
        kernel::register_host_thread(name, nullptr, 0);
        up = true;
        body();
        kernel::unregister_host_thread();
    });
    while (!up)
        std::this_thread::yield();
    return t;
}

} // namespace

TEST(SamplingProfiler, LeafAndWaitAndTotals) {
    load_host_symbols();
    const std::string out = ::testing::TempDir() + "profiler_test.folded";
    std::remove(out.c_str());
    platform::set_env("ZELK_PROF_SAMPLE_HZ", "5000"); // taken as 2000
    platform::set_env("ZELK_PROF_SAMPLE_OUT", out.c_str());
    // The filter takes the raw thread name, semicolon included, while the folded file shows it as
    // spin_er.
    platform::set_env("ZELK_PROF_SAMPLE_THREADS", "spin;er,waiter");
    std::thread spin = registered("spin;er", spinning_for_the_profiler);
    std::thread wait = registered("waiter", waiting_for_the_profiler);
    set_profile_label("scene one");
    start_profiler();
    ASSERT_TRUE(profiler_running());
    // Waits for a number of samples rather than a time, so a slow machine only takes longer.
    while (profiler_samples() < 200)
        std::this_thread::yield();
    stop_profiler();
    g_stop = true;
    {
        // Setting the flag under the mutex means the waiter cannot test it, miss the notification
        // and then sleep for good.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_release = true;
    }
    g_cv.notify_all();
    spin.join();
    wait.join();
    set_profile_label(nullptr);

    std::ifstream in(out);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "# sampling profiler, 2000 Hz");
    std::map<std::string, uint64_t> leaf_counts;
    uint64_t counted = 0, total = 0, waiting = 0, waits_seen = 0;
    while (std::getline(in, line)) {
        if (line.rfind("# samples ", 0) == 0) {
            ASSERT_EQ(std::sscanf(line.c_str(), "# samples %lu, waiting %lu", &total, &waiting), 2) << line;
            continue;
        }
        // A line is label;thread;frames, a space and the count. The last space finds the count,
        // and requiring it to be the first one too proves that no label, thread or frame name let
        // a space through.
        const size_t space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << line;
        EXPECT_EQ(line.find(' '), space) << "one field separator only: " << line;
        EXPECT_EQ(line.rfind("scene_one;", 0), 0u) << line;
        const uint64_t count = std::stoull(line.substr(space + 1));
        counted += count;
        const std::string stack = line.substr(0, space);
        if (stack.find(";spin_er;") != std::string::npos) {
            // The leaf is what follows the last semicolon: a stack ending in
            // ";spinning_for_the_profiler" with count 150 adds 150 under that name.
            leaf_counts[stack.substr(stack.rfind(';') + 1)] += count;
        } else {
            EXPECT_NE(stack.find(";waiter;"), std::string::npos) << stack;
            // The suffix is 7 characters long; the size test comes first because size() - 7 would
            // wrap around on a shorter stack.
            if (stack.size() >= 7 && stack.compare(stack.size() - 7, 7, ";[wait]") == 0) waits_seen += count;
        }
    }
    EXPECT_EQ(counted, total);
    // Only the waiter's stacks feed waits_seen, so a spinner sample wrongly counted as waiting
    // would make the two differ.
    EXPECT_EQ(waits_seen, waiting);
    EXPECT_GT(waiting, 0u);
    ASSERT_FALSE(leaf_counts.empty());
    auto top = std::max_element(leaf_counts.begin(), leaf_counts.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(top->first, "spinning_for_the_profiler");
    for (const char* name : {"ZELK_PROF_SAMPLE_HZ", "ZELK_PROF_SAMPLE_OUT", "ZELK_PROF_SAMPLE_THREADS"})
        platform::unset_env(name);
    std::remove(out.c_str());
}

TEST(SamplingProfiler, FrameNamesLoseSeparators) {
    // Space, semicolon and newline separate count, frame and record in the folded format, so each
    // becomes an underscore; colons and parentheses stay.
    EXPECT_EQ(folded_frame_name("a b;c\nd"), "a_b_c_d");
    EXPECT_EQ(folded_frame_name("zelk::run()"), "zelk::run()");
}

// The same spinning thread under our profiler and under `perf record -F 500 -g` at once: both
// name its function as the top leaf.
TEST(SamplingProfiler, TopLeafAgreesWithPerfRecord) {
    if (qorn_test::run("perf --version >/dev/null 2>&1 && echo yes") != "yes\n")
        GTEST_SKIP() << "no perf here";
    load_host_symbols();
    const std::string out = ::testing::TempDir() + "profiler_perf.folded", data = out + ".data";
    platform::set_env("ZELK_PROF_SAMPLE_HZ", "500");
    platform::set_env("ZELK_PROF_SAMPLE_OUT", out.c_str());
    platform::set_env("ZELK_PROF_SAMPLE_THREADS", "perf-spin");
    std::thread spin = registered("perf-spin", spinning_under_perf);
    // registered() returns before the body has necessarily run, so the thread id perf needs may
    // still be 0 here.
    while (g_perf_tid == 0)
        std::this_thread::yield();
    start_profiler();
    int status = 0;
    // perf attaches to that one thread and records for as long as the sleep lasts, while our
    // profiler is already running.
    qorn_test::run("perf record -q -F 500 -g -t " + std::to_string(g_perf_tid.load()) + " -o '" + data +
                       "' -- sleep 1 2>&1",
                   &status);
    while (profiler_samples() < 100)
        std::this_thread::yield();
    stop_profiler();
    g_perf_stop = true;
    spin.join();
    // With --no-children perf sorts by a symbol's own samples rather than those of its callees, so
    // the first line is the top leaf.
    const std::string perf_top = qorn_test::run(
        "perf report -i '" + data + "' --stdio --no-children -q -g none --sort sym 2>/dev/null | head -1");
    std::map<std::string, uint64_t> leaves;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Lines starting with # are the header and the totals, not stacks.
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        const std::string stack = line.substr(0, space);
        leaves[stack.substr(stack.rfind(';') + 1)] += std::stoull(line.substr(space + 1));
    }
    ASSERT_FALSE(leaves.empty());
    const auto top = std::max_element(leaves.begin(), leaves.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(top->first, "spinning_under_perf");
    EXPECT_NE(perf_top.find("spinning_under_perf"), std::string::npos) << perf_top;
    for (const char* name : {"ZELK_PROF_SAMPLE_HZ", "ZELK_PROF_SAMPLE_OUT", "ZELK_PROF_SAMPLE_THREADS"})
        platform::unset_env(name);
    std::remove(out.c_str());
    std::remove(data.c_str());
}
