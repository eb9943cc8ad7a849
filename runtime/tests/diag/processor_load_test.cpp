// The samplers are checked against the same proc files read independently around each pass:
// the kernel's accounting is the reference, so the checks hold on a loaded machine too.
#include "diag/processor_load.h"

#include "core/metrics.h"
#include "kernel/kthread.h"
#include "platform/thread_info.h"
#include "platform/thread_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace zelk::diag {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint64_t task_cpu_ns(uint64_t tid) {
    platform::TaskSample s;
    EXPECT_TRUE(platform::read_task_sample("/proc", platform::self_process_id(), tid, &s, false));
    return s.cpu_ns;
}

// A registered thread that spins or sleeps until told to stop; it reports its id once running.
class TestThread {
  public:
    TestThread(const char* name, bool spin, bool unregister = true) : spin_(spin) {
        thread_ = std::thread([this, name, unregister] {
            kernel::set_current_thread_name(name);
            kernel::register_host_thread(name, nullptr, 0);
            {
                std::lock_guard<std::mutex> lock(m_);
                tid_ = platform::current_thread_id();
            }
            cv_.notify_all();
            if (spin_) {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            } else {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return stop_.load(); });
            }
            if (unregister) kernel::unregister_host_thread();
        });
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return tid_ != 0; });
    }
    ~TestThread() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    uint64_t tid() const { return tid_; }

  private:
    bool spin_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t tid_ = 0;
    std::thread thread_;
};

const ThreadLoad* row_of(const std::vector<ThreadLoad>& rows, uint64_t tid) {
    for (const ThreadLoad& r : rows)
        if (r.thread_id == tid) return &r;
    return nullptr;
}

// The interval of a pass on both sides: the CPU time the kernel counted for tid.
struct Reference {
    uint64_t t0 = 0, t1 = 0, c0 = 0, c1 = 0;
    double percent() const { return static_cast<double>(c1 - c0) * 100.0 / static_cast<double>(t1 - t0); }
};

TEST(ThreadLoadSampler, BusyAndIdleThreadsMatchTheKernelsAccounting) {
    TestThread spinner("load-spin", true), sleeper("load-sleep", false);
    TestThread unnamed("", false);
    Reference spin_ref, sleep_ref;
    spin_ref.c0 = task_cpu_ns(spinner.tid());
    sleep_ref.c0 = task_cpu_ns(sleeper.tid());
    spin_ref.t0 = sleep_ref.t0 = now_ns();
    EXPECT_TRUE(sample_thread_load(10).empty()) << "the first pass has nothing to compare with";
    // A tick of the kernel's clock is 10 ms: a few hundred make the shares well defined.
    uint64_t until = now_ns() + 400'000'000;
    while (now_ns() < until)
        std::this_thread::yield();
    std::vector<ThreadLoad> rows = sample_thread_load(10);
    spin_ref.t1 = sleep_ref.t1 = now_ns();
    spin_ref.c1 = task_cpu_ns(spinner.tid());
    sleep_ref.c1 = task_cpu_ns(sleeper.tid());

    const ThreadLoad* spin = row_of(rows, spinner.tid());
    const ThreadLoad* sleep = row_of(rows, sleeper.tid());
    ASSERT_NE(spin, nullptr);
    ASSERT_NE(sleep, nullptr);
    EXPECT_NEAR(spin->percent, spin_ref.percent(), 10.0);
    EXPECT_LT(sleep->percent, 5.0);
    EXPECT_NEAR(sleep->percent, sleep_ref.percent(), 5.0);
    // Names as the kernel shows them; a thread without one is "(unnamed)".
    EXPECT_EQ(spin->name + "\n", read_file("/proc/self/task/" + std::to_string(spinner.tid()) + "/comm"));
    EXPECT_EQ(sleep->name, "load-sleep");
    const ThreadLoad* anon = row_of(rows, unnamed.tid());
    ASSERT_NE(anon, nullptr);
    EXPECT_EQ(anon->name, "(unnamed)");
    EXPECT_EQ(spin->ideal_processor, -1);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_GE(rows[i - 1].percent, rows[i].percent);

    // Cut at the maximum: the spinner leads.
    std::vector<ThreadLoad> top = sample_thread_load(1);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].thread_id, spinner.tid());
}

TEST(ThreadLoadSampler, ThreadsThatEndedOrStartedBetweenPassesGetNoRow) {
    auto gone = std::make_unique<TestThread>("load-gone", false, /*unregister=*/false);
    uint64_t gone_tid = gone->tid();
    sample_thread_load(10);
    gone.reset(); // ended without leaving the registry: its proc entry is gone
    TestThread late("load-late", false);
    std::vector<ThreadLoad> rows = sample_thread_load(10);
    EXPECT_EQ(row_of(rows, gone_tid), nullptr);
    EXPECT_EQ(row_of(rows, late.tid()), nullptr) << "no previous time yet";
    rows = sample_thread_load(10);
    EXPECT_NE(row_of(rows, late.tid()), nullptr);
}

