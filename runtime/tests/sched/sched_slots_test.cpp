// Runtime processes on one machine take different console-core slots through named locks.
#include "platform/cpu_topology.h"
#include "slot_probe_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

using namespace sched_test;

#ifndef DEMO_TITLE
TEST(CoreSlots, TwoProcessesTakeDifferentSlotsAndADeadHolderFreesIt) {
    std::string dir = setup("two");
    if (zelk::platform::read_host_cores().cores.size() < 7)
        GTEST_SKIP() << "fewer than two slots of three cores";
    Probe a(dir + "/a.log");
    Probe b(dir + "/b.log");
    ASSERT_EQ(a.result.enabled, 1);
    ASSERT_EQ(b.result.enabled, 1);
    EXPECT_EQ(a.result.slot, 0);
    EXPECT_EQ(b.result.slot, 1);
    EXPECT_EQ(a.result.cores & b.result.cores, 0u);
    EXPECT_TRUE(a.log_has("console cores: slot 0 of "));
    EXPECT_TRUE(b.log_has("console cores: slot 1 of "));
    // The lock file has the slot's name in the runtime folder.
    EXPECT_TRUE(sched_test::fs::exists(dir + "/zelk_core_slot_0"));

    // A holder that dies without cleaning up leaves its slot free for the next process.
    a.kill_hard();
    Probe c(dir + "/c.log");
    EXPECT_EQ(c.result.slot, 0);
}

TEST(CoreSlots, ThirdProcessSharesWhenEveryProcessorSlotIsHeld) {
    std::string dir = setup("three");
    // Processor slots of six processors; with pick = top the fastest-core slots are skipped.
    setenv("ZELK_SCHED_PICK", "top", 1);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 12 || n > 17) GTEST_SKIP() << "needs 12 to 17 processors for exactly two slots";
    Probe a(dir + "/a.log");
    Probe b(dir + "/b.log");
    Probe c(dir + "/c.log");
    EXPECT_EQ(a.result.slot, 0);
    EXPECT_EQ(b.result.slot, 1);
    EXPECT_EQ(c.result.slot, -1);
    EXPECT_TRUE(a.log_has("console cores in processor slot 0 of 2"));
    EXPECT_TRUE(b.log_has("console cores in processor slot 1 of 2"));
    EXPECT_TRUE(
        c.log_has("every processor slot is held by other processes: sharing the top of the affinity mask"));
    EXPECT_EQ(a.result.cores & b.result.cores, 0u);
}

#endif

#ifdef DEMO_TITLE
namespace {

// Runs the demo title headless in a copy of its run folder; returns its log.
std::string run_demo(const std::string& dir) {
    // The build's shader records only, not the pack a run in the build folder leaves beside them.
    for (const char* part : {"Tervalis.ini", "exefs", "romfs", "shader_cache/spirv"}) {
        fs::create_directories((fs::path(dir) / part).parent_path());
        fs::copy(fs::path(DEMO_RUN_DIR) / part, fs::path(dir) / part, fs::copy_options::recursive);
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(DEMO_TITLE, DEMO_TITLE, "--headless", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(dir + "/zelk.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

} // namespace

TEST(CoreSlots, DemoTitleTakesTheNextSlotOrShares) {
    std::string dir = setup("demo");
    if (zelk::platform::read_host_cores().cores.size() < 7)
        GTEST_SKIP() << "fewer than two slots of three cores";
    Probe holder(dir + "/holder.log");
    ASSERT_EQ(holder.result.slot, 0);
    fs::create_directories(dir + "/run1");
    std::string log = run_demo(dir + "/run1");
    EXPECT_NE(log.find("sched: console cores: slot 1 of "), std::string::npos) << log.substr(0, 4000);
    holder.release();

    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 12 || n > 17) GTEST_SKIP() << "needs 12 to 17 processors for exactly two processor slots";
    setenv("ZELK_SCHED_PICK", "top", 1);
    Probe a(dir + "/a.log"), b(dir + "/b.log");
    fs::create_directories(dir + "/run2");
    log = run_demo(dir + "/run2");
    EXPECT_NE(
        log.find(
            "sched: every processor slot is held by other processes: sharing the top of the affinity mask"),
        std::string::npos)
        << log.substr(0, 4000);
}
#endif
