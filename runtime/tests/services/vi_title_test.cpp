// The demo title run whole: its display part opens "Default", makes a stray layer with its
// native window and waits on the vsync event thirty times, and the vsync thread started once.
#include "../app/entry_test_support.h"

#include <gtest/gtest.h>

using namespace entry_test;

TEST(DemoVi, TheDisplayPartRunsAndTheVsyncThreadStartsOnce) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir, {"DEMO_MODE"});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("guest: demo: vi: display \"Default\" "), std::string::npos) << log;
    EXPECT_NE(log.find("with its native window, 30 vsync waits took "), std::string::npos) << log;
    size_t starts = 0;
    for (size_t at = log.find("display vsync: 60 Hz event started"); at != std::string::npos;
         at = log.find("display vsync: 60 Hz event started", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1u);
}
