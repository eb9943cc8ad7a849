// The demo title run whole: its command buffer records into pool memory, its memory callback
// runs once, and the getters and handles hold what the console's books say.
#include "../app/entry_test_support.h"

#include <gtest/gtest.h>

using namespace entry_test;

TEST(DemoNvnCommandLists, RecordsIntoPoolMemoryWithTheGamesCallback) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("guest: demo: nvn command lists: ten barriers into a 64-byte chunk ran the memory callback once "
                       "(asked 512), which added 1024 bytes: 16 used; handle 0x"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("dropped the first; a copy charged only the live list; finalized"), std::string::npos);
    EXPECT_NE(log.find("guest: demo: every check held"), std::string::npos);
}
