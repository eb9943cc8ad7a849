// The frame limiter's schedule on a fake clock, its statistics against Python's statistics
// module, the fps target table, the frame-rate hooks and the low-latency controller's
// frames-ahead bookkeeping.
#include "app/gfx_clients.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/present/fps_limit.h"
#include "gfx/present/frame_limiter.h"
#include "gfx/present/latency.h"
#include "gfx/present/present_wait_log.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "guest/address_space.h"
#include "hid/play_settings.h"
#include "port/frame_rate_hooks.h"
#include "support/log_capture.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

using namespace zelk;
using namespace zelk::gfx;
using namespace zelk::port;

namespace {

// Time moves only when the limiter sleeps or spins.
class FakeClock final : public LimiterClock {
  public:
    // Fake time in nanoseconds. The schedule test compares the first wait's result with this exact
    // start value.
    uint64_t t = 1000000000ull;
    // Added to each successful sleep: 1000000 makes the sleeper wake 1 ms after the time it asked
    // for.
    uint64_t oversleep = 0;
    int sleeps = 0;
    // When false, sleep_until refuses without moving time or counting a sleep, so the limiter has
    // to reach its deadline by other means.
    bool can_sleep = true;
    uint64_t now() override { return t; }
    bool sleep_until(uint64_t d) override {
        if (!can_sleep) return false;
        ++sleeps;
        // The max keeps time from running backwards when the deadline has already passed.
        t = std::max(t, d) + oversleep;
        return true;
    }
    bool precise() override { return true; }
    void sleep_1ms() override { t += 1000000; }
    // A spin loop on this clock ends only because each pause moves time. A spun wait may pass its
    // deadline by part of such a step, which the 1000 ns tolerance in the tests covers.
    void pause() override { t += 100; }
};

// One frame at 60 fps in nanoseconds, about 16666667.
constexpr double kP60 = 1e9 / 60;

struct ScheduleCase {
    const char* name;
    // Both in frames per second. 0 means not set, a negative cap is ignored, and the lower of two
    // set values paces.
    double target, cap;
    // Arrival of the second frame after the first one's end, in periods of `expect_rate`.
    double second_arrival;
    bool resync_between;
    // Whether the limiter is expected to call sleep_until in the second wait; a late frame must
    // return without it.
    bool second_sleeps;
    double expect_rate; // the pacing rate
    double second_end;  // the second wait's end after the first end, periods
};

} // namespace

TEST(FrameLimiter, ScheduleRulesOnAFakeClock) {
    const ScheduleCase cases[] = {
        {"on time", 60, 0, 0.0, false, true, 60, 1.0},
        {"after resync", 60, 0, 0.3, true, false, 60, 0.3},
        {"5 periods late: a new schedule", 60, 0, 6.0, false, false, 60, 6.0},
        {"half a period late keeps the cadence", 60, 0, 1.5, false, false, 60, 1.5},
        {"target 144 with cap 60 paces at 60", 144, 60, 0.0, false, true, 60, 1.0},
        {"cap alone", 0, 60, 0.0, false, true, 60, 1.0},
        {"negative cap ignored", 60, -5, 0.0, false, true, 60, 1.0},
    };
    // Each row gets its own clock and limiter, makes one wait to start the schedule, moves time to
    // the second arrival and checks where the second wait ends.
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        FrameLimiter lim(&clock);
        lim.set_fps_target(c.target);
        lim.set_pacing_cap(c.cap);
        const double period = 1e9 / c.expect_rate;
        // With no schedule yet there is no deadline to wait for, so the first wait returns the
        // current time and becomes the origin for the second.
        const uint64_t first = lim.wait();
        EXPECT_EQ(first, 1000000000ull); // the first wait does not sleep
        EXPECT_EQ(clock.sleeps, 0);
        // After a resync the next wait acts like a first one: a frame arriving 0.3 periods later
        // returns at once instead of sleeping until 1.0.
        if (c.resync_between) lim.resync();
        // Sets the time directly, as if the game had spent it on its frame. An arrival of 1.5 is
        // half a period past the deadline at 1.0, and 6.0 is five periods past it.
        clock.t = first + static_cast<uint64_t>(c.second_arrival * period);
        const uint64_t second = lim.wait();
        EXPECT_EQ(clock.sleeps > 0, c.second_sleeps);
        // Both late rows end at their arrival, so two waits cannot tell a kept cadence from a new
        // schedule. The next test uses a third wait for that.
        EXPECT_NEAR(static_cast<double>(second - first), c.second_end * period, 1000.0);
    }
}

TEST(FrameLimiter, HalfAPeriodLateGetsTheNextDeadlineNineTenthsLater) {
    FakeClock clock;
    FrameLimiter lim(&clock);
    lim.set_fps_target(60);
    const uint64_t first = lim.wait();
    // In periods after the first wait: the deadline was 1.0 and the frame arrives at 1.5. The
    // limiter moves the deadline to 1.4, so the next one is 2.4, which is 0.9 after the arrival.
    // Carrying over the whole delay would leave only 0.5 periods for the third frame.
    clock.t = first + static_cast<uint64_t>(1.5 * kP60); // half a period after its deadline
    const uint64_t arrival = clock.t;
    EXPECT_EQ(lim.wait(), arrival); // deadline 0.1 period before the arrival: no sleep
    // Lateness is measured from the moved deadline; against the original one it would be 0.5
    // periods.
    EXPECT_NEAR(static_cast<double>(lim.last_lateness_ns()), 0.1 * kP60, 1.0);
    const uint64_t third = lim.wait();
    EXPECT_NEAR(static_cast<double>(third - arrival), 0.9 * kP60, 1000.0);
    // The second wait counts as overrun and the third as waited; the first one had no deadline and
    // is in neither count.
    EXPECT_EQ(lim.stats().overran, 1u);
    EXPECT_EQ(lim.stats().waited, 1u);
}

