// A stall gives one freeze report naming the parked thread, progress re-arms it, trigger files
// give thread dumps (the one for another process stays), and the kernel's wait lists are read
// without trusting the waiters' addresses.
#include "diag/watchdog.h"

#include "diag/host_symbols.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/wait_queues.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace zelk;

namespace {

struct Reports {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    std::string last;
} g_reports;

void on_freeze(const char* text, uint64_t user_value) {
    EXPECT_EQ(user_value, 42u);
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    ++g_reports.count;
    g_reports.last = text;
    g_reports.cv.notify_all();
}

int wait_reports(int at_least) {
    std::unique_lock<std::mutex> lock(g_reports.mutex);
    g_reports.cv.wait(lock, [&] { return g_reports.count >= at_least; });
    return g_reports.count;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// A trigger file is taken in one poll; its going is the sign that a poll has passed.
void dump_and_wait(const std::string& trigger) {
    touch(trigger);
    while (platform::file_exists(trigger))
        std::this_thread::yield();
}

std::mutex g_park_mutex;
std::condition_variable g_park_cv;
bool g_release = false;
extern "C" __attribute__((noinline)) void parked_in_a_frozen_wait() {
    std::unique_lock<std::mutex> lock(g_park_mutex);
    g_park_cv.wait(lock, [] { return g_release; });
    asm volatile("" ::: "memory");
}

} // namespace

TEST(Watchdog, OneFreezeReportPerStallAndTriggerFilesGiveDumps) {
    load_host_symbols(); // the start-up loads them with the crash handler
    platform::set_env("ZELK_DIAG_WATCHDOG_BOOT_SECONDS", "0");
    const std::string report = ::testing::TempDir() + "watchdog_freeze.txt";
    std::thread parked([] {
        kernel::set_current_thread_name("frozen-worker");
        kernel::register_host_thread("frozen-worker", nullptr, 5);
        parked_in_a_frozen_wait();
        kernel::unregister_host_thread();
    });

    WatchdogOptions options;
    options.threshold_s = 0.2;
    options.report_path = report.c_str();
    options.callback = on_freeze;
    options.user_value = 42;
    options.poll_ms = 20;
    start_watchdog(options);
    ASSERT_TRUE(watchdog_running());

    EXPECT_EQ(wait_reports(1), 1);
    std::string text = read_file(report);
    EXPECT_EQ(text.rfind("FREEZE: no frame tick for ", 0), 0u) << text;
    EXPECT_NE(text.find("frozen-worker"), std::string::npos) << text;
    EXPECT_NE(text.find("parked_in_a_frozen_wait"), std::string::npos) << text;
    EXPECT_NE(text.find("last files opened (oldest first):\n"), std::string::npos);
    EXPECT_NE(text.find("kernel sync waiters:\n"), std::string::npos);

    // Polls go by (each takes a trigger file) without a second freeze report; a dump replaces
    // the file but does not call back. The other process's trigger stays.
    const std::string trigger = dump_trigger_path();
    const std::string other = trigger + "." + std::to_string(platform::process_id() + 1);
    touch(other);
    dump_and_wait(trigger);
    dump_and_wait(trigger + "." + std::to_string(platform::process_id()));
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        EXPECT_EQ(g_reports.count, 1);
    }
    EXPECT_TRUE(platform::file_exists(other));
    platform::remove_file(other);

    // A frame re-arms the report: the next one names frame count 1.
    add_frame_tick();
    EXPECT_EQ(wait_reports(2), 2);
    EXPECT_NE(g_reports.last.find("(frame count 1)"), std::string::npos) << g_reports.last;

    // The trigger goes before the dump is written; after the join the dump is in the file.
    dump_and_wait(trigger);
    stop_watchdog();
    EXPECT_FALSE(watchdog_running());
    EXPECT_EQ(read_file(report).rfind("THREAD DUMP REQUESTED (frame count 1)\n", 0), 0u);
    {
        std::lock_guard<std::mutex> lock(g_park_mutex);
        g_release = true;
    }
    g_park_cv.notify_all();
    parked.join();
    platform::unset_env("ZELK_DIAG_WATCHDOG_BOOT_SECONDS");
}

TEST(Watchdog, OffWhenTheThresholdIsZeroOrNegative) {
    platform::set_env("ZELK_DIAG_WATCHDOG_SECONDS", "0");
    start_watchdog(WatchdogOptions{});
    EXPECT_FALSE(watchdog_running());
    WatchdogOptions negative;
    negative.threshold_s = -1.0;
    start_watchdog(negative);
    EXPECT_FALSE(watchdog_running());
    platform::unset_env("ZELK_DIAG_WATCHDOG_SECONDS");
}

TEST(Watchdog, FreezeReportPathDropsTheExtension) {
    const std::string exe = platform::executable_path();
    const std::string path = freeze_report_path();
    EXPECT_EQ(path, exe + "_freeze.txt"); // the test binary has no extension
    EXPECT_EQ(dump_trigger_path(), exe.substr(0, exe.find_last_of('/')) + "/dump_threads");
}

TEST(KernelSyncReport, ListsWaitersAndSurvivesABadAddress) {
    uint32_t word = 0x1234; // not guest memory: read as 0
    kernel::KThread a, b;
    a.name = "holder";
    a.id = 11;
    a.mutex_address = reinterpret_cast<uint64_t>(&word);
    a.wait_tag = 0x21;
    b.name = "waiter";
    b.id = 12;
    b.wait_address = 0x10; // a bad address must not crash the report
    kernel::lock_kernel();
    kernel::mutex_waiters().add(a.mutex_address, &a);
    kernel::address_waiters().add(b.wait_address, &b);
    kernel::unlock_kernel();

    const std::string text = kernel_sync_report();
    EXPECT_EQ(text.rfind("kernel sync waiters:\n", 0), 0u) << text;
    const size_t addr_line =
        text.find("  WaitForAddress     waiter (guest 12) address 0x10 value 0x00000000 tag 0x0 wake 0\n");
    const size_t mutex_line = text.find("  mutex hand-over    holder (guest 11) address 0x");
    EXPECT_NE(addr_line, std::string::npos) << text;
    EXPECT_NE(mutex_line, std::string::npos) << text;
    EXPECT_LT(addr_line, mutex_line);
    EXPECT_NE(text.find("  WaitSynchronization waiters: 0\n"), std::string::npos);

    // Held by another thread: the one-line note at once.
    std::atomic<int> phase{0};
    std::thread holder([&] {
        kernel::lock_kernel();
        phase = 1;
        while (phase != 2)
            std::this_thread::yield();
        kernel::unlock_kernel();
    });
    while (phase != 1)
        std::this_thread::yield();
    EXPECT_EQ(kernel_sync_report(),
              "kernel sync report: the kernel lock is held (a thread is inside a sync call)\n");
    phase = 2;
    holder.join();

    kernel::lock_kernel();
    kernel::mutex_waiters().remove(a.mutex_address, &a);
    kernel::address_waiters().remove(b.wait_address, &b);
    kernel::unlock_kernel();
}
