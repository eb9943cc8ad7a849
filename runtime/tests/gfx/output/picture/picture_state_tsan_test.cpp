// The output state's sequence-counted record under ThreadSanitizer: readers on other threads
// while the game's threads publish window metadata and vi luminance and the render thread whole
// records. No reader may see a record that mixes two publishes, and nothing may race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gfx/output/picture/output_settings.h"

using namespace zelk::gfx;

TEST(OutputStateTsan, ReadersNeverSeeMixedRecordsWhileThreadsPublish) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> running{0};
    std::atomic<bool> torn{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            running.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            while (!stop.load()) {
                const OutputState s = get_output_state();
                // Whole records publish peak = 2 x paper white; the setters keep both fields.
                if (s.peak_nits != s.paper_white_nits * 2) torn = true;
            }
        });
    OutputState first;
    first.paper_white_nits = 100;
    first.peak_nits = 200;
    set_output_state(first);
    while (running.load() < 3)
        std::this_thread::yield();
    go = true;
    std::thread game([&] {
        const float display[10] = {0, 0, 0, 0, 0, 0, 0, 0, 1000, 0};
        const float content[2] = {800, 200};
        for (int i = 0; i < 300; ++i) {
            set_window_hdr(i % 3, display, content);
            set_content_luminance(uint32_t(i & 1), 0, uint32_t(100 + i));
        }
    });
    for (uint32_t i = 1; i < 3000; ++i) {
        OutputState s = get_output_state();
        s.paper_white_nits = float(100 + i);
        s.peak_nits = float(200 + 2 * i);
        set_output_state(s);
    }
    game.join();
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(get_output_state().paper_white_nits * 2, get_output_state().peak_nits);
}
