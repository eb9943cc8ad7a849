// The demo title run whole: its guest code reaches NVN through the SDK's nvnBootstrapLoader
// and passes its NVN checks.
#include "app/entry_test_support.h"

#include <gtest/gtest.h>

using namespace entry_test;

TEST(DemoNvn, GuestCodeMakesDeviceQueueSyncPoolBufferAndEvent) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(
        log.find(
            "nvn: NVN shell installed: 544 entry points (2 implemented, 542 logging stubs), 37 object sizes"),
        std::string::npos);
    EXPECT_NE(log.find("nvn: NVN back end installed: "), std::string::npos);
    EXPECT_EQ(log.find("implementation of "), std::string::npos) << "a registration failed its check";
    EXPECT_NE(log.find("guest: demo: nvn: nvnBootstrapLoader gave nvnDeviceGetProcAddress at 0x74"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("pool at 0x78"), std::string::npos);
    EXPECT_NE(log.find("event word 7; virtual pool at 0x200000000000;"), std::string::npos);
    // The cache-save thread's periodic report: pipeline-library and compute-ahead progress.
    EXPECT_NE(log.find("nvn-cache-save] nvn.gpl: libraries so far: "), std::string::npos) << log;
    EXPECT_NE(log.find("nvn-cache-save] nvn.pipe: compute pipelines ahead: "), std::string::npos);
    EXPECT_NE(log.find("guest: demo: every check held"), std::string::npos);
}
