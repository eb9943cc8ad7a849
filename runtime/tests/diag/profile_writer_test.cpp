// The profile writer of an instrumented build: this program provides the profiling run time's
// write function itself, so the runtime's weak reference reaches it. It is called once per
// process and its result is logged.
#include "diag/run_summary.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace {
int g_calls = 0;
int g_result = 0;
} // namespace

extern "C" int __llvm_profile_write_file(void) {
    ++g_calls;
    return g_result;
}

TEST(ProfileWriter, CalledOnceAndAFailureIsAWarning) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    g_result = 3;
    zelk::write_profile_counters();
    zelk::write_profile_counters();
    EXPECT_EQ(g_calls, 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("profile counters could not be written (error 3)"), std::string::npos) << text;
}

TEST(ProfileWriter, SuccessSaysWhereTheFileWent) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    zelk::write_profile_counters();
    EXPECT_EQ(g_calls, 1);
    EXPECT_NE(
        log.text().find(
            "profile counters written (LLVM_PROFILE_FILE, default default.profraw in the working folder)"),
        std::string::npos);
}