TEST(ProcessLoadSampler, SecondSampleAgreesWithTheProcessStatDelta) {
    uint64_t pid = platform::self_process_id();
    LoadSample first = sample_process_load();
    uint64_t t0 = now_ns(), c0 = platform::read_process_cpu_ns("/proc", pid);
    EXPECT_EQ(first.valid, 0);
    uint64_t until = now_ns() + 300'000'000;
    while (now_ns() < until) {
    }
    LoadSample second = sample_process_load();
    uint64_t t1 = now_ns(), c1 = platform::read_process_cpu_ns("/proc", pid);
    uint64_t rss = platform::parse_kib_field(read_file("/proc/self/status"), "VmRSS");
    ASSERT_EQ(second.valid, 1);
    double threads = static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0);
    EXPECT_NEAR(second.threads_busy, threads, 0.1);
    EXPECT_GE(second.all_programs_percent, 0.0);
    EXPECT_LE(second.all_programs_percent, 100.0);
    // Read a moment apart: the allocator may touch a few pages in between.
    EXPECT_NEAR(static_cast<double>(second.working_set), static_cast<double>(rss), 8 * 4096.0);
    EXPECT_GT(second.committed, 0u);
    EXPECT_GT(second.free_memory, 0u);
    EXPECT_GT(second.handles, 2u);
}

TEST(ProcessLoadSampler, RatesFromTwoPasses) {
    struct Case {
        int32_t processors;
        ProcessTimes a, b;
        uint8_t valid;
        double cpu_percent, threads_busy, all_percent;
    } cases[] = {
        // Two threads busy on an 8-thread machine that is half idle.
        {8, {1000, 0, 0, 0}, {2000, 2000, 400, 800}, 1, 25.0, 2.0, 50.0},
        // Fewer than two processors divide by one.
        {1, {0, 0, 0, 0}, {1000, 500, 0, 1000}, 1, 50.0, 0.5, 100.0},
        {0, {0, 0, 0, 0}, {1000, 500, 0, 1000}, 1, 50.0, 0.5, 100.0},
        // The clock did not move on: no rates.
        {8, {1000, 0, 0, 0}, {1000, 10, 0, 10}, 0, 0, 0, 0},
        // The machine's counters did not move: the all-programs share stays 0.
        {4, {0, 0, 5, 5}, {1000, 1000, 5, 5}, 1, 25.0, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        ProcessLoadState state;
        LoadSample first, second;
        compute_process_load(state, c.a, c.processors, &first);
        EXPECT_EQ(first.valid, 0);
        compute_process_load(state, c.b, c.processors, &second);
        EXPECT_EQ(second.valid, c.valid);
        EXPECT_DOUBLE_EQ(second.cpu_percent, c.cpu_percent);
        EXPECT_DOUBLE_EQ(second.threads_busy, c.threads_busy);
        EXPECT_DOUBLE_EQ(second.all_programs_percent, c.all_percent);
    }
}

TEST(ProcessLoadSampler, ProcFileParsers) {
    uint64_t idle = 0, all = 0;
    // Every field counts towards all of it; idle and I/O waits are idle (72 and 55 ticks).
    ASSERT_TRUE(platform::parse_system_cpu_times("cpu  10 2 3 50 5 1 1 0 0 0\ncpu0 1 2 3\n", &idle, &all));
    ASSERT_GT(idle, 0u);
    EXPECT_EQ(idle * 72, all * 55);
    EXPECT_FALSE(platform::parse_system_cpu_times("intr 1 2 3", &idle, &all));
    const char* status = "Name:\tx\nVmRSS:\t  1234 kB\nRssAnon:\t 100 kB\nNoVmRSS:\t 9 kB\n";
    EXPECT_EQ(platform::parse_kib_field(status, "VmRSS"), 1234u * 1024);
    EXPECT_EQ(platform::parse_kib_field(status, "RssAnon"), 100u * 1024);
    EXPECT_EQ(platform::parse_kib_field(status, "VmSwap"), 0u);
}

TEST(HardwareThreadList, NumbersOfTheSetBits) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, ""}, {0b100011, "0, 1, 5"}, {1ull << 63, "63"}, {0xF, "0, 1, 2, 3"}};
    for (const auto& [mask, text] : cases)
        EXPECT_EQ(hardware_thread_list(mask), text) << mask;
}

} // namespace
} // namespace zelk::diag
