// The demo title run whole: its own kernel, service and file checks, the exit code taken from
// the guest's X0, and the [boot] deadline on a guest that never returns.
#include "../app/entry_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace entry_test;

namespace {

// `extra_ini` is appended to the run folder's Tervalis.ini (a later key wins).
DemoRun run_demo(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& extra_ini = "") {
    ScratchDir dir;
    copy_demo_run(dir.path);
    if (!extra_ini.empty()) {
        std::ofstream ini(dir / "Tervalis.ini", std::ios::app);
        ini << "\n" << extra_ini << "\n";
    }
    DemoRun run;
    run.child = run_child(DEMO_TITLE, args, dir.path.string(), env);
    run.log = read_file(dir / "zelk.log");
    return run;
}

} // namespace

TEST(DemoKernel, GuestThreadsServicesAndFilesPassEveryCheck) {
    DemoRun run = run_demo({"--headless"}, {"DEMO_MODE"});
    EXPECT_EQ(run.child.code, 0) << run.child.err << "\n" << run.log;
    EXPECT_NE(run.log.find("SVC handlers registered"), std::string::npos);
    EXPECT_NE(run.log.find("is now the guest main thread"), std::string::npos);
    EXPECT_NE(run.log.find("guest: demo: kernel: 4 guest threads moved 4000 items (sum 4002000)"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find(
                  "guest: demo: ipc: sm: gave fsp-srv and the stub hidbus (its answer 0xbcbd5); fsp-srv as a "
                  "domain: object 1 opened the RomFS storage as object 2"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("guest: demo: files: read the "), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("/data/greeting.txt from the mod matched"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("fs: RomFS scan: 4 game files, 1 mod(s) replacing 1"), std::string::npos)
        << run.log;
    EXPECT_NE(
        run.log.find("guest: demo: system: appletOE gave message 15 (its event set, then clear once read), "
                     "operation mode docked, desired language en-US; acc:u0 last user "
                     "00000000000000017a656c6b75736572; time:u user clock at "),
        std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("; set language en-US"), std::string::npos) << run.log;
    EXPECT_NE(
        run.log.find(
            "guest: demo: input: hid mapped at 0x6000400000; player 1 style set 1, A pressed at sample "),
        std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("rings 1-5 empty; handheld entry style set 0; samples "), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("LED pattern of player 5 0x9; vibration value read back"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find(
                  "guest: demo: jc2 mouse: range 1920x1080, pointer 960,540 lifted (attributes 0) in rings 0 "
                  "and 1, ring 2 empty; SetNmousePointerPosition(-5, 900) gave 0,900 at sample "),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("guest: demo: every check held"), std::string::npos);
}

// The title's settings reach the guest through the services: language, mode and user all move
// (the title names en-US and fr as its languages).
TEST(DemoKernel, SystemCheckSeesTheTitlesSettings) {
    DemoRun run = run_demo(
        {"--headless"}, {"DEMO_MODE"},
        "[title]\nsupported_languages = 0x6\n[system]\nlanguage = fr\n[am]\noperation_mode = handheld\n"
        "[account]\nuid = 0123456789abcdef-00112233445566aa");
    EXPECT_EQ(run.child.code, 0) << run.child.err << "\n" << run.log;
    EXPECT_NE(run.log.find("operation mode handheld, desired language fr; acc:u0 last user "
                           "0123456789abcdef00112233445566aa; time:u user clock at "),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("; set language fr\n"), std::string::npos) << run.log;
}

// Without its mod the title reads the game's own greeting: its file check must notice.
TEST(DemoKernel, FileCheckFailsWhenTheModIsMissing) {
    DemoRun run = run_demo({"--headless"}, {"DEMO_MODE"}, "[fs]\nmods = no-such-mods-folder");
    EXPECT_EQ(run.child.code, 49) << run.child.err << "\n" << run.log;
    EXPECT_NE(run.log.find("guest: demo: files: /data/greeting.txt holds other bytes than expected"),
              std::string::npos)
        << run.log;
}

TEST(DemoKernel, ExitCodeIsTheLowByteOfX0) {
    DemoRun run = run_demo({"--headless"}, {"DEMO_MODE=x0-1ff"});
    EXPECT_EQ(run.child.code, 255) << run.child.err;
}

TEST(DemoKernel, GuestThatNeverReturnsEndsAtTheDeadlineWith124) {
    DemoRun run = run_demo({"--headless", "--max-seconds", "1"}, {"DEMO_MODE=spin"});
    // The copy's INI has no deadline of its own: only the one-second one can end the run.
    EXPECT_EQ(run.child.code, 124) << run.child.err;
}
