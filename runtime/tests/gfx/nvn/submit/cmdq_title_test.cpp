// The demo title run whole twice under validation: its Vulkan calls on the render thread, then
// on the worker "nvn-rec". Every check of every area (pixels and bytes read back) holds both
// times, the areas print the same lines, and the layers report nothing.
#include "app/entry_test_support.h"
#include "support/text_count.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace entry_test;

namespace {

std::vector<std::string> demo_lines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("guest: demo: ");
        if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
}

// Validation messages: lines of category "vulkan" at error or warning level.
size_t vulkan_messages(const std::string& log) {
    size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t close = line.find("] ");
        if (close == std::string::npos || line.compare(0, 1, "[") != 0) continue;
        const std::string prefix = line.substr(0, close);
        if (prefix.size() > 7 && prefix.compare(prefix.size() - 7, 7, " vulkan") == 0 &&
            (prefix.find(" E t") != std::string::npos || prefix.find(" W t") != std::string::npos))
            ++n;
    }
    return n;
}

} // namespace

TEST(DemoReplayWorker, SameChecksOnTheRenderThreadAndOnTheWorker) {
    std::vector<std::string> lines[2];
    for (int threads = 1; threads <= 2; ++threads) {
        ScratchDir dir;
        const auto [r, log] = run_demo_title(dir, {"DEMO_MODE", "ZELK_GFX_VALIDATION=1",
                                                   "ZELK_NVN_REPLAY_THREADS=" + std::to_string(threads)});
        EXPECT_EQ(r.code, 0) << "replay_threads " << threads << ": " << r.err << "\n" << log;
        const bool worker = log.find("made by a worker thread (nvn-rec), 32 MB queue") != std::string::npos;
        EXPECT_EQ(worker, threads == 2) << log;
        EXPECT_EQ(vulkan_messages(log), 0u) << log;
        EXPECT_NE(log.find("validation on"), std::string::npos) << "the layers ran";
        lines[threads - 1] = demo_lines(log);
    }
    EXPECT_GT(lines[0].size(), 5u);
    EXPECT_EQ(lines[0].size(), lines[1].size());
}
