// Sixteen threads asking at once for parts nobody has built: each part is built once, by the
// first asker, and every other asker gets the same part (under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gfx/nvn/pipelines/compile_threads.h"
#include "gfx/nvn/pipelines/gpl_link.h"

using namespace zelk::nvn;

TEST(PartsTsan, SixteenThreadsAskingForOneNewPartBuildItOnce) {
    for (int round = 0; round < 20; ++round) {
        const std::string key = "V" + std::string(160, char(round));
        std::atomic<int> built{0};
        std::vector<VkPipeline> got(16, VK_NULL_HANDLE);
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 16)
                    std::this_thread::yield();
                got[size_t(i)] = gpl_schedule_parts(key, i % 2 == 0, [&] {
                    built.fetch_add(1);
                    return reinterpret_cast<VkPipeline>(uintptr_t(0x1000 + round));
                });
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(built.load(), 1) << round;
        for (VkPipeline p : got)
            EXPECT_EQ(p, reinterpret_cast<VkPipeline>(uintptr_t(0x1000 + round))) << round;
    }
    // Without a device nothing is destroyed at the end; the table is emptied.
    gpl_finish();
}
