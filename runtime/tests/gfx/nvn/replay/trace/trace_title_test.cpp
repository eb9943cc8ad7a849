// The demo title with a traced frame: the trace prints each traced submission's frame line and
// numbers its draws, the snapshot after the first draw and the traced draws' targets are
// written at the present as PNG files that Python's zlib and struct read; without a trace key
// no trace line and no file. Exit 0: every check of the demo held with the trace on.
#include "app/entry_test_support.h"
#include "support/png_pixels.h"
#include "support/text_count.h"

#include <gtest/gtest.h>

using namespace entry_test;

namespace {

std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir,
                                                  const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

bool python_reads(const std::filesystem::path& png) {
    return qorn_test::read_png_pixels(png).width > 0;
}

} // namespace

TEST(DemoTrace, TracedFramesWriteTheirSnapshotsAtThePresent) {
    ScratchDir dir;
    const auto [r, log] =
        run_demo_title(dir, {"DEMO_MODE", "ZELK_NVN_TRACE_FRAME=0,100000", "ZELK_NVN_TRACE_SNAP=1"});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    // The demo's drawing areas run before its first present: frame 0.
    EXPECT_GE(qorn_test::count_of(log, "---- frame 0 ----"), 1u) << log;
    EXPECT_EQ(qorn_test::count_of(log, "---- frame 1 ----"), 0u);
    const size_t draws = qorn_test::count_of(log, "draw #1 vs ");
    const size_t snapshots = qorn_test::count_of(log, "snapshot after draw 1: ");
    EXPECT_GE(draws, 1u) << log;
    EXPECT_EQ(snapshots, draws) << "a snapshot after every traced submission's first draw";
    // Every traced draw is followed by its state and its viewport.
    EXPECT_EQ(qorn_test::count_of(log, "    poly mode "), qorn_test::count_of(log, "draw #")) << log;
    EXPECT_EQ(qorn_test::count_of(log, "    viewport "), qorn_test::count_of(log, "draw #")) << log;
    const auto snaps = files_starting(dir.path, "snap_d1_t");
    const auto targets = files_starting(dir.path, "trace_t");
    ASSERT_FALSE(snaps.empty()) << log;
    ASSERT_FALSE(targets.empty()) << log;
    for (const auto& f : snaps)
        EXPECT_TRUE(python_reads(f)) << f;
    for (const auto& f : targets)
        EXPECT_TRUE(python_reads(f)) << f;
}

TEST(DemoTrace, NoTraceKeyNoTraceLineAndNoFile) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_EQ(log.find("nvn.trace"), std::string::npos);
    EXPECT_TRUE(files_starting(dir.path, "snap_").empty());
    EXPECT_TRUE(files_starting(dir.path, "trace_t").empty());
}
