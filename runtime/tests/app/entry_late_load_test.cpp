// The runtime loaded with dlopen by a program that does not link it: the demo title runs
// through it to its end, every area's check holding.
#include "entry_test_support.h"

#include <gtest/gtest.h>

using namespace entry_test;

TEST(LateLoad, DemoTitleRunsThroughADlopenedRuntime) {
    ScratchDir dir;
    copy_demo_run(dir.path, {"Tervalis.ini", "exefs", "romfs", "mods", "shader_cache/spirv"});
    ChildResult r =
        run_child(LATE_LOAD_PROBE, {QORN_RT_LIBRARY, DEMO_TITLE_MODULE, "--headless"}, dir.path.string());
    EXPECT_EQ(r.err.find("static TLS"), std::string::npos) << r.err;
    ASSERT_EQ(r.code, 0) << r.err;
    std::string log = read_file(dir / "zelk.log");
    for (const char* area : {"demo: kernel: ", "demo: ipc: ", "demo: files: "})
        EXPECT_NE(log.find(area), std::string::npos) << area << "\n" << log;
}
