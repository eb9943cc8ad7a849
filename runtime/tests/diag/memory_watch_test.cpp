// The memory-limit watch: the limit setting's table, the footprint following touched pages,
// the callback taken once in place of the stop, and the stop itself (exit 3 and the report at
// the head of the crash report file) in a child process.
#include "diag/memory_watch.h"

#include "core/metrics.h"
#include "diag/crash_handler.h"
#include "diag/frame_time.h"
#include "diag/hitch_log.h"
#include "diag/load_samples.h"
#include "platform/process.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace zelk;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr size_t kMiB = 1u << 20;

std::atomic<int> g_calls{0};
void on_limit(uint64_t footprint, uint64_t limit, uint64_t user_value) {
    EXPECT_GT(footprint, limit);
    EXPECT_EQ(user_value, 7u);
    ++g_calls;
}

} // namespace

TEST(MemoryLimit, LimitSettingTable) {
    const struct {
        const char* text;
        uint64_t bytes;
    } cases[] = {{"0", 8ull << 30},     {"-2", 8ull << 30},     {"lots", 8ull << 30},
                 {"inf", 8ull << 30},   {"1.5", 1610612736ull}, {"0.25", 268435456ull},
                 {"1e308", 1ull << 50}, {"1e19", 1ull << 50},   {"1e-300", 4096}};
    for (const auto& c : cases) {
        platform::set_env("ZELK_MEMORY_LIMIT_GB", c.text);
        EXPECT_EQ(memory_limit_bytes(), c.bytes) << c.text;
    }
    platform::unset_env("ZELK_MEMORY_LIMIT_GB");
    EXPECT_EQ(memory_limit_bytes(), 8ull << 30);
}

TEST(MemoryLimit, FootprintFollowsTouchedPagesAndTheVideoSourceComesOff) {
    const uint64_t before = current_footprint();
    ASSERT_GT(before, 0u);
    std::vector<char> block(64 * kMiB);
    std::memset(block.data(), 1, block.size());
    const double grown = static_cast<double>(current_footprint() - before);
    EXPECT_NEAR(grown, 64.0 * kMiB, 0.05 * 64 * kMiB);
    set_video_memory_source([]() -> uint64_t { return 1ull << 50; });
    EXPECT_EQ(current_footprint(), 0u); // more video memory than private memory
    set_video_memory_source(nullptr);
}

TEST(MemoryLimit, CallbackOnceInPlaceOfTheStop) {
    MemoryLimitOptions options;
    options.limit_bytes = 4096; // already past
    options.poll_ms = 1;
    options.callback = on_limit;
    options.user_value = 7;
    start_memory_limit_watch(options);
    while (g_calls == 0)
        std::this_thread::yield();
    while (peak_footprint() == 0)
        std::this_thread::yield();
    stop_memory_limit_watch();
    EXPECT_EQ(g_calls, 1);
    EXPECT_GT(peak_footprint(), 4096u);
}

// The report ends with the frame times of the last 30 s (the test clock stands still, so the
// text taken before the stop is the report's) and reaches the log line by line.
TEST(MemoryLimit, OverTheLimitStopsWithExitThreeAndAReport) {
    const std::string path = current_crash_report_path();
    const std::string frames_path = path + ".frames", log_path = path + ".log";
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            qorn_test::LogCapture log(std::filesystem::path(log_path), LOG_INFO);
            static uint64_t now = 5000000;
            diag::set_frame_clock([] { return now; }, 1000000);
            for (int i = 0; i < 40; ++i) {
                now += i == 30 ? 250000 : 16000;
                diag::record_frame_end();
            }
            std::ofstream(frames_path) << diag::describe_frame_times(30);
            register_gauge("test.hanging", [] {
                for (;;)
                    std::this_thread::sleep_for(std::chrono::hours(1));
                return int64_t(0);
            });
            MemoryLimitOptions options;
            options.limit_bytes = current_footprint() + 64 * kMiB;
            options.poll_ms = 1;
            start_memory_limit_watch(options);
            std::vector<char*> blocks;
            for (int i = 0; i < 128; ++i) { // 512 MiB at most, then a code the test refuses
                char* block = new char[4 * kMiB];
                std::memset(block, 1, 4 * kMiB);
                blocks.push_back(block);
            }
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(9);
        },
        ::testing::ExitedWithCode(3), "MEMORY LIMIT EXCEEDED \\(reason: memory limit\\)");
    const std::string text = read_file(path), frames = read_file(frames_path), logged = read_file(log_path);
    EXPECT_EQ(text.rfind("MEMORY LIMIT EXCEEDED (reason: memory limit)\n  footprint ", 0), 0u) << text;
    ASSERT_EQ(frames.rfind("frame times, last 30 s (40 frames in all;", 0), 0u) << frames;
    EXPECT_NE(text.find("  presented frames: 0\n" + frames +
                        "gauges: (not read: a gauge callback did not return within 3 s)\n"),
              std::string::npos)
        << text;
    // Every line of the file is a log record of its own.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(logged.find("] memory: " + line + "\n"), std::string::npos) << line << "\n" << logged;
    std::remove(path.c_str());
    std::remove(frames_path.c_str());
    std::remove(log_path.c_str());
}
