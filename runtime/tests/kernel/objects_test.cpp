// The handle table, events and the object system calls.
#include "kernel_support.h"

#include "core/metrics.h"
#include "kernel/handle_table.h"
#include "support/gauges.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zelk::kernel;
using ktest::Svc;

namespace {

// The fallback of -12345 cannot equal any count these tests expect, so an expected 0 has to come
// from a real gauge reading.
int64_t gauge(const char* name) {
    return qorn_test::gauge(name, -12345);
}

} // namespace

// The literal handle values hold only if the table is empty and its counter is at the start when
// the test begins.
TEST(HandleTable, CountsUpFromTheFirstHandleAndWrapsPastLiveOnes) {
    uint32_t a = add_handle(make_event());
    uint32_t b = add_handle(make_event());
    EXPECT_EQ(a, 0x10000u);
    EXPECT_EQ(b, 0x10001u);
    // After the last value the counter starts again at 0x10000, skipping handles still live.
    set_next_handle(0x3FFFFFFF);
    EXPECT_EQ(add_handle(make_event()), 0x3FFFFFFFu);
    // The counter wraps to 0x10000, finds a and b still live at 0x10000 and 0x10001, and settles
    // on 0x10002.
    EXPECT_EQ(add_handle(make_event()), 0x10002u);
    EXPECT_EQ(lookup_kobject(a)->type(), kTypeEvent);
}

TEST(HandleTable, ExhaustionAt0x3000AndRecoveryAfterOneClose) {
    std::vector<uint32_t> handles;
    for (size_t i = 0; i < kMaxLiveHandles; ++i) {
        uint32_t h = add_handle(make_event());
        ASSERT_NE(h, 0u) << i;
        handles.push_back(h);
    }
    // A weak pointer watches the object without keeping it alive. The inner scope ends the local
    // owner, so expiry proves that the full table kept no reference.
    std::weak_ptr<KEvent> refused_probe;
    {
        auto refused = make_event();
        refused_probe = refused;
        EXPECT_EQ(add_handle(std::move(refused)), 0u);
    }
    EXPECT_TRUE(refused_probe.expired()) << "a refused object is released";
    EXPECT_EQ(live_handles(), kMaxLiveHandles);
    Svc s;
    EXPECT_EQ(s(0x15, {0, 0x1000, 0x2000, 0}), 0xCE01u); // CreateTransferMemory
    EXPECT_EQ(s(0x45, {}), 0xD201u);                     // CreateEvent
    // Frees a slot in the middle of the range: the limit is on the number of live handles, not on
    // their values.
    EXPECT_EQ(s(0x16, {handles[5]}), 0u);
    EXPECT_EQ(live_handles(), kMaxLiveHandles - 1);
    // Only one slot: CreateEvent still cannot make its pair and leaves nothing behind.
    EXPECT_EQ(s(0x45, {}), 0xD201u);
    EXPECT_EQ(live_handles(), kMaxLiveHandles - 1);
    // Transfer memory needs one handle, so it fits in the slot that was too little for an event
    // pair. The new handle comes back in X1.
    EXPECT_EQ(s(0x15, {0, 0x5000, 0x2000, 0}), 0u);
    EXPECT_EQ(lookup_transfer_memory(static_cast<uint32_t>(s.x(1)))->address, 0x5000u);
}

TEST(HandleTable, CloseHandleRefusesPseudoAndStaleHandles) {
    ktest::LogCapture log;
    Svc s;
    uint32_t h = add_handle(make_event());
    for (uint32_t pseudo : {kCurrentThreadHandle, kCurrentProcessHandle})
        EXPECT_EQ(s(0x16, {pseudo}), 0xE401u);
    EXPECT_EQ(s(0x16, {h}), 0u);
    // X30 is the link register, which the log line prints as lr. Svc writes only the argument
    // registers before dispatch, so the value is still there when the stale close is reported.
    s.ctx.x[30] = 0x7100001234;
    EXPECT_EQ(s(0x16, {h}), 0xE401u);
    EXPECT_EQ(lookup_kobject(h), nullptr);
    // Not a guest thread: the current-thread pseudo-handle names nothing here.
    EXPECT_EQ(lookup_kobject(kCurrentThreadHandle), nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find("CloseHandle(0xffff8000): not a handle"), std::string::npos) << text;
    EXPECT_NE(text.find("CloseHandle(0x10000): not a handle (lr=0x7100001234)"), std::string::npos) << text;
}

TEST(Events, BothEndsShareOneStateAndSurviveTheOtherClosing) {
    Svc s;
    ASSERT_EQ(s(0x45, {}), 0u);
    // Both handles are copied out at once because the next call through s reuses the same
    // registers.
    uint32_t write = static_cast<uint32_t>(s.x(1)), read = static_cast<uint32_t>(s.x(2));
    // One CreateEvent adds two to the gauge: each end is an object of its own, though the signal
    // state is shared.
    EXPECT_EQ(gauge("kernel.obj_event"), 2);
    EXPECT_EQ(lookup_event(write)->write_end, 1);
    EXPECT_EQ(lookup_event(read)->write_end, 0);
    EXPECT_EQ(s(0x11, {read}), 0u); // either end may be signalled
    EXPECT_TRUE(lookup_event(write)->is_signaled());
    EXPECT_EQ(s(0x16, {write}), 0u);
    EXPECT_TRUE(lookup_event(read)->is_signaled());
    // ResetSignal succeeds only on a set flag and clears it, so the same call repeated fails with
    // 0xFA01.
    EXPECT_EQ(s(0x17, {read}), 0u);      // ResetSignal of a set flag
    EXPECT_EQ(s(0x17, {read}), 0xFA01u); // and of a clear one
    EXPECT_EQ(s(0x11, {read}), 0u);
    EXPECT_EQ(s(0x12, {read}), 0u); // ClearEvent
    EXPECT_FALSE(lookup_event(read)->is_signaled());
    // Wrong kinds of handle.
    uint32_t tm = add_handle(std::make_shared<KTransferMemory>(0x1000, 0x1000));
    for (uint32_t n : {0x11u, 0x12u, 0x17u})
        EXPECT_EQ(s(n, {tm}), 0xE401u) << n;
    // A live handle of another type gives null, just as an unknown one would.
    EXPECT_EQ(lookup_event(tm), nullptr);
    EXPECT_EQ(gauge("kernel.obj_transfer_mem"), 1);
    EXPECT_EQ(gauge("kernel.obj_process"), 0);
}

TEST(Events, ServiceStateIsSeenThroughEveryHandle) {
    auto state = make_event_state(false);
    uint32_t a = new_event_handle(state), b = new_event_handle(state);
    signal_event_state(state);
    EXPECT_TRUE(lookup_event(a)->is_signaled());
    EXPECT_TRUE(lookup_event(b)->is_signaled());
    // The wait key is the address of the shared state, not of the handle's own object.
    EXPECT_EQ(lookup_event(a)->wait_key(), state.get());
}

TEST(SharedMemory, RoundsTheBlockUpAndNamesExhaustion) {
    auto shm = create_shared_memory(5000, "hid");
    ASSERT_TRUE(shm);
    // 5000 bytes need two 4096-byte pages, hence 8192.
    EXPECT_EQ(shm->size, 8192u);
    EXPECT_EQ(shm->address % 0x1000, 0u);
    ktest::LogCapture log;
    EXPECT_EQ(create_shared_memory(0x200000000ull, "huge"), nullptr);
    EXPECT_NE(log.text().find("shared memory 'huge' (8589934592 bytes): kernel region exhausted"),
              std::string::npos);
}
