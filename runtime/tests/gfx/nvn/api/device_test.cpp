// Device, queue, sync and event entry points called through their thunks.
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/submit/device_procs.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/support/nvn_support.h"
#include "gfx/support/texture_support.h"
#include "support/gauges.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::call;
using nvn_test::GameStruct;

namespace {

// Drives devices, queues, syncs and events the way a game does: a builder struct gets defaults and
// settings, Initialize ties an object to a struct, later calls find the object through that
// struct, and Finalize cuts the tie. The fixture installs the procs before each case and gives it
// a zeroed register context, which `call` uses to pass arguments and return the result. Submission
// serials, the unknown-handle count and the gauges belong to the process, not to a case, so they
// are mostly compared with a baseline taken first.
class NvnDevice : public ::testing::Test {
  protected:
    void SetUp() override { nvn_test::install_procs(); }
    GuestContext c{};
};

} // namespace

// Each row is asked three times: earlier model, newer model at level 30, newer model at level 40.
// Property 1 gives 15, 30 and 40, so there the answer follows both the model and the level.
TEST(DeviceInteger, BothModelsAndNvnLevels) {
    struct Case {
        int32_t property;
        uint32_t earlier, newer30, newer40;
    };
    // Some properties exist only at the higher level: 99 answers 0, 0, 256. The last row, -1,
    // shows that an id outside the known range answers 0 instead of failing.
    const Case cases[] = {
        {0, 55, 231, 231},       {1, 15, 30, 40},        {2, 14, 14, 14},
        {6, 16, 32, 32},         {14, 16, 32, 32},       {26, 131072, 16384, 16384},
        {28, 1536, 1024, 1024},  {31, 1536, 1024, 1024}, {32, 65535, 2147483647, 2147483647},
        {44, 15, 16, 16},        {46, 1, 201, 201},      {47, 1, 201, 201},
        {48, 15, 17, 20},        {49, 5, 0, 0},          {62, 134217728, 134217728, 134217728},
        {78, 1024, 2048, 2048},  {90, 1, 0, 0},          {97, 1, 1, 1},
        {98, 0, 0, 0},           {99, 0, 0, 256},        {118, 0, 0, 536870912},
        {127, 0, 0, 2147483647}, {148, 0, 0, 58368},     {169, 0, 0, 1},
        {170, 0, 0, 0},          {-1, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.property);
        EXPECT_EQ(device_integer(k.property, false, 40), k.earlier);
        EXPECT_EQ(device_integer(k.property, true, 30), k.newer30);
        EXPECT_EQ(device_integer(k.property, true, 40), k.newer40);
    }
}

