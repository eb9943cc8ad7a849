// The launcher's window under a virtual display (xvfb-run with a window
// manager): its title, its size at start and its minimum size, and the page
// loaded again when its web process is killed.
#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace tervalis {
namespace {

TEST(Window, TitleSizeAndMinimumUnderXvfb) {
    for (const char* tool : {"xvfb-run", "openbox", "xdotool", "xwininfo"})
        if (testing::run_command(std::string("command -v ") + tool).empty())
            GTEST_SKIP() << tool << " is not installed";
    testing::TempDir home;
    const std::string out = testing::run_command("xvfb-run -a -s '-screen 0 1600x1000x24 -noreset' " +
                                                 testing::shell_quote(QORN_TEST_DIR "/window_check.sh") +
                                                 " " + testing::shell_quote(TERVALIS_LAUNCHER_EXE) + " " +
                                                 testing::shell_quote(home.path().string()) +
                                                 (TERVALIS_FULL_PAGE ? "" : " builtin") + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex("title (.*)\nWidth (\\d+) Height (\\d+) \nWidth (\\d+) Height (\\d+)")))
        << out;
    EXPECT_EQ(m[1], "Tervalis");
    EXPECT_EQ(std::stoi(m[2]), 1080);
    EXPECT_EQ(std::stoi(m[3]), 720);
    EXPECT_GE(std::stoi(m[4]), 860) << out;
    EXPECT_GE(std::stoi(m[5]), 560) << out;
    // The page came from the embedded table through the window's scheme.
    EXPECT_NE(out.find("[window] page loaded: Tervalis"), std::string::npos) << out;
    // Its web process was killed: said in the log, and the page loaded again.
    EXPECT_NE(out.find("[window] the page's web process crashed: loading the page again\n"),
              std::string::npos)
        << out;
    const auto first = out.find("[window] page loaded: Tervalis");
    EXPECT_NE(out.find("[window] page loaded: Tervalis", first + 1), std::string::npos) << out;
    // Its script called through the message handler; the page asks for the
    // locales only once the game status has been answered. A build without npm
    // embeds the small built-in page, which has no script.
    if (!TERVALIS_FULL_PAGE) return;
    EXPECT_NE(out.find("[window] command from the page: game_status\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[window] command from the page: list_locales\n"), std::string::npos) << out;
}

} // namespace
} // namespace tervalis
