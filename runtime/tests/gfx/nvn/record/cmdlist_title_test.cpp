// The demo title run whole: its command buffer records into pool memory, its memory callback
// runs once, and the getters and handles hold what the console's books say; its recording area
// records through the entry points and submits the finished list.
#include "app/entry_test_support.h"

#include <gtest/gtest.h>

using namespace entry_test;

TEST(DemoNvnCommandLists, RecordsIntoPoolMemoryWithTheGamesCallback) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(
        log.find(
            "guest: demo: nvn command lists: ten barriers into a 64-byte chunk ran the memory callback once "
            "(asked 512), which added 1024 bytes: 16 used; handle 0x"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("dropped the first; a copy charged only the live list; finalized"), std::string::npos);
    // The recording area of the same run: entry points, the callback's refill, and the finished
    // list submitted on a queue whose fence then signals.
    EXPECT_NE(
        log.find(
            "guest: demo: nvn recording: viewport, scissor, blend and vertex-buffer binds overflowed a "
            "64-byte block once; the callback added 1024 bytes; a clear and a draw left 40 used; handle 0x"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("control used 80; submitted and fenced, the fence signalled"), std::string::npos)
        << log;
    EXPECT_NE(log.find("guest: demo: every check held"), std::string::npos);
}
