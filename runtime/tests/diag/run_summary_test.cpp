// The run-state description names the logging stubs the game reached and ends every item with a
// line break; finish_runtime runs once per started runtime and stops the watchers it owns.
#include "diag/run_summary.h"

#include "diag/watchdog.h"
#include "guest/hle_thunks.h"

#include <gtest/gtest.h>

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
