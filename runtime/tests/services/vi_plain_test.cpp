// The vsync thread in plain mode ([vi] vsync_deadlines = false, set before any test runs):
// it still ticks, waiting about a period after each tick, and shuts down at exit.
#include "support/log_capture.h"

#include "kernel/handle_table.h"
#include "platform/process.h"
#include "services/vi/vi_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
const bool g_plain = zelk::platform::set_env("ZELK_VI_VSYNC_DEADLINES", "0");
}

TEST(ViPlain, TheEventTicksWithoutDeadlines) {
    ASSERT_TRUE(g_plain);
    qorn_test::LogCapture log;
    const uint32_t h = zelk::services::vi::start_vsync_thread();
    ASSERT_NE(h, 0u);
    auto event = zelk::kernel::lookup_event(h);
    ASSERT_TRUE(event);
    for (int i = 0; i < 3; ++i) {
        while (!event->is_signaled())
            std::this_thread::yield();
        zelk::kernel::clear_event_state(event->state);
    }
    EXPECT_TRUE(log.has("display vsync: 60 Hz event started"));
    EXPECT_FALSE(log.has("ticks in"));
}