TEST(FrameLimiter, OversleepWidensTheSpinMarginAndTheLoadingScreenRunsUnlimited) {
    FakeClock clock;
    clock.oversleep = 1000000; // the timer wakes 1 ms late
    FrameLimiter lim(&clock);
    lim.set_fps_target(60);
    lim.wait();
    for (int i = 0; i < 40; ++i)
        lim.wait();
    // The clock oversleeps by exactly 1000000 ns, so forty waits must bring the estimate to within
    // a tenth of that.
    EXPECT_GT(lim.oversleep_estimate(), 900000.0);
    // Twice the estimate is the margin, so once learned the sleep ends early enough: the frame
    // does not wake late (the first ones did).
    EXPECT_LT(lim.last_lateness_ns(), 1000u);
    // The maximum is in milliseconds and still holds the late wake-ups from before the margin was
    // learned, since nothing has reset the statistics.
    EXPECT_GT(lim.stats().late_max, 0.5);

    // The loading screens' pause reaches the limiter through the hook the start-up fills.
    ASSERT_TRUE(zelk::register_gfx_clients().ok());
    // This switch is global and reaches even a limiter local to a test. It has to be turned off
    // again below, or limiters in later tests would stop pacing too.
    nvn::set_pacing_off_for_loading(true);
    const LimiterStats before = lim.stats();
    const int sleeps = clock.sleeps;
    for (int i = 0; i < 5; ++i) {
        // Frames arrive 1000 ns apart, far inside the 16.7 ms period, so a working limit would
        // certainly have to wait here.
        clock.t += 1000;
        // Equal times mean the wait neither slept nor spun, because either one would have moved
        // the clock.
        EXPECT_EQ(lim.wait(), clock.t);
    }
    nvn::set_pacing_off_for_loading(false);
    EXPECT_EQ(clock.sleeps, sleeps);
    // Unlimited frames still count in the statistics.
    EXPECT_EQ(lim.stats().frames, before.frames + 5);
    EXPECT_EQ(lim.last_wait_ns(), 0u);
}

TEST(FrameLimiter, AThreadThatCannotSleepSpins) {
    FakeClock clock;
    clock.can_sleep = false;
    FrameLimiter lim(&clock);
    lim.set_fps_target(60);
    const uint64_t first = lim.wait();
    // With sleep_until refused, the whole period has to be covered by the clock's small steps and
    // still end within 1000 ns of the deadline. A final step of 1 ms would overshoot that.
    EXPECT_NEAR(static_cast<double>(lim.wait() - first), kP60, 1000.0);
    EXPECT_EQ(clock.sleeps, 0);
    // A negative target is stored as 0, which means no limit.
    lim.set_fps_target(-5);
    EXPECT_EQ(lim.fps_target(), 0.0);
}

TEST(FrameLimiter, StatisticsMatchPythonsStatisticsModule) {
    FakeClock clock;
    FrameLimiter lim(&clock); // no target: every wait records the interval it met
    // The fixed seed gives the same intervals on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(7);
    std::vector<uint64_t> intervals;
    // Only sets the starting point. The 1500 waits that follow each close one interval, which is
    // why frames equals the number of intervals and not one more.
    lim.wait();
    for (int i = 0; i < 1500; ++i) {
        // From 10 ms to just under 25 ms, in nanoseconds.
        const uint64_t v = 10000000 + rng() % 15000000;
        intervals.push_back(v);
        clock.t += v;
        lim.wait();
    }
    const LimiterStats st = lim.stats();
    ASSERT_EQ(st.frames, intervals.size());
    std::ostringstream list;
    for (uint64_t v : intervals)
        list << v << ",";
    // The definitions have to agree with the limiter's: pstdev is the population deviation, and
    // the 99th percentile is an element of the sorted list, not an interpolation. For 1500 values
    // that is index int(0.99 * 1500) = 1485. Python's repr prints enough digits to get the same
    // double back.
    const std::string out =
        qorn_test::run("python3 -c \"import statistics as s; v=[x / 1e6 for x in [" + list.str() +
                       "]]; w=sorted(v); print(repr(s.mean(v)), repr(s.pstdev(v)), repr(w[min(len(w)-1, "
                       "int(0.99*len(w)))]), "
                       "repr(min(v)), repr(max(v)))\"");
    double mean = 0, pstdev = 0, p99 = 0, lo = 0, hi = 0;
    // Fewer than five numbers means the script did not run properly, and its output is then shown.
    ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf", &mean, &pstdev, &p99, &lo, &hi), 5) << out;
    EXPECT_NEAR(st.mean, mean, 1e-9);
    EXPECT_NEAR(st.stddev, pstdev, 1e-9);
    EXPECT_NEAR(st.p99, p99, 1e-9);
    EXPECT_NEAR(st.min, lo, 1e-9);
    EXPECT_NEAR(st.max, hi, 1e-9);
    // The rate comes from the mean interval in milliseconds, not from averaging the rates of
    // single frames.
    EXPECT_NEAR(st.fps, 1000.0 / mean, 1e-9);
    lim.reset_stats();
    EXPECT_EQ(lim.stats().frames, 0u);
    EXPECT_EQ(lim.stats().mean, 0.0);
}

