// The frame trace: zones and marks read back by a Python reader (names before use, durations,
// the shared last thread slot), the stall sampler's ".stacks" file, trace-site and peek parsing.
#include "diag/frame_trace.h"
#include "diag/trace_sites.h"

#include "core/config.h"
#include "core/metrics.h"
#include "core/trace_zones.h"
#include "guest/hook_registry.h"
#include "platform/thread_info.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace zelk;
using namespace zelk::diag;

namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (at most 30 s) until the file holds the text.
bool wait_for_text(const std::filesystem::path& path, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
        if (slurp(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string python_read(const std::filesystem::path& trace, const std::string& expression) {
    const std::string reader = std::string(QORN_SOURCE_DIR) + "/runtime/tests/diag/frame_trace_reader.py";
    return qorn_test::run("python3 '" + reader + "' '" + trace.string() + "' \"" + expression + "\"");
}

} // namespace

// Tracing is process-wide and never turned off, so one case walks it from off to on to the
// last flush.
TEST(FrameTrace, ZonesMarksAndThreadsReadBackNamedBeforeUse) {
    const uint16_t early = zone_id("test.early");
    ASSERT_FALSE(tracing());
    const ZoneScope before = open_zone(early, 7);
    EXPECT_EQ(before.start, 0u); // no clock read while tracing is off
    EXPECT_EQ(zone_id("test.early"), early);

    const auto dir = qorn_test::scratch_dir("trace_");
    const auto trace = dir / "run.trace";
    set_setting("prof", "trace", trace.string());
    set_setting("prof", "trace_events", "4096");
    set_setting("prof", "stall_ms", "40");
    start_frame_trace();
    ASSERT_TRUE(tracing());
    ASSERT_TRUE(frame_trace_running());

    close_zone(before); // opened while off: nothing
    const uint16_t work = zone_id("test.work");
    record_zone(work, 1000, 500, 1);                         // end before start: 0
    record_zone(work, 1000, 1000 + 5000000000ull, 2);        // longer than u32: clamped
    close_zone(ZoneScope{work, 3, 1000000000ull, now_ns()}); // shorter than its minimum: dropped
    close_zone(ZoneScope{work, 4, 0, now_ns()});
    { ZONE("test.scope", 9); }
    trace_mark("pool.used", 4242);
    std::thread named([] {
        platform::set_current_thread_name("tracer two");
        trace_mark("tx.reg", 5);
    });
    named.join();

    // The stall sampler: a frame, then no frame until a sample is written, then a frame.
    const auto stacks = dir / "run.trace.stacks";
    frame_mark();
    EXPECT_TRUE(wait_for_text(stacks, "=== stall sample 0 at t="));
    EXPECT_TRUE(wait_for_text(stacks, "=== stall sample 1 at t="));
    frame_mark();
    EXPECT_TRUE(wait_for_text(stacks, "--- stall ended: "));
    EXPECT_NE(slurp(stacks).find("    cpu "), std::string::npos);

    // The 1025th thread to record shares slot 1023 and gets no thread line of its own.
    while (thread_slots_used() < kTraceThreadSlots)
        std::thread([] { thread_slot(); }).join();
    uint16_t late_slot = 0;
    std::thread([&] {
        platform::set_current_thread_name("late");
        late_slot = thread_slot();
    }).join();
    EXPECT_EQ(late_slot, kTraceThreadSlots - 1);

    stop_frame_trace();
    EXPECT_FALSE(frame_trace_running());
    EXPECT_EQ(python_read(trace, "d['errors']"), "[]\n");
    EXPECT_EQ(python_read(trace, "d['durations']['test.work'][:2]"), "[0, 4294967295]\n")
        << slurp(trace).substr(0, 400);
    EXPECT_EQ(python_read(trace, "d['values']['test.work']"), "[1, 2, 4]\n");
    EXPECT_EQ(python_read(trace, "'test.early' in d['zones']"), "False\n");
    EXPECT_EQ(python_read(trace, "(d['zones']['test.scope'], d['values']['pool.used'], d['zones']['frame'])"),
              "(1, [4242], 2)\n");
    EXPECT_EQ(python_read(trace, "[t[1] for t in d['threads'].values()].count('tracer two')"), "1\n");
    EXPECT_EQ(python_read(trace, "(len(d['threads']), 'late' in [t[1] for t in d['threads'].values()])"),
              "(1024, False)\n");
}

TEST(FrameTrace, StallCpuLinesLargestFirstAtMostSix) {
    std::vector<ThreadCpu> before, after;
    for (uint64_t i = 1; i <= 8; ++i) {
        before.push_back({"t" + std::to_string(i), i, 1000000});
        after.push_back({"t" + std::to_string(i), i, 1000000 + i * 1000000});
    }
    after[7].cpu_ns = 0;                         // went back: left out
    after.push_back({"new", 99, 5000000000ull}); // not in the baseline: left out
    const std::string text = describe_stall_cpu(before, after);
    EXPECT_EQ(text.rfind("    cpu t7               7.0 ms\n", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
    EXPECT_EQ(text.find("t8"), std::string::npos);
    EXPECT_EQ(text.find("new"), std::string::npos);
}

TEST(TraceSites, SitesValueSplitsAtCommasAndSpaces) {
    EXPECT_EQ(parse_trace_sites("0x7100001000, 0x7100002000"),
              (std::vector<uint64_t>{0x7100001000, 0x7100002000}));
    EXPECT_EQ(parse_trace_sites("0"), std::vector<uint64_t>{});
    EXPECT_EQ(parse_trace_sites(" 16,,x9 0x10"), (std::vector<uint64_t>{16, 16}));
}

TEST(TraceSites, PeekPieces) {
    const auto items = parse_trace_peek("x0+0x38, sp-16 x31 x40 y1 sp x7-8");
    std::vector<std::pair<int32_t, int64_t>> got;
    for (const auto& i : items)
        got.emplace_back(i.reg, i.offset);
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, int64_t>>{{0, 56}, {31, -16}, {31, 0}, {31, 0}, {7, -8}}));
}

TEST(TraceSites, ArmedSitesAreMidHooksAndLogged) {
    qorn_test::LogCapture log(LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    const size_t hooks = hook_count();
    set_setting("diag", "trace_sites", "0");
    EXPECT_EQ(arm_trace_sites(), 0u);
    EXPECT_TRUE(log.lines("trace").empty());
    set_setting("diag", "trace_sites", "0x7100001000, 0x7100002000");
    EXPECT_EQ(arm_trace_sites(), 2u);
    EXPECT_EQ(hook_count(), hooks + 2);
    EXPECT_TRUE(log.has("2 trace sites armed ([diag] trace_sites)", "trace"));
}
