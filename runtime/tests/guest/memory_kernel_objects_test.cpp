// The handle table under the memory objects: numbering, the live limit, wrap-around and the
// CloseHandle and CreateTransferMemory calls. No guest memory is reserved here.
#include "kernel/handle_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace zelk::kernel;

namespace {

// Everything is zeroed first, so registers a test does not set hold no chance values; a call that
// needs x3 gets it set by the test itself.
GuestContext context(uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0) {
    GuestContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.x[0] = x0;
    ctx.x[1] = x1;
    ctx.x[2] = x2;
    return ctx;
}

std::shared_ptr<KObject> transfer() {
    return std::make_shared<KTransferMemory>(0x1000, 0x1000);
}

// The exact numbers 0x10000 and 0x10001 need a fresh handle table at the start of the test.
TEST(MemKernelObjects, HandlesCountUpToTheLiveLimit) {
    EXPECT_EQ(add_handle(transfer()), 0x10000u);
    EXPECT_EQ(add_handle(transfer()), 0x10001u);
    // ASSERT matters here: a refusal below the limit would leave the live count as it is, and the
    // loop would never end.
    while (live_handles() < kMaxLiveHandles)
        ASSERT_NE(add_handle(transfer()), 0u);
    // A weak pointer watches the object without keeping it alive, so it expires only if the full
    // table kept no reference.
    std::weak_ptr<KObject> refused;
    {
        auto object = transfer();
        refused = object;
        EXPECT_EQ(add_handle(std::move(object)), 0u);
    }
    EXPECT_TRUE(refused.expired()) << "a refused object is released";
    EXPECT_EQ(live_handles(), kMaxLiveHandles);
    // Closing one handle makes room for exactly one more object.
    GuestContext ctx = context(0x10000);
    svc_close_handle(&ctx);
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_NE(add_handle(transfer()), 0u);
}

TEST(MemKernelObjects, CloseHandleRefusesPseudoAndStaleHandles) {
    uint32_t h = add_handle(transfer());
    // Two pseudo handles and a number that was never given out all get the same error, 0xE401.
    for (uint64_t bad : {0xFFFF8000ull, 0xFFFF8001ull, 0x12345ull}) {
        GuestContext ctx = context(bad);
        svc_close_handle(&ctx);
        EXPECT_EQ(ctx.x[0], 0xE401u) << std::hex << bad;
    }
    GuestContext ctx = context(h);
    svc_close_handle(&ctx);
    EXPECT_EQ(ctx.x[0], 0u);
    ctx = context(h);
    svc_close_handle(&ctx);
    EXPECT_EQ(ctx.x[0], 0xE401u) << "closed already";
    EXPECT_EQ(lookup_kobject(0xFFFF8000), nullptr) << "not a guest thread";
}

TEST(MemKernelObjects, TransferMemoryKeepsTheGuestsRangeAndLooksUpByKind) {
    // The call takes the address in x1, the size in x2 and the permission in x3. It returns the
    // result in x0 and the new handle in x1.
    GuestContext ctx = context(0, 0x7800010000ull, 0x4000);
    ctx.x[3] = 3;
    svc_create_transfer_memory(&ctx);
    ASSERT_EQ(ctx.x[0], 0u);
    auto tm = lookup_transfer_memory(static_cast<uint32_t>(ctx.x[1]));
    ASSERT_TRUE(tm);
    EXPECT_EQ(tm->address, 0x7800010000ull);
    EXPECT_EQ(tm->size, 0x4000u);
    // The handle is valid but names another kind of object, so the typed lookup must answer null
    // and not cast it.
    uint32_t shared = add_handle(std::make_shared<KSharedMemory>(0x1000, 0x7E00000000ull, "x"));
    EXPECT_EQ(lookup_transfer_memory(shared), nullptr);
}

} // namespace
