// The run-state description names the logging stubs the game reached and ends every item with a
// line break; finish_runtime runs once per started runtime and stops the watchers it owns.
#include "diag/run_summary.h"

#include "diag/watchdog.h"
#include "guest/hle_thunks.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace zelk;

TEST(RunSummary, StubLinesAndCounts) {
    std::string text = describe_run_state();
    EXPECT_EQ(text.find("hle stub called"), std::string::npos) << text;
    EXPECT_NE(text.find(" logging stubs (0 called)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ipc: no service requests\n"), std::string::npos) << text;

    const uint64_t stub = register_hle_function("nnTestLoggingStub", nullptr);
    register_hle_function("nnTestUncalledStub", nullptr);
    hle_record_at(stub)->calls += 3;
    text = describe_run_state();
    EXPECT_NE(text.find("\nhle stub called 3x: nnTestLoggingStub\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("nnTestUncalledStub"), std::string::npos) << text;
    EXPECT_NE(text.find(" logging stubs (1 called)\n"), std::string::npos) << text;
    for (const char* item : {"\nlifted modules: ", "\nc++ exceptions: ", "\nlifted functions: "})
        EXPECT_NE(text.find(item), std::string::npos) << item;
    EXPECT_EQ(text.back(), '\n');
}

TEST(RunSummary, FinishRunsOnceAndStopsTheWatchdog) {
    WatchdogOptions options;
    options.threshold_s = 600.0;
    options.report_path = "";
    options.poll_ms = 5;
    start_watchdog(options);
    ASSERT_TRUE(watchdog_running());
    runtime_start_state().started = true;
    finish_runtime();
    EXPECT_FALSE(runtime_start_state().started);
    EXPECT_FALSE(watchdog_running());
    start_watchdog(options);
    finish_runtime(); // not started: nothing happens, the watchdog stays
    EXPECT_TRUE(watchdog_running());
    stop_watchdog();
}

// A game that reaches many stubs has a summary far over the log's 2000-byte line: every line of
// it stays a log line of its own, whole.
TEST(RunSummary, TheLoggedSummaryKeepsEveryLineWhole) {
    qorn_test::LogCapture log(LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    std::vector<std::string> names;
    for (int i = 0; i < 80; ++i) {
        names.push_back("nnTestSummaryStub_with_a_long_mangled_name_" + std::to_string(i));
        hle_record_at(register_hle_function(names.back().c_str(), nullptr))->calls += uint64_t(i) + 1;
    }
    const std::string text = describe_run_state();
    ASSERT_GT(text.size(), 4000u);
    runtime_start_state().started = true;
    finish_runtime();
    std::vector<std::string> logged = log.lines("runtime");
    ASSERT_FALSE(logged.empty());
    const auto head = std::find(logged.begin(), logged.end(), "end-of-run summary:");
    ASSERT_NE(head, logged.end());
    std::istringstream in(text);
    auto at = head + 1;
    for (std::string line; std::getline(in, line); ++at) {
        ASSERT_NE(at, logged.end()) << "missing: " << line;
        EXPECT_EQ(*at, line);
    }
    for (int i = 0; i < 80; ++i)
        EXPECT_TRUE(
            log.has("runtime: hle stub called " + std::to_string(i + 1) + "x: " + names[size_t(i)] + "\n"));
}