TEST_F(NvnDevice, DeviceGettersHandlesModesAndDomainIds) {
    GameStruct builder, d1, d2, queue;
    call(c, "nvnDeviceBuilderSetDefaults", {at(&builder)});
    call(c, "nvnDeviceBuilderSetFlags", {at(&builder), 5});
    EXPECT_EQ(call(c, "nvnDeviceBuilderGetFlags", {at(&builder)}), 5u);
    // Initialize copies the builder's flags into the new Device, hence the 5 below. A null builder
    // is accepted for d2, while a null device struct returns 0.
    EXPECT_EQ(call(c, "nvnDeviceInitialize", {at(&d1), at(&builder)}), 1u);
    EXPECT_EQ(handle_obj<Device>(at(&d1))->flags, 5u);
    EXPECT_EQ(call(c, "nvnDeviceInitialize", {at(&d2), 0}), 1u);
    EXPECT_EQ(call(c, "nvnDeviceInitialize", {0, 0}), 0u);

    uint32_t out = 0xFFFF;
    call(c, "nvnDeviceGetInteger", {at(&d1), 1, at(&out)});
    EXPECT_EQ(out, 15u) << "no title profile: the earlier model";
    call(c, "nvnDeviceGetInteger", {at(&d1), 1, 0}); // no output: nothing happens

    // The texture id keeps its low 20 bits and the sampler id sits above them. 0x100005 loses bit
    // 20 and becomes 5, and 3 << 20 is 0x300000, so both calls give 0x300005.
    EXPECT_EQ(call(c, "nvnDeviceGetTextureHandle", {at(&d1), 0x100005, 3}), 5u | (3u << 20));
    EXPECT_EQ(call(c, "nvnDeviceGetTextureHandle", {at(&d1), 0x5, 3}), 5u | (3u << 20));
    EXPECT_EQ(call(c, "nvnDeviceGetTexelFetchHandle", {at(&d1), 0x1FFFFF}), 0xFFFFFu);
    // A separate sampler handle passes through whole, without the 20-bit mask that the texel fetch
    // handle above gets.
    EXPECT_EQ(call(c, "nvnDeviceGetSeparateSamplerHandle", {at(&d1), 0x12345678}), 0x12345678u);
    for (uint32_t want : {1u, 2u, 3u})
        EXPECT_EQ(call(c, "nvnDeviceGenerateDebugDomainId", {at(&d1), 0}), want);
    EXPECT_EQ(call(c, "nvnDeviceGenerateDebugDomainId", {at(&d2), 0}), 1u) << "each device counts on its own";

    // The two modes are set on different devices on purpose. The process-wide readers follow d2,
    // changed last, whose depth mode is still 0, while d1's own getter keeps its 1.
    call(c, "nvnDeviceSetDepthMode", {at(&d1), 1});
    call(c, "nvnDeviceSetWindowOriginMode", {at(&d2), 1});
    EXPECT_EQ(device_window_origin_mode(), 1u);
    EXPECT_EQ(device_depth_mode(), 0u) << "the pair of the device changed last";
    EXPECT_EQ(call(c, "nvnDeviceGetDepthMode", {at(&d1)}), 1u);
    // The result comes from the second word of the counter pair. The first word is 0, so reading
    // the wrong one would show.
    uint64_t counter[2] = {0, 0xABCDEF};
    EXPECT_EQ(call(c, "nvnDeviceGetTimestampInNanoseconds", {at(&d1), at(counter)}), 0xABCDEFu);
    EXPECT_GE(call(c, "nvnDeviceGetCurrentTimestampInNanoseconds", {at(&d1)}), 1000000000u);
    EXPECT_EQ(call(c, "nvnDeviceRegisterFastClearDepth", {at(&d1)}), 1u);

    // Structs of another type or without a header name no object, silently.
    qorn_test::LogCapture log(zelk::LOG_TRACE, qorn_test::LOG_CAPTURE_SYNC, "nvnbad");
    GameStruct qb;
    // A queue struct has a valid tagged header but another type. It therefore tests the type
    // check, which a blank struct would not reach.
    call(c, "nvnQueueBuilderSetDefaults", {at(&qb)});
    ASSERT_EQ(call(c, "nvnQueueInitialize", {at(&queue), at(&qb)}), 1u);
    c.x[0] = 0x55;
    EXPECT_EQ(call(c, "nvnDeviceGetDepthMode", {at(&queue)}), 0u);
    EXPECT_EQ(call(c, "nvnDeviceGetTextureHandle", {at(&queue), 1, 1}), 0u);
    EXPECT_EQ(call(c, "nvnDeviceRegisterFastClearColor", {0, 0, 0}), 0u);
    call(c, "nvnDeviceFinalize", {at(&queue)});
    EXPECT_NE(handle_obj<Queue>(at(&queue)), nullptr) << "a device Finalize leaves a queue struct alone";
    // The mismatch is tried the other way round too: a device struct handed to a queue call. The
    // log captured from trace level up must stay empty after all of these.
    call(c, "nvnQueueSubmitCommands", {at(&d1), 0, 0});
    EXPECT_TRUE(log.lines("nvn").empty()) << log.text();

    for (GameStruct* s : {&d1, &d2})
        call(c, "nvnDeviceFinalize", {at(s)});
    call(c, "nvnQueueFinalize", {at(&queue)});
    // Finalize clears the struct's header, so a lookup through the same struct finds no object
    // from then on.
    EXPECT_EQ(handle_obj<Device>(at(&d1)), nullptr);
    EXPECT_EQ(handle_obj<Queue>(at(&queue)), nullptr);
}

