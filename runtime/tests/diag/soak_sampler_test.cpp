// The soak sampler: its JSON lines read back by jq, the window's frame-time figures over the
// present ring, the process counts against /proc, and its start and stop rules.
#include "diag/soak_sampler.h"

#include "core/config.h"
#include "core/metrics.h"
#include "diag/frame_summary.h"
#include "diag/frame_time.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace zelk;
using namespace zelk::diag;

namespace {

uint64_t zero_now() {
    return 0;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Waits until the file holds n lines (the sampler writes one an interval), at most 30 s.
std::vector<std::string> wait_lines(const std::filesystem::path& path, size_t n) {
    for (int i = 0; i < 3000; ++i) {
        auto lines = lines_of(path);
        if (lines.size() >= n) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines_of(path);
}

size_t entries(const char* folder) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

class Soak : public ::testing::Test {
  protected:
    std::filesystem::path file;
    void SetUp() override {
        set_frame_clock(zero_now, 1000000); // stamps in microseconds
        file = qorn_test::scratch_dir("soak_") / "soak.jsonl";
        set_setting("diag", "soak_csv", file.string());
    }
    void TearDown() override {
        stop_soak_sampler();
        set_frame_clock(nullptr, 0);
    }
};

} // namespace

TEST_F(Soak, LinesInKeyOrderWithTheWindowsFiguresAndTheProcessCounts) {
    static int64_t gauge_value = 42;
    register_gauge("test.soak_gauge", [] { return gauge_value; });
    // 70000 presents before the first line: 4464 intervals of 100 ms, then 1 ms ones. Only the
    // newest 65535 intervals enter the figures, so the long ones are out of them.
    uint64_t stamp = 1;
    for (uint64_t i = 0; i < 70000; ++i) {
        record_present(stamp);
        stamp += i < 4464 ? 100000 : 1000;
    }
    set_setting("diag", "soak_interval_s", "0.1");
    qorn_test::LogCapture log;
    start_soak_sampler();
    start_soak_sampler(); // running: nothing more
    EXPECT_NE(log.text().find("soak sampler: " + file.string() + " every 0.5 s"), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("soak sampler:"), log.text().rfind("soak sampler:"));
    const auto lines = wait_lines(file, 2);
    const size_t threads = entries("/proc/self/task"), handles = entries("/proc/self/fd");
    stop_soak_sampler();
    ASSERT_GE(lines.size(), 2u);
    // jq reads each line; the fixed keys come first, in their order, and the gauges follow.
    const std::string keys =
        "[\"t\",\"frame\",\"win_frames\",\"ft_p50\",\"ft_p99\",\"ft_max\",\"ws\",\"private\","
        "\"peak_ws\",\"pagefile\",\"handles\",\"threads\",\"gdi\",\"user\",\"cpu_ms\"]";
    for (const std::string& line : lines) {
        int status = -1;
        qorn_test::run("printf '%s\\n' '" + line + "' | jq -e '(keys_unsorted[0:15] == " + keys +
                           ") and .[\"test.soak_gauge\"] == 42 and .ws > 0 and .private > 0' >/dev/null",
                       &status);
        EXPECT_EQ(status, 0) << line;
    }
    auto field = [](const std::string& line, const char* key) {
        return qorn_test::run("printf '%s\\n' '" + line + "' | jq -j '.[\"" + key + "\"]'");
    };
    EXPECT_EQ(field(lines[0], "win_frames"), "70000");
    EXPECT_EQ(field(lines[0], "ft_p50"), "1");
    EXPECT_EQ(field(lines[0], "ft_max"), "1") << "the oldest intervals are past the ring's window";
    EXPECT_EQ(field(lines[1], "win_frames"), "0");
    EXPECT_EQ(field(lines[1], "ft_p99"), "0");
    EXPECT_NEAR(std::stod(field(lines[0], "threads")), double(threads), 2.0);
    EXPECT_NEAR(std::stod(field(lines[0], "handles")), double(handles), 2.0);
}

TEST_F(Soak, StoppingWhileItWaitsWritesNoLineAndAnUnopenableFileLeavesItOff) {
    start_soak_sampler(); // 10 s interval
    ASSERT_TRUE(soak_sampler_running());
    stop_soak_sampler();
    EXPECT_FALSE(soak_sampler_running());
    EXPECT_TRUE(lines_of(file).empty());

    qorn_test::LogCapture log;
    set_setting("diag", "soak_csv", (file.parent_path() / "no" / "such" / "soak.jsonl").string());
    start_soak_sampler();
    EXPECT_FALSE(soak_sampler_running());
    EXPECT_NE(log.text().find("soak: cannot open "), std::string::npos);
    set_setting("diag", "soak_csv", "");
    start_soak_sampler();
    EXPECT_FALSE(soak_sampler_running()) << "no file named: no sampler";
}

// The shared figures; the soak line's ft_p50, ft_p99 and ft_max are their median, 99th
// percentile and longest interval.
TEST(FrameSummary, PositionsOfTheMedianAndThe99thPercentile) {
    std::vector<double> hundred(98, 1.0);
    hundred.push_back(9);
    hundred.push_back(50);
    struct Row {
        std::vector<double> in;
        double p50, p99, max, low1_fps;
        uint64_t over_twice;
    } rows[] = {
        {{}, 0, 0, 0, 0, 0},
        {{5}, 5, 5, 5, 200, 0},
        {{3, 1, 2}, 2, 3, 3, 1000.0 / 3, 0},
        {{16, 16, 16, 16, 16, 16, 16, 16, 16, 50}, 16, 50, 50, 20, 1},
        {hundred, 1, 50, 50, 20, 2}, // 100 values: the 99th percentile is the one at 99
    };
    for (auto& r : rows) {
        const zelk::diag::FrameTimeSummary f = zelk::diag::summarize_frame_times(r.in);
        EXPECT_EQ(f.median_ms, r.p50);
        EXPECT_EQ(f.p99_ms, r.p99);
        EXPECT_EQ(f.longest_ms, r.max);
        EXPECT_DOUBLE_EQ(f.low1_fps, r.low1_fps);
        EXPECT_EQ(f.over_twice_median, r.over_twice);
    }
}