TEST(FpsLimit, TargetTable) {
    struct Case {
        const char* name;
        // Going by the row names, the values are vsync, the limit (-1 for auto, 0 for none), the
        // game's rate, the display's refresh rate, and whether vsync caps the target.
        FpsLimitInput in;
        double target;
    };
    // Under vsync, auto aims 0.05 percent below the refresh rate: 75 * 0.9995 = 74.9625 and 144 *
    // 0.9995 = 143.928. A limit below the game's own rate is raised to it, so 30 becomes 60. With
    // the vsync cap off, a limit equal to the refresh rate gives no target at all, while 100 on a
    // 144 Hz display stays 100.
    const Case cases[] = {
        {"auto, no window, no forced refresh", {false, -1, 0, 0, true}, 0},
        {"auto, forced 75", {false, -1, 0, 75, true}, 75},
        {"auto, forced 75, vsync", {true, -1, 0, 75, true}, 74.9625},
        {"vsync, auto, 144 Hz", {true, -1, 0, 144, true}, 143.928},
        {"vsync, limit 100, 144 Hz", {true, 100, 0, 144, true}, 100},
        {"vsync, limit 0", {true, 0, 0, 144, true}, 0},
        {"limit 30, game at 60", {false, 30, 60, 0, true}, 60},
        {"limit 0", {false, 0, 60, 0, true}, 0},
        {"vsync cap off, limit at the refresh", {true, 144, 0, 144, false}, 0},
        {"vsync cap off, limit below", {true, 100, 0, 144, false}, 100},
    };
    for (const Case& c : cases) {
        // A new memory for each row keeps one row from influencing the next.
        FpsLimitMemory memory;
        EXPECT_NEAR(compute_fps_target(c.in, memory), c.target, 1e-6) << c.name;
    }
}

