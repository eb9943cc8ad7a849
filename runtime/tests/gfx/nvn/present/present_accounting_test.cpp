// The game's present reaches the frame accounting on a real back end (lavapipe): the first
// thread to present becomes the presenting thread, whose CPU clock the spike records read, and
// each present stamps the frame and raises the longest gap between the game's presents.
#include "gfx/support/gpu_support.h"

#include "diag/frame_time.h"
#include "diag/load_samples.h"
#include "gfx/nvn/api/nvn_window.h"
#include "gfx/nvn/present/present_path.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture.h"
#include "platform/threads.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace gputest;

namespace {

class PresentAccounting : public GpuTest {};

// Spends ms of the calling thread's own CPU time.
void burn_cpu_ms(double ms) {
    const uint64_t until = zelk::platform::current_thread_cpu_time_ns() + static_cast<uint64_t>(ms * 1e6);
    volatile uint64_t sink = 0;
    while (zelk::platform::current_thread_cpu_time_ns() < until)
        for (int i = 0; i < 1000; ++i)
            sink = sink + static_cast<uint64_t>(i);
}

} // namespace

// Each frame the game thread computes for 25 ms of CPU and sleeps 40 ms: the spike records
// carry its CPU ms as its own clock counted them (not the render thread's, not the wall time).
TEST_F(PresentAccounting, SpikeRecordsCarryThePresentingThreadsCpuTimeAndTheGapBetweenPresents) {
    up();
    namespace diag = zelk::diag;
    Window window;
    window.textures.push_back(Ref<Obj>::adopt(new Texture()));
    const uint64_t freq = diag::frame_clock_frequency();
    diag::arm_spike_capture(freq / 1000, diag::frame_clock_now()); // every frame over 1 ms
    // The processor ms need more than 100 ms since the capture was armed.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    constexpr int kFrames = 5;
    constexpr double kBurnMs = 25, kSleepMs = 40;
    std::vector<uint64_t> cpu_before_present;
    const uint32_t texture_presents = zelk::nvn::present_count();
    std::thread game([&] {
        for (int i = 0; i < kFrames; ++i) {
            burn_cpu_ms(kBurnMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kSleepMs)));
            cpu_before_present.push_back(zelk::platform::current_thread_cpu_time_ns());
            present(&window, 0);
        }
    });
    game.join();
    diag::arm_spike_capture(0, 0);
    EXPECT_EQ(diag::present_count(), static_cast<uint64_t>(kFrames));
    // The present serial of the texture passes (residency, defragmentation) moves with them.
    EXPECT_EQ(zelk::nvn::present_count() - texture_presents, static_cast<uint32_t>(kFrames));

    diag::SpikeRecord records[16];
    const size_t n = diag::take_spike_records(records, 16);
    ASSERT_EQ(n, static_cast<size_t>(kFrames - 1)) << "every frame after the first is over 1 ms";
    for (size_t i = 0; i < n; ++i) {
        const diag::SpikeRecord& r = records[i];
        double cpu_ms = 0;
        std::memcpy(&cpu_ms, &r.values[diag::kSpikeCpuMs], sizeof cpu_ms);
        const double own_ms = static_cast<double>(cpu_before_present[i + 1] - cpu_before_present[i]) / 1e6;
        EXPECT_EQ(r.frame, i + 2);
        EXPECT_GE(own_ms, kBurnMs);
        EXPECT_NEAR(cpu_ms, own_ms, 2.0) << "frame " << r.frame << ", " << r.frame_ms << " ms";
        EXPECT_LT(cpu_ms, r.frame_ms - kSleepMs / 2) << "the sleep is not CPU time";
        const double gap_ms =
            static_cast<double>(r.values[diag::kSpikeGap]) * 1000.0 / static_cast<double>(freq);
        EXPECT_GE(gap_ms, kBurnMs + kSleepMs) << "frame " << r.frame;
    }
}
