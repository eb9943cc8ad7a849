// Finalize drops the struct's reference, usually the last one: the buffer and its lock byte are
// freed then. Built with the recording sources instrumented, AddressSanitizer fails the test if
// anything touches the buffer (its lock guard included) after the detach.
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/record/command_buffer.h"

#include <gtest/gtest.h>

using namespace zelk::nvn;

namespace {
struct alignas(16) Struct {
    uint8_t bytes[256] = {};
};
} // namespace

TEST(FinalizeUnderAsan, TheLastReferenceGoesAfterTheLockIsReleased) {
    for (bool recorded : {false, true}) {
        Struct s;
        const uint64_t a = reinterpret_cast<uint64_t>(&s);
        ASSERT_TRUE(initialize_command_buffer(a, 0));
        CommandBuffer* cb = handle_obj<CommandBuffer>(a);
        ASSERT_NE(cb, nullptr);
        begin_recording(*cb);
        if (recorded) {
            {
                SpinGuard g(cb->lock);
                write_dispatch(*cb->list, 1, 1, 1);
            }
            EXPECT_NE(end_recording(*cb), 0u);
        }
        finalize_command_buffer(a);
        EXPECT_EQ(handle_obj<CommandBuffer>(a), nullptr);
    }
}