TEST(FpsLimit, MessagesAreLoggedOncePerChange) {
    qorn_test::LogCapture log(LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    // Shared by all six calls, because it is what remembers the messages already given. A new one
    // per call would log the same line three times.
    FpsLimitMemory memory;
    const FpsLimitInput raised{false, 30, 60, 0, true};
    for (int i = 0; i < 3; ++i)
        compute_fps_target(raised, memory);
    // The limit of 100 is below the game's 240, and 240 is above the 144 Hz refresh. This is a new
    // situation for the same memory, so a second message is due, once.
    FpsLimitInput vsync{true, 100, 240, 144, true};
    for (int i = 0; i < 3; ++i)
        compute_fps_target(vsync, memory);
    EXPECT_EQ(
        log.count(
            "[display] fps_limit = 30 is below the game's 60 fps: the limit is raised to 60 for this run "
            "(controls.ini keeps 30)"),
        1u);
    EXPECT_EQ(log.count("the game runs at 240 fps but vsync is on and the display refreshes at 144 Hz"), 1u);
    // apply_fps_limit hands the target to the process limiter and the latency target.
    hid::PlaySettings settings;
    // Without vsync the refresh rate does not enter, so the limit of 50 arrives unchanged at both
    // receivers.
    settings.display.vsync = false;
    settings.display.fps_limit = 50;
    apply_fps_limit(settings);
    EXPECT_EQ(process_frame_limiter().fps_target(), 50.0);
    EXPECT_EQ(latency_fps_target(), 50.0);
}

namespace {

uint64_t display_object() {
    // Allocated once, on the first call, and cleared on each call, so a test starts with a blank
    // object. It comes from the guest address space because the functions under test skip
    // addresses that are not mapped. Its 0x1000 bytes just hold the highest field used, the eight
    // bytes at 0xFF8.
    static uint64_t block = mem::alloc_kernel(0x1000, 0x1000);
    std::memset(reinterpret_cast<void*>(block), 0, 0x1000);
    return block;
}
int32_t field(uint64_t object, uint64_t offset) {
    int32_t v;
    // Copying the bytes avoids reading raw memory through a pointer of another type.
    std::memcpy(&v, reinterpret_cast<const void*>(object + offset), 4);
    return v;
}
void set_field(uint64_t object, uint64_t offset, int32_t v) {
    std::memcpy(reinterpret_cast<void*>(object + offset), &v, 4);
}

} // namespace

TEST(FrameRateHooks, DisplayRateScalingAndTheGameplayHook) {
    const uint64_t obj = display_object();
    // The rate is at 0x1D8, and the value at 0x1E0 scales along with it: going from 60 to 120
    // turns 2 into 4.
    set_field(obj, 0x1D8, 60);
    set_field(obj, 0x1E0, 2);
    scale_display_rate(obj, 120);
    EXPECT_EQ(field(obj, 0x1D8), 120);
    EXPECT_EQ(field(obj, 0x1E0), 4);
    // A rate of 0 gives no ratio to scale by, so the second value has to stay at 4.
    set_field(obj, 0x1D8, 0);
    scale_display_rate(obj, 120);
    EXPECT_EQ(field(obj, 0x1E0), 4); // rate 0: unchanged
    scale_display_rate(0x10, 120);   // unmapped: nothing (and no fault)

    struct Case {
        int32_t fps;
        uint64_t x9;
        int32_t rate_after;
        double game_rate;
    };
    // At 30 the hook leaves the register at 77. At 60 it writes the register but changes neither
    // the object nor the game rate. At 240 it changes all three.
    for (const Case& c : {Case{30, 77, 60, 0}, Case{60, 60, 60, 0}, Case{240, 240, 240, 240}}) {
        SCOPED_TRACE(c.fps);
        set_field(obj, 0x1D8, 60);
        set_field(obj, 0x1E0, 1);
        // Cleared for each row so that a value left by an earlier one cannot pass for the hook's
        // own work.
        set_game_rate(0);
        GuestContext ctx{};
        // The hook finds the object through x8 and may replace x9. The 77 is a marker that no row
        // uses as a rate, so an untouched register can be recognised.
        ctx.x[8] = obj;
        ctx.x[9] = 77;
        set_gameplay_frame_rate(c.fps);
        const uint64_t runs = gameplay_hook_runs();
        gameplay_rate_hook(&ctx);
        // The run is counted even at 30, where the hook changes nothing. The counter keeps growing
        // across rows, hence the comparison with the value read before.
        EXPECT_EQ(gameplay_hook_runs(), runs + 1);
        EXPECT_EQ(ctx.x[9], c.x9);
        EXPECT_EQ(field(obj, 0x1D8), c.rate_after);
        EXPECT_EQ(game_rate(), c.game_rate);
    }
    GuestContext m{};
    m.x[19] = obj;
    set_field(obj, 0xC10, 1);
    movie_state_hook(&m);
    uint64_t slot = 0;
    // The slot is eight bytes wide; the four-byte helper above would miss a wrong upper half.
    std::memcpy(&slot, reinterpret_cast<const void*>(obj + 0xFF8), 8);
    EXPECT_EQ(slot, 4u);
    movie_cpu_buffers_hook(&m);
    EXPECT_EQ(m.x[21], 1u);
}

namespace {

// Atomic because a boundary running on a second thread may read it. The tests only ever add to it,
// so time never runs backwards from one test to the next.
std::atomic<uint64_t> g_fake_now{1000000000ull};
uint64_t fake_now() {
    return g_fake_now.load();
}

// No device is set, so there is no driver back end unless a test adds one. With frames_ahead 0 a
// boundary waits for the previous frame's present; tests that run boundaries without presents pass
// -1 so that they do not block.
LatencyInputs inputs(int32_t frames_ahead, uint8_t mode = 2) {
    LatencyInputs in;
    in.settings.mode = mode;
    in.settings.frames_ahead = frames_ahead;
    in.pace_on_main = true;
    in.now = fake_now;
    return in;
}

} // namespace

TEST(LowLatency, NeitherExtensionWarnsOnceAndTheFramesAheadLimitRuns) {
    qorn_test::LogCapture log(LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    LowLatency* l = make_low_latency(inputs(0));
    // Three boundaries give the warning a chance to repeat; the count below must still be 1.
    for (int i = 0; i < 3; ++i)
        latency_frame_boundary(*l);
    EXPECT_EQ(
        log.count("low latency requested, but the GPU has neither VK_NV_low_latency2 (with present id) nor "
                  "VK_AMD_anti_lag: off"),
        1u);
    EXPECT_TRUE(log.has("low latency: off (mode 2, backend none)"));
    EXPECT_TRUE(l->tracking);
    // With no driver back end pacing the frames, the runtime's own limiter has to keep doing it.
    EXPECT_FALSE(latency_reflex_limits(*l));
    destroy_low_latency(l);

    LowLatency* off = make_low_latency(inputs(0, 0));
    EXPECT_TRUE(off->tracking); // mode off with pacing on the main thread: the limit still applies
    destroy_low_latency(off);
}

TEST(LowLatency, FramesAheadWaitsForThePresentAndAStallEmptiesTheList) {
    LowLatency* l = make_low_latency(inputs(0));
    latency_frame_boundary(*l); // frame 1: no present yet, nothing to wait for
    EXPECT_EQ(latency_on_present(*l), 1u);
    EXPECT_EQ(l->presented_frame, 1u);
    latency_on_present_end(*l);
    latency_frame_boundary(*l); // frame 2 in flight
    // frames_ahead 0: the next boundary waits until frame 2 was presented.
    std::atomic<bool> done{false};
    // The boundary blocks until a present arrives, so it needs its own thread; called from here it
    // would wait for a present that this same thread has yet to make.
    std::thread boundary([&] {
        latency_frame_boundary(*l);
        done = true;
    });
    {
        // The waiter holds no lock while it waits, so the present can take frame 2 off.
        while (true) {
            // The lock is released on each pass, so the boundary thread can get in. A counter of 3
            // shows that it has begun frame 3; without this check the present below could come
            // first and the wait would not be exercised.
            std::lock_guard<std::mutex> lock(l->mutex);
            if (l->frame_counter == 3) break;
        }
    }
    // The present takes the oldest frame, 2, off the list. That releases the waiting thread and
    // leaves frame 3 as the only one in flight.
    EXPECT_EQ(latency_on_present(*l), 2u);
    boundary.join();
    EXPECT_TRUE(done);
    {
        std::lock_guard<std::mutex> lock(l->mutex);
        ASSERT_EQ(l->in_flight.size(), 1u);
        EXPECT_EQ(l->in_flight.front(), 3u);
    }
    // No present for 300 ms: the boundary does not wait and the list is emptied.
    g_fake_now += 300000000ull;
    // Called directly on this thread: if the stall were not noticed, the test would hang here,
    // since no further present is coming.
    latency_wait_frames_ahead(*l);
    EXPECT_TRUE(l->in_flight.empty());
    destroy_low_latency(l);
}

TEST(LowLatency, SeventeenFramesDropTheOldestAndAbTogglingFlips) {
    LatencyInputs in = inputs(-1);
    // Low latency switches on or off every 10 seconds, which is the 10000000000 ns added to the
    // clock below.
    in.ab_period_s = 10;
    LowLatency* l = make_low_latency(in);
    for (int i = 0; i < 17; ++i)
        latency_frame_boundary(*l);
    // Nothing is presented, so frames 1 to 17 pile up. The list holds 16, so frame 1 drops out and
    // 2 to 17 remain.
    ASSERT_EQ(l->in_flight.size(), kMaxInFlight);
    EXPECT_EQ(l->in_flight.front(), 2u);
    EXPECT_EQ(l->in_flight.back(), 17u);
    EXPECT_TRUE(l->ab_on);
    g_fake_now += 10000000000ull;
    // The switch happens inside a frame boundary; moving the clock alone changes nothing.
    latency_frame_boundary(*l);
    EXPECT_FALSE(l->ab_on);
    g_fake_now += 10000000000ull;
    latency_frame_boundary(*l);
    EXPECT_TRUE(l->ab_on);
    // A present id never goes below the frame it shows.
    EXPECT_EQ(latency_on_present(*l), l->presented_frame);
    destroy_low_latency(l);
}

// ---- present-wait statistics ----
namespace {

// The log takes a plain function for the refresh rate, so the value lives in a global. A test that
// changes it sets it back to 60.
float g_refresh = 60;
float refresh() {
    return g_refresh;
}

enum class FakeWait { shown, pending };
// Atomic, like the counter below, because the log's own thread calls the fake while the test
// changes or reads them.
std::atomic<FakeWait> g_wait_mode{FakeWait::shown};
std::atomic<int> g_waits{0};
VkResult VKAPI_PTR fake_wait_for_present(VkDevice, VkSwapchainKHR, uint64_t, uint64_t) {
    g_waits.fetch_add(1);
    if (g_wait_mode.load() == FakeWait::shown) return VK_SUCCESS;
    // The fake ignores the timeout and returns at once, so a pending present is asked about again
    // and again; yielding lets the test's thread run in between.
    std::this_thread::yield();
    return VK_TIMEOUT;
}

VkSwapchainKHR swapchain(uintptr_t n) {
    return reinterpret_cast<VkSwapchainKHR>(n);
}

// There is no time limit, so a condition that never comes true shows up as a hanging test, not as
// a failed check.
template <typename Pred> void wait_for(Pred pred) {
    while (!pred())
        std::this_thread::yield();
}

} // namespace

TEST(PresentWaitLog, IntervalsFallIntoRefreshClasses) {
    struct Case {
        const char* name;
        float hz;
        uint64_t interval_ns;
        // A pointer to the counter in which all ten intervals of the row must land.
        uint64_t PresentWaitCounts::*bucket;
    };
    // At 60 Hz a refresh takes 16.67 ms, so 33.3 ms is two of them and 2 ms is under half of one.
    // The 10 Hz and 2000 Hz rows show that odd rates are replaced by 60: taken literally, 33.3 ms
    // would be a third of a refresh or about 67 of them, and would land in other classes.
    const Case cases[] = {
        {"60 fps on 60 Hz", 60, 16666667, &PresentWaitCounts::one},
        {"30 fps on 60 Hz", 60, 33333333, &PresentWaitCounts::two},
        {"two in one refresh", 60, 2000000, &PresentWaitCounts::under_half},
        {"20 fps on 60 Hz", 60, 50000000, &PresentWaitCounts::three_or_more},
        {"0 Hz classifies as 60", 0, 33333333, &PresentWaitCounts::two},
        {"10 Hz classifies as 60", 10, 33333333, &PresentWaitCounts::two},
        {"2000 Hz classifies as 60", 2000, 33333333, &PresentWaitCounts::two},
        {"144 Hz", 144, 6944444, &PresentWaitCounts::one},
    };
    for (const Case& c : cases) {
        g_refresh = c.hz;
        PresentWaitLog log(VK_NULL_HANDLE, refresh);
        // Eleven frames give ten intervals, as the first has no predecessor. Each is shown 100 ns
        // after its present call.
        for (uint64_t i = 0; i < 11; ++i)
            log.record_shown({swapchain(1), i + 1, 1000 + i * c.interval_ns, 0},
                             1000 + i * c.interval_ns + 100);
        const PresentWaitCounts n = log.counts();
        EXPECT_EQ(n.intervals, 10u) << c.name;
        EXPECT_EQ(n.*c.bucket, 10u) << c.name;
    }
    // Another swapchain's frame starts over: no interval between the two.
    PresentWaitLog log(VK_NULL_HANDLE, refresh);
    // The two frames are exactly one 60 Hz refresh apart and would count as an interval if the
    // swapchain were ignored. Both still count for the time from call to screen.
    log.record_shown({swapchain(1), 1, 0, 0}, 100);
    log.record_shown({swapchain(2), 1, 0, 0}, 16666767);
    EXPECT_EQ(log.counts().intervals, 0u);
    EXPECT_EQ(log.counts().call_to_screen_count, 2u);
    g_refresh = 60;
}

TEST(PresentWaitLog, TheMinuteSummaryLineIsExact) {
    qorn_test::LogCapture capture(LOG_DEBUG,
                                  qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    g_refresh = 60;
    PresentWaitLog log(VK_NULL_HANDLE, refresh);
    // The 3601 frames span 3600 * 16666667 ns = 60.0000012 s, just over a minute, so the last
    // frame is the one that triggers the summary. One frame fewer would leave the period open.
    for (uint64_t i = 0; i <= 3600; ++i) {
        const uint64_t shown = 5000000000ull + i * 16666667ull;
        // The present call is placed 5 ms before the frame is shown, which is the 5.0 ms in the
        // line below.
        log.record_shown({swapchain(1), i + 1, shown - 5000000, 0}, shown);
    }
    EXPECT_TRUE(capture.has("present wait (60 s): 3601 frames shown; intervals in refreshes of the 60.0 Hz "
                            "display: 1: 100.0%, 2: 0.0%, 3 "
                            "or more: 0.0%, under half a refresh (replaced, or shown together): 0.0%; evenly "
                            "paced (the most common "
                            "interval) 100.0%; mean interval 16.67 ms, longest 16.7 ms; present call to "
                            "screen 5.0 ms on average, 5.0 at "
                            "most; 0 not seen shown ([gfx] present_log)"))
        << capture.text();
    EXPECT_EQ(log.counts().intervals, 0u); // a new period
}

TEST(PresentWaitLog, TheThreadWaitsForEachPresentThroughTheDriver) {
    qorn_test::LogCapture capture(LOG_DEBUG,
                                  qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    // Has to be in place before a log is created, since the log's thread calls this entry. The
    // override is process-wide and is removed at the end of the test.
    override_vk_entry("vkWaitForPresentKHR", reinterpret_cast<PFN_vkVoidFunction>(fake_wait_for_present));
    {
        g_wait_mode = FakeWait::shown;
        PresentWaitLog log(VK_NULL_HANDLE, refresh);
        // Passing 0 means that low latency supplied no id, so the log numbers the presents itself,
        // starting at 1.
        for (int i = 0; i < 3; ++i)
            log.note_present_id(swapchain(1), log.next_present_id(0));
        // The counts are filled in by the log's thread, so the test has to wait for them to
        // arrive.
        wait_for([&] { return log.counts().call_to_screen_count == 3; });
        EXPECT_EQ(log.counts().intervals, 2u);
        wait_for([&] { return log.queued() == 0; });
    }
    {
        // Pending presents: the 65th drops the first.
        g_wait_mode = FakeWait::pending;
        PresentWaitLog log(VK_NULL_HANDLE, refresh);
        // The queue holds 64, so of ids 1 to 65 the first is dropped and 2 becomes the front.
        for (int i = 0; i < 65; ++i)
            log.note_present_id(swapchain(1), log.next_present_id(0));
        EXPECT_EQ(log.queued(), kPresentQueueMax);
        EXPECT_EQ(log.front_id(), 2u);
    }
    {
        // A swapchain forgotten while its present is waited on: not seen, and ids start again.
        g_wait_mode = FakeWait::pending;
        PresentWaitLog log(VK_NULL_HANDLE, refresh);
        // The counter already includes the waits of the blocks above, so only its growth shows
        // that this log has begun to wait.
        const int before = g_waits.load();
        log.note_present_id(swapchain(7), log.next_present_id(0));
        // The swapchain must be forgotten while its present is being waited on; forgetting it
        // earlier would test a different case.
        wait_for([&] { return g_waits.load() > before; });
        log.forget_swapchain(swapchain(7));
        wait_for([&] { return log.counts().not_seen == 1; });
        EXPECT_EQ(log.queued(), 0u);
        EXPECT_EQ(log.next_present_id(0), 1u);
        // Ids from the low-latency controller that go backwards stop the log for good.
        EXPECT_EQ(log.next_present_id(9), 9u);
        EXPECT_EQ(log.next_present_id(4), 4u);
        log.note_present_id(swapchain(7), 4);
        EXPECT_EQ(log.queued(), 0u);
        EXPECT_TRUE(
            capture.has("present wait log: stopped (present ids taken by low latency went backwards)"));
    }
    override_vk_entry("vkWaitForPresentKHR", nullptr);
}

// ---- Reflex and Anti-Lag 2 through fake driver entries ----
namespace {

// Collects what the code under test sends to the driver. Each fake takes the mutex before it
// touches the lists.
struct DriverLog {
    std::mutex mutex;
    std::vector<VkLatencySleepModeInfoNV> sleep_modes;
    VkResult sleep_mode_result = VK_SUCCESS;
    std::vector<uint64_t> sleep_values;
    std::vector<uint64_t> wait_timeouts;
    std::vector<std::pair<VkLatencyMarkerNV, uint64_t>> markers;
    // An answer prepared by a test, not a record of calls. FakeDriver leaves it as it is, so a
    // test that needs reports fills it in.
    std::vector<VkLatencyTimingsFrameReportNV> timings;
    std::vector<std::tuple<VkAntiLagStageAMD, uint64_t, uint32_t>> anti_lag;
};
DriverLog g_driver;

VkResult VKAPI_PTR fake_create_semaphore(VkDevice, const VkSemaphoreCreateInfo* ci,
                                         const VkAllocationCallbacks*, VkSemaphore* out) {
    // Expects the semaphore type as the first structure in the chain. A plain binary semaphore is
    // refused, because the driver sleep is waited on through a counter value.
    const auto* type = static_cast<const VkSemaphoreTypeCreateInfo*>(ci->pNext);
    if (!type || type->semaphoreType != VK_SEMAPHORE_TYPE_TIMELINE) return VK_ERROR_UNKNOWN;
    *out = reinterpret_cast<VkSemaphore>(uintptr_t(0x5E));
    return VK_SUCCESS;
}
void VKAPI_PTR fake_destroy_semaphore(VkDevice, VkSemaphore, const VkAllocationCallbacks*) {}
// The tests' device handle is a made-up number that a real driver call would follow to nowhere, so
// this entry and the destroy above do nothing.
VkResult VKAPI_PTR fake_device_wait_idle(VkDevice) {
    return VK_SUCCESS;
}
VkResult VKAPI_PTR fake_set_sleep_mode(VkDevice, VkSwapchainKHR, const VkLatencySleepModeInfoNV* info) {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    // Recorded before the result is returned, so refused calls are seen as well.
    g_driver.sleep_modes.push_back(*info);
    return g_driver.sleep_mode_result;
}
VkResult VKAPI_PTR fake_latency_sleep(VkDevice, VkSwapchainKHR, const VkLatencySleepInfoNV* info) {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    g_driver.sleep_values.push_back(info->value);
    return VK_SUCCESS;
}
VkResult VKAPI_PTR fake_wait_semaphores(VkDevice, const VkSemaphoreWaitInfo*, uint64_t timeout) {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    // Nothing ever signals the fake semaphore, so the wait reports success at once and only its
    // timeout is kept.
    g_driver.wait_timeouts.push_back(timeout);
    return VK_SUCCESS;
}
void VKAPI_PTR fake_set_marker(VkDevice, VkSwapchainKHR, const VkSetLatencyMarkerInfoNV* info) {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    g_driver.markers.push_back({info->marker, info->presentID});
}
void VKAPI_PTR fake_get_timings(VkDevice, VkSwapchainKHR, VkGetLatencyMarkerInfoNV* info) {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    // Follows Vulkan's two-call pattern: without an array it reports the count, and with one it
    // copies at most as many entries as the caller has room for and writes back the number copied.
    if (!info->pTimings) {
        info->timingCount = static_cast<uint32_t>(g_driver.timings.size());
        return;
    }
    const uint32_t n = std::min<uint32_t>(info->timingCount, static_cast<uint32_t>(g_driver.timings.size()));
    for (uint32_t i = 0; i < n; ++i)
        info->pTimings[i] = g_driver.timings[i];
    info->timingCount = n;
}
void VKAPI_PTR fake_anti_lag(VkDevice, const VkAntiLagDataAMD* data) {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    // Checked inside the fake, so it covers each update a test causes.
    EXPECT_EQ(data->mode, VK_ANTI_LAG_MODE_ON_AMD);
    g_driver.anti_lag.push_back(
        {data->pPresentationInfo->stage, data->pPresentationInfo->frameIndex, data->maxFPS});
}

// The cast drops the signature, so the compiler cannot tell whether a function fits its name; each
// pair below has to match by hand.
template <typename F> void fake(const char* name, F fn) {
    override_vk_entry(name, reinterpret_cast<PFN_vkVoidFunction>(fn));
}

// Installs the fakes for as long as it lives. A test declares it first and destroys its LowLatency
// before the end of the scope, so that the clean-up calls still reach the fakes.
struct FakeDriver {
    FakeDriver() {
        g_driver.sleep_modes.clear();
        g_driver.sleep_values.clear();
        g_driver.wait_timeouts.clear();
        g_driver.markers.clear();
        g_driver.anti_lag.clear();
        g_driver.sleep_mode_result = VK_SUCCESS;
        fake("vkCreateSemaphore", fake_create_semaphore);
        fake("vkDestroySemaphore", fake_destroy_semaphore);
        fake("vkDeviceWaitIdle", fake_device_wait_idle);
        fake("vkSetLatencySleepModeNV", fake_set_sleep_mode);
        fake("vkLatencySleepNV", fake_latency_sleep);
        fake("vkWaitSemaphores", fake_wait_semaphores);
        fake("vkSetLatencyMarkerNV", fake_set_marker);
        fake("vkGetLatencyTimingsNV", fake_get_timings);
        fake("vkAntiLagUpdateAMD", fake_anti_lag);
    }
    ~FakeDriver() { clear_vk_entry_overrides(); }
};

VkSwapchainKHR chain(uintptr_t n) {
    return reinterpret_cast<VkSwapchainKHR>(n);
}

} // namespace

TEST(LowLatency, ReflexSleepModeSleepMarkersAndTimings) {
    FakeDriver driver;
    Device dev;
    dev.device = reinterpret_cast<VkDevice>(uintptr_t(0xD0));
    // Reflex needs both of these; low_latency2 without present ids does not select it.
    dev.low_latency2 = dev.present_id = true;
    g_driver.timings = {
        vk_struct<VkLatencyTimingsFrameReportNV>(VK_STRUCTURE_TYPE_LATENCY_TIMINGS_FRAME_REPORT_NV)};
    g_driver.timings[0].presentID = 1;
    // Times are in microseconds. Input at 1000 to GPU end at 5000 gives 4.0 ms, and simulation
    // start at 900 to present end at 6000 gives 5.1 ms.
    g_driver.timings[0].inputSampleTimeUs = 1000;
    g_driver.timings[0].gpuRenderEndTimeUs = 5000;
    g_driver.timings[0].simStartTimeUs = 900;
    g_driver.timings[0].presentEndTimeUs = 6000;
    struct Case {
        uint8_t mode;
        VkBool32 boost;
    };
    for (const Case& c : {Case{2, VK_FALSE}, Case{3, VK_TRUE}}) {
        SCOPED_TRACE(int(c.mode));
        // Both rows share one FakeDriver, so the exact counts and orders below need empty lists.
        // The sleep values are not cleared, which is why only their last entry is compared.
        g_driver.sleep_modes.clear();
        g_driver.markers.clear();
        LatencyInputs in = inputs(1, c.mode);
        in.device = &dev;
        LowLatency* l = make_low_latency(in);
        ASSERT_EQ(l->back_end, kLatencyReflex);
        VkSwapchainCreateInfoKHR ci =
            vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
        latency_chain_swapchain_info(*l, &ci);
        // The chained structure lives inside the controller, so the controller has to outlive the
        // use of this create info.
        ASSERT_EQ(ci.pNext, &l->swapchain_info);
        EXPECT_EQ(l->swapchain_info.latencyModeEnable, VK_TRUE);
        latency_set_swapchain(*l, chain(0x51));
        latency_set_fps_target(*l, 144);
        // One call for the new swapchain and one for the new target.
        ASSERT_EQ(g_driver.sleep_modes.size(), 2u);
        const VkLatencySleepModeInfoNV& m = g_driver.sleep_modes.back();
        EXPECT_EQ(m.lowLatencyMode, VK_TRUE);
        EXPECT_EQ(m.lowLatencyBoost, c.boost);
        EXPECT_EQ(m.minimumIntervalUs, 6944u); // truncated from 1,000,000 / 144
        EXPECT_TRUE(latency_reflex_limits(*l));
        g_fake_now += 300000000ull; // past the timings interval
        latency_frame_boundary(*l);
        latency_on_input(*l);
        const uint64_t pid = latency_on_present(*l);
        latency_on_present_end(*l);
        EXPECT_EQ(pid, 1u);
        ASSERT_FALSE(g_driver.sleep_values.empty());
        // The value handed to the driver's sleep is the one the controller counts, so its wait
        // ends when this very sleep does.
        EXPECT_EQ(g_driver.sleep_values.back(), l->sleep_value);
        EXPECT_EQ(g_driver.wait_timeouts.back(), 100000000u); // the sleep wait is bounded at 100 ms
        // The order follows the calls above: boundary, input, present, present end. All five carry
        // the same present id, which ties them to one frame.
        const std::vector<std::pair<VkLatencyMarkerNV, uint64_t>> order = {
            {VK_LATENCY_MARKER_SIMULATION_START_NV, 1},
            {VK_LATENCY_MARKER_INPUT_SAMPLE_NV, 1},
            {VK_LATENCY_MARKER_RENDERSUBMIT_END_NV, 1},
            {VK_LATENCY_MARKER_PRESENT_START_NV, 1},
            {VK_LATENCY_MARKER_PRESENT_END_NV, 1}};
        EXPECT_EQ(g_driver.markers, order);
        EXPECT_NEAR(l->input_to_gpu_end_ms, 4.0, 1e-9);
        EXPECT_NEAR(l->sim_to_present_ms, 5.1, 1e-9);
        EXPECT_EQ(l->driver_reports.load(), 1u);
        latency_set_fps_target(*l, 0);
        // Without a target the driver must not space frames out, so the interval goes back to 0.
        EXPECT_EQ(g_driver.sleep_modes.back().minimumIntervalUs, 0u);
        EXPECT_FALSE(latency_reflex_limits(*l)); // no target: the runtime's limiter runs
        latency_forget_swapchain(*l, chain(0x51));
        const size_t markers = g_driver.markers.size();
        latency_frame_boundary(*l);
        EXPECT_EQ(g_driver.markers.size(), markers); // no swapchain: no Reflex call
        destroy_low_latency(l);
    }
}

TEST(LowLatency, ARefusedSleepModeStopsTheReflexCallsAndAbTogglingReappliesIt) {
    qorn_test::LogCapture log(LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    FakeDriver driver;
    Device dev;
    dev.device = reinterpret_cast<VkDevice>(uintptr_t(0xD0));
    dev.low_latency2 = dev.present_id = true;
    LatencyInputs in = inputs(-1);
    in.device = &dev;
    in.ab_period_s = 10;
    LowLatency* l = make_low_latency(in);
    // Set before the swapchain is given, because that is when the sleep mode is first sent.
    g_driver.sleep_mode_result = VK_ERROR_UNKNOWN;
    latency_set_swapchain(*l, chain(0x52));
    // VK_ERROR_UNKNOWN has the value -13.
    EXPECT_TRUE(log.has("vkSetLatencySleepModeNV failed (-13)"));
    latency_frame_boundary(*l);
    // After the refusal a boundary sends neither a sleep nor a marker, although the controller
    // still exists and its swapchain is set.
    EXPECT_TRUE(g_driver.sleep_values.empty());
    EXPECT_TRUE(g_driver.markers.empty());
    g_driver.sleep_mode_result = VK_SUCCESS;
    g_fake_now += 10000000000ull;
    latency_frame_boundary(*l); // the A/B flip sets the sleep mode again, now with low latency off
    ASSERT_GE(g_driver.sleep_modes.size(), 2u);
    EXPECT_EQ(g_driver.sleep_modes.back().lowLatencyMode, VK_FALSE);
    EXPECT_TRUE(g_driver.sleep_values.empty()); // A/B off: no sleep
    g_fake_now += 10000000000ull;
    latency_frame_boundary(*l);
    EXPECT_EQ(g_driver.sleep_modes.back().lowLatencyMode, VK_TRUE);
    // The flip back to on takes effect within the same boundary, which already makes one sleep
    // call.
    EXPECT_EQ(g_driver.sleep_values.size(), 1u);
    destroy_low_latency(l);
}

TEST(LowLatency, AntiLagUpdatesTheInputAndPresentStages) {
    FakeDriver driver;
    Device dev;
    dev.device = reinterpret_cast<VkDevice>(uintptr_t(0xD0));
    dev.anti_lag = true;
    LatencyInputs in = inputs(-1);
    in.device = &dev;
    LowLatency* l = make_low_latency(in);
    ASSERT_EQ(l->back_end, kLatencyAntiLag);
    EXPECT_STREQ(low_latency_name(*l), "AMD Anti-Lag 2 (VK_AMD_anti_lag)");
    // The driver takes whole frames per second, so 59.9 is cut to 59, not rounded to 60.
    latency_set_fps_target(*l, 59.9);
    latency_frame_boundary(*l);
    const uint64_t pid = latency_on_present(*l);
    ASSERT_EQ(g_driver.anti_lag.size(), 2u);
    // The boundary reports the input stage and the present reports the present stage, both with
    // the same frame index so that the driver can pair them.
    EXPECT_EQ(g_driver.anti_lag[0], std::make_tuple(VK_ANTI_LAG_STAGE_INPUT_AMD, uint64_t(1), 59u));
    EXPECT_EQ(g_driver.anti_lag[1], std::make_tuple(VK_ANTI_LAG_STAGE_PRESENT_AMD, pid, 59u));
    latency_set_fps_target(*l, 0);
    latency_frame_boundary(*l);
    // No target is passed on as 0.
    EXPECT_EQ(std::get<2>(g_driver.anti_lag.back()), 0u);
    EXPECT_FALSE(latency_reflex_limits(*l));
    destroy_low_latency(l);
}