TEST_F(NvnDevice, QueueBuilderAndSubmissions) {
    GameStruct qb, queue, device;
    call(c, "nvnDeviceInitialize", {at(&device), 0});
    call(c, "nvnQueueBuilderSetDefaults", {at(&qb)});
    EXPECT_EQ(call(c, "nvnQueueBuilderGetQueueMemorySize", {at(&qb)}), 0x54000u);
    EXPECT_EQ(call(c, "nvnQueueBuilderGetQueuePriority", {at(&qb)}), 100u);
    // A command memory size of 1 lowers the total from 0x54000 to 0x45000, which is still a
    // multiple of 4 KiB. The queue keeps the raw 1 in its settings, as checked further down.
    call(c, "nvnQueueBuilderSetCommandMemorySize", {at(&qb), 1});
    EXPECT_EQ(call(c, "nvnQueueBuilderGetQueueMemorySize", {at(&qb)}), 0x45000u);
    call(c, "nvnQueueBuilderSetQueueMemory", {at(&qb), 0x7800010000, 0x45000});
    EXPECT_EQ(call(c, "nvnQueueBuilderGetMemory", {at(&qb)}), 0x7800010000u);
    EXPECT_EQ(call(c, "nvnQueueBuilderGetMemorySize", {at(&qb)}), 0x45000u);
    call(c, "nvnQueueBuilderSetDevice", {at(&qb), at(&device)});
    ASSERT_EQ(call(c, "nvnQueueInitialize", {at(&queue), at(&qb)}), 1u);
    Queue* q = handle_obj<Queue>(at(&queue));
    // The builder was given the address of a device struct, and the queue ends up holding the
    // Device object behind it.
    EXPECT_EQ(q->device.get(), handle_obj<Device>(at(&device)));
    EXPECT_EQ(q->settings.command_memory_size, 1u);

    // Three handles nobody registered: one warning, all three counted; an empty list is
    // still a submission.
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "nvnsub");
    // This count is shared by the process, and the checks below use absolute values. A case that
    // submits unknown handles before this one would stop it here.
    const uint64_t before = unknown_submit_handles();
    ASSERT_EQ(before, 0u) << "the process's first submission";
    // The list must come from the guest arena, because a submission reads handles only from guest
    // memory. Three handles of 8 bytes make the 24.
    auto* handles = reinterpret_cast<uint64_t*>(nvn_test::GuestArena::get().take(24, 8)); // guest memory
    handles[0] = 0x1000;
    handles[1] = 0x1008;
    handles[2] = 0x1010;
    // A list outside guest memory is not read: the runtime's own memory, or a count running past
    // the mapped bytes (read until a fault before).
    const uint64_t host_list[3] = {0x1000, 0x1008, 0x1010};
    // A refused call must not advance the serial, so the value is taken before the two bad calls.
    const uint64_t refused_serial = q->last_submitted_serial.load();
    call(c, "nvnQueueSubmitCommands", {at(&queue), 3, at(host_list)});
    // The start address is good here, but 0x7fffffff handles of 8 bytes span almost 16 GiB. The
    // whole range has to be checked, not just its first byte.
    call(c, "nvnQueueSubmitCommands", {at(&queue), 0x7fffffff, at(handles)});
    EXPECT_EQ(q->last_submitted_serial.load(), refused_serial) << "nothing submitted";
    EXPECT_EQ(unknown_submit_handles(), 0u);
    EXPECT_EQ(log.count("is not guest memory; nothing submitted"), 1u) << "warned once";
    // The warning is written at the first unknown handle, 0x1000, when the running count is 1. The
    // other two are skipped without a line but still counted, which gives 3.
    call(c, "nvnQueueSubmitCommands", {at(&queue), 3, at(handles)});
    EXPECT_EQ(unknown_submit_handles(), 3u);
    EXPECT_EQ(log.count("nvnQueueSubmitCommands: unknown handle"), 1u);
    EXPECT_TRUE(log.has("nvnQueueSubmitCommands: unknown handle 0x1000 (count 3) skipped; 1 unknown so far"));
    const uint64_t serial = q->last_submitted_serial.load();
    EXPECT_EQ(serial, last_submitted_serial());
    // A count of 0 with a null list is not refused like the bad lists above: it takes the next
    // serial.
    call(c, "nvnQueueSubmitCommands", {at(&queue), 0, 0});
    EXPECT_EQ(q->last_submitted_serial.load(), serial + 1);

    call(c, "nvnQueueBuilderSetPrimaryQueue", {at(&qb)});
    call(c, "nvnQueueBuilderSetPrimaryQueue", {at(&qb)});
    EXPECT_EQ(log.count("nvnQueueBuilderSetPrimaryQueue: recorded as a no-op"), 1u);
    EXPECT_EQ(call(c, "nvnQueueGetError", {at(&queue), 0}), 0u);
    call(c, "nvnQueueFinish", {at(&queue)});
    call(c, "nvnQueueFinalize", {at(&queue)});
    call(c, "nvnDeviceFinalize", {at(&device)});
}

