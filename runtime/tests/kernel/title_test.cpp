// The demo title run whole: its own kernel checks, the exit code taken from the guest's X0,
// and the [boot] deadline on a guest that never returns.
#include "../core/entry_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace entry_test;
namespace fs = std::filesystem;

namespace {

struct DemoRun {
    ChildResult result;
    std::string log;
    double seconds = 0;
};

DemoRun run_demo(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ScratchDir dir;
    for (const char* part : {"Tervalis.ini", "exefs", "romfs"})
        fs::copy(fs::path(DEMO_RUN_DIR) / part, dir.path / part, fs::copy_options::recursive);
    auto t0 = std::chrono::steady_clock::now();
    DemoRun run;
    run.result = run_child(DEMO_TITLE, args, dir.path.string(), env);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.log = read_file(dir / "zelk.log");
    return run;
}

} // namespace

TEST(DemoKernel, GuestThreadsWaitsAndArbitrationPassEveryCheck) {
    DemoRun run = run_demo({"--headless"}, {"DEMO_MODE"});
    EXPECT_EQ(run.result.code, 0) << run.result.err << "\n" << run.log;
    EXPECT_NE(run.log.find("SVC handlers registered"), std::string::npos);
    EXPECT_NE(run.log.find("is now the guest main thread"), std::string::npos);
    EXPECT_NE(run.log.find("guest: demo: kernel: 4 guest threads moved 4000 items (sum 4002000)"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("guest: demo: every check held"), std::string::npos);
}

TEST(DemoKernel, ExitCodeIsTheLowByteOfX0) {
    DemoRun run = run_demo({"--headless"}, {"DEMO_MODE=x0-1ff"});
    EXPECT_EQ(run.result.code, 255) << run.result.err;
}

TEST(DemoKernel, GuestThatNeverReturnsEndsAtTheDeadlineWith124) {
    DemoRun run = run_demo({"--headless", "--max-seconds", "1"}, {"DEMO_MODE=spin"});
    EXPECT_EQ(run.result.code, 124) << run.result.err;
    EXPECT_LT(run.seconds, 2.0);
}
