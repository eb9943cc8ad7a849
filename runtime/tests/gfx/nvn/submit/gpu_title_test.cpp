// The demo title run whole: recorded lists go to the GPU with fences, nvnSyncWait waits for
// them, and the back end goes down at the run's end with nothing queued.
#include "app/entry_test_support.h"

#include <gtest/gtest.h>

using namespace entry_test;

TEST(DemoNvnGpu, SubmitsFencesWaitsAndTearsDownEmpty) {
    ScratchDir dir;
    // Every frame over 10 us is a slow frame: the spike lines name the presenting thread's CPU time.
    const auto [r, log] = run_demo_title(dir, {"DEMO_MODE", "ZELK_DIAG_HITCH_MS=0.01"});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find(", presenting thread on the CPU "), std::string::npos) << log;
    EXPECT_NE(log.find("guest: demo: nvn gpu: 3 recorded lists submitted in one call and fenced, waited for "
                       "with no limit; "
                       "20 frames of submit, fence, zero-time poll (never waiting) and wait; finish left "
                       "nothing pending"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("NVN back end up on "), std::string::npos);
    // The start-up registered the device clients: the pipeline cache's ran before the loader.
    EXPECT_NE(log.find("NVIDIA shader disk cache: "), std::string::npos) << log;
    EXPECT_NE(log.find("guest: demo: pool import: 2 pools of 64 KiB in the heap with a buffer each"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("plans released, 0 copy buffers left"), std::string::npos) << log;
    EXPECT_NE(log.find("guest: demo: pool buffers: a dispatch ("), std::string::npos) << log;
    EXPECT_NE(log.find("guest: demo: textures: a virtual-pool texture follows its mappings"),
              std::string::npos)
        << log;
    // What the demo's draws and dispatches read and wrote came from its pools, never the fall-backs.
    EXPECT_EQ(log.find("is not in an importable memory pool"), std::string::npos) << log;
    EXPECT_EQ(log.find("pool import fallback"), std::string::npos) << log;
    EXPECT_NE(log.find(": render queue 0, deferred destroys 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("memory allocator destroyed with"), std::string::npos)
        << "the back end freed its buffers first";
}