TEST_F(NvnDevice, SyncWaitWithoutAGpuBackEnd) {
    GameStruct queue, sync, qb;
    call(c, "nvnQueueBuilderSetDefaults", {at(&qb)});
    call(c, "nvnQueueInitialize", {at(&queue), at(&qb)});
    // The gauge covers the whole process, so the case compares against this starting value rather
    // than 0.
    const int64_t syncs = qorn_test::gauge("nvn.syncs");
    ASSERT_EQ(call(c, "nvnSyncInitialize", {at(&sync), 0}), 1u);
    ASSERT_EQ(call(c, "nvnSyncInitialize", {at(&sync), 0}), 1u);
    EXPECT_EQ(qorn_test::gauge("nvn.syncs"), syncs + 1) << "initialising the same struct twice counts once";

    EXPECT_EQ(call(c, "nvnSyncWait", {at(&sync), 1000}), 0u) << "never fenced";
    call(c, "nvnQueueSubmitCommands", {at(&queue), 0, 0});
    // Fencing stamps the sync with the serial of the last submission. The empty submission just
    // above makes sure there is one.
    call(c, "nvnQueueFenceSync", {at(&queue), at(&sync), 0, 0});
    const uint64_t serial = handle_obj<Sync>(at(&sync))->serial.load();
    EXPECT_EQ(serial, last_submitted_serial());
    EXPECT_EQ(call(c, "nvnSyncWait", {at(&sync), 1000}), 0u) << "no GPU back end";

    // The wait needs the queue first and the sync second. With the two swapped, both structs fail
    // the type check and the result is 0.
    EXPECT_EQ(call(c, "nvnQueueWaitSync", {at(&queue), at(&sync)}), 1u);
    EXPECT_EQ(call(c, "nvnQueueWaitSync", {at(&sync), at(&queue)}), 0u);
    uint32_t gl = 0;
    // This call reports failure through its result of 0, yet still writes 4 through the last
    // pointer.
    EXPECT_EQ(call(c, "nvnSyncInitializeFromFencedGLSync", {at(&sync), 0, 0, at(&gl)}), 0u);
    EXPECT_EQ(gl, 4u);
    call(c, "nvnSyncFinalize", {at(&sync)});
    // Two initialisations of one struct are balanced by a single Finalize, which brings the gauge
    // back to its start.
    EXPECT_EQ(qorn_test::gauge("nvn.syncs"), syncs);
    call(c, "nvnQueueFinalize", {at(&queue)});
}

