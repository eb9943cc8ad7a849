// Serial stress: four threads submit at once under each batching mode, with and without
// asynchronous submits. Serials stay unique and increasing, completion never goes back, slots
// are reused many times, and no destroy deferred during a submission runs before it completed.
#include "gfx/support/gpu_support.h"

#include <algorithm>
#include <set>
#include <thread>

using namespace gputest;

namespace {

// 250 a thread keeps the default run in seconds; NVN_GPU_STRESS_PER_THREAD=2500 runs the full count.
int per_thread() {
    const char* n = std::getenv("NVN_GPU_STRESS_PER_THREAD");
    return n ? std::atoi(n) : 250;
}

// Both fields are setting texts handed to the configuration unchanged; they also build the name of
// each test case.
struct Mode {
    const char* async;
    const char* batch;
};

class NvnGpuStress : public GpuTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(NvnGpuStress, SerialsSlotsAndDestroys) {
    up({{"nvn", "async_submit", GetParam().async}, {"nvn", "submit_batch", GetParam().batch}});
    constexpr int kThreads = 4;
    const int n = per_thread();
    std::atomic<bool> stop{false};
    std::atomic<int> went_back{0}, early{0}, ran{0};
    // The watcher samples the completed serial for the whole run and counts each reading lower
    // than the one before.
    std::thread watcher([&] {
        uint64_t last = 0;
        while (!stop.load()) {
            const uint64_t c = completed_serial();
            if (c < last) went_back.fetch_add(1);
            last = c;
            std::this_thread::yield();
        }
    });
    // There is one list per thread, all created before the threads start, so each thread appends
    // to its own without a lock.
    std::vector<std::vector<uint64_t>> serials(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < n; ++i) {
                const uint64_t s = queue_submit(
                    [&](Frame& f) {
                        fill(f.cmd, target().buffer, static_cast<uint32_t>(f.serial));
                        // The serial is copied into the job, since the Frame may be gone when it
                        // runs.
                        defer_destroy([&, want = f.serial] {
                            if (completed_serial() < want) early.fetch_add(1);
                            ran.fetch_add(1);
                        });
                    },
                    std::string(GetParam().async) == "false", false);
                serials[t].push_back(s);
                // Every 64th submission is waited for: with 250 a thread, those at i = 63, 127 and
                // 191.
                if (i % 64 == 63) {
                    EXPECT_TRUE(sync_wait(s, UINT64_MAX)); // fence waits mixed in, as a game's
                }
            }
        });
    for (auto& th : threads)
        th.join();
    // Waiting for the last serial covers a thread's earlier ones, as they increase.
    for (const auto& v : serials)
        EXPECT_TRUE(sync_wait(v.back(), UINT64_MAX));
    finish();
    // Destroys that are due but not yet run are run here, so that ran is complete when it is
    // checked.
    run_on_render_thread([] { run_deferred_destroys(); });
    // The watcher must be joined before went_back is read and before the locals it uses go away.
    stop = true;
    watcher.join();

    std::set<uint64_t> all;
    for (const auto& v : serials) {
        // is_sorted accepts equal neighbours and adjacent_find rules them out, so together they
        // demand strictly increasing serials.
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end());
        all.insert(v.begin(), v.end());
    }
    // The set drops duplicates, so a full size means none occurred. With 1 as the smallest and the
    // total as the largest, the serials are exactly 1 to 1000 in the default run, without a gap.
    EXPECT_EQ(all.size(), size_t(kThreads) * n) << "every serial handed out once";
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), uint64_t(kThreads) * n);
    // A per-thread count set too low for the number of slots fails here.
    EXPECT_GT(all.size(), size_t(kSubmitSlots) * 4) << "slots are reused many times";
    EXPECT_GE(completed_serial(), *all.rbegin());
    EXPECT_EQ(went_back.load(), 0);
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(ran.load(), kThreads * n);
}

INSTANTIATE_TEST_SUITE_P(Modes, NvnGpuStress,
                         ::testing::Values(Mode{"true", "1"}, Mode{"true", "4"}, Mode{"true", "frame"},
                                           Mode{"false", "1"}, Mode{"false", "4"}, Mode{"false", "frame"}),
                         [](const auto& info) {
                             return std::string(std::string(info.param.async) == "true" ? "async_"
                                                                                        : "sync_") +
                                    "batch_" + info.param.batch;
                         });

} // namespace