TEST_F(NvnDevice, EventWordsInAPool) {
    constexpr uint64_t kSize = 0x1000;
    uint8_t* storage = nvn_test::GuestArena::get().take(kSize, 4096); // pools need guest memory
    std::memset(storage, 0, kSize);
    GameStruct pb, pool, eb, event, odd, outside, no_pool;
    call(c, "nvnMemoryPoolBuilderSetDefaults", {at(&pb)});
    call(c, "nvnMemoryPoolBuilderSetStorage", {at(&pb), at(storage), kSize});
    ASSERT_EQ(call(c, "nvnMemoryPoolInitialize", {at(&pool), at(&pb)}), 1u);

    // Builds an event through the shared builder. Defaults come first so that nothing from the
    // previous event is carried over, and the result of Initialize is returned for the caller to
    // check.
    auto make = [&](GameStruct& e, uint64_t pool_struct, uint64_t offset) {
        call(c, "nvnEventBuilderSetDefaults", {at(&eb)});
        call(c, "nvnEventBuilderSetStorage", {at(&eb), pool_struct, offset});
        return call(c, "nvnEventInitialize", {at(&e), at(&eb)});
    };
    ASSERT_EQ(make(event, at(&pool), 16), 1u);
    uint64_t offset = 0;
    EXPECT_EQ(call(c, "nvnEventBuilderGetStorage", {at(&eb), at(&offset)}), at(&pool));
    EXPECT_EQ(offset, 16u);
    // This points at the event's word inside the pool storage, so the test can change it behind
    // the API's back. GetValue must then read the memory itself: 2 here, 7 after adding 5, and 5
    // after the store.
    auto* word = reinterpret_cast<uint32_t*>(storage + 16);
    *word = 2;
    EXPECT_EQ(call(c, "nvnEventGetValue", {at(&event)}), 2u);
    call(c, "nvnEventSignal", {at(&event), 1, 5});
    EXPECT_EQ(*word, 7u) << "mode 1 adds";
    call(c, "nvnEventSignal", {at(&event), 0, 5});
    EXPECT_EQ(*word, 5u) << "other modes store";
    // The getter returns the address of the game's pool struct, not of the MemoryPool object
    // behind it.
    EXPECT_EQ(call(c, "nvnEventGetMemoryPool", {at(&event)}), at(&pool));
    EXPECT_EQ(call(c, "nvnEventGetMemoryOffset", {at(&event)}), 16u);

    // Offsets that name no word: unaligned, past the pool, or no pool.
    ASSERT_EQ(make(odd, at(&pool), 2), 1u);
    // Only two bytes are left at 0xFFE, too few for a 4-byte word. Initialize still succeeds for
    // all three structs; the offset matters when the word is read or signalled.
    ASSERT_EQ(make(outside, at(&pool), kSize - 2), 1u);
    ASSERT_EQ(make(no_pool, 0, 16), 1u);
    // With a nonzero byte at offset 2, a read that ignored the alignment rule would not return 0,
    // and a stray signal would replace the 9.
    storage[2] = 9;
    for (GameStruct* e : {&odd, &outside, &no_pool}) {
        EXPECT_EQ(call(c, "nvnEventGetValue", {at(e)}), 0u);
        call(c, "nvnEventSignal", {at(e), 0, 0xEE});
    }
    EXPECT_EQ(storage[2], 9);
    EXPECT_EQ(storage[kSize - 2], 0);

    // The event keeps its pool alive past the pool's Finalize.
    MemoryPool* p = handle_obj<MemoryPool>(at(&pool));
    // The object pointer was taken just before this, because Finalize clears the struct and no
    // lookup would find the pool afterwards.
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
    // The references belong to event, odd and outside. no_pool never had a pool, and the struct's
    // own reference went with Finalize.
    EXPECT_EQ(p->refs.load(), 3u) << "held by the three events of this pool";
    EXPECT_EQ(call(c, "nvnEventGetValue", {at(&event)}), 5u);
    for (GameStruct* e : {&event, &odd, &outside, &no_pool})
        call(c, "nvnEventFinalize", {at(e)});
    // Dropping the last event reference frees the pool, so no finalized pool is left alive. p must
    // not be used after this.
    EXPECT_EQ(qorn_test::gauge("nvn.memory_pools.finalized_alive"), 0);
}
