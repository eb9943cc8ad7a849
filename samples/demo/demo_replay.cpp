// Checks 200-209: a list of clears, copies, uniform updates, reports and events recorded into a
// data pool, submitted and fenced; after nvnSyncWait and nvnMemoryPoolInvalidateMappedRange the
// pool's bytes are the ones the demo works out itself.
#include "demo_replay.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Byte offsets from the start of the work area, except for this slot size. The regions must not
// overlap: eleven struct slots end at 0xB00, below the names at 0x2000, and the data pool ends at
// 0x20000 + 0x10000 = 0x30000, the 192 KiB the caller provides.
constexpr uint64_t kStruct = 256;
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kText = 0x6000;
constexpr uint64_t kHandles = 0x7000;
constexpr uint64_t kUniform = 0x7800; // the update's source bytes
constexpr uint64_t kControl = 0x8000;
constexpr uint64_t kCommands = 0x10000; // command memory pool, 64 KiB
constexpr uint64_t kData = 0x20000;     // data pool, 64 KiB
constexpr uint64_t kPoolSize = 0x10000;
constexpr uint64_t kNoLimit = ~0ull;

// Indexes both the name table and the resolved addresses, so a new entry needs its name at the
// same position in the table below.
enum Proc : int {
    kDeviceBuilderSetDefaults,
    kDeviceInitialize,
    kDeviceFinalize,
    kQueueBuilderSetDefaults,
    kQueueBuilderSetDevice,
    kQueueInitialize,
    kQueueFinalize,
    kQueueSubmitCommands,
    kQueueFenceSync,
    kSyncInitialize,
    kSyncWait,
    kSyncFinalize,
    kPoolBuilderSetDefaults,
    kPoolBuilderSetDevice,
    kPoolBuilderSetStorage,
    kPoolBuilderSetFlags,
    kPoolInitialize,
    kPoolFinalize,
    kPoolGetBufferAddress,
    kPoolInvalidate,
    kCbInitialize,
    kCbFinalize,
    kCbAddCommandMemory,
    kCbAddControlMemory,
    kCbBegin,
    kCbEnd,
    kCbClearBuffer,
    kCbCopyBufferToBuffer,
    kCbUpdateUniformBuffer,
    kCbReportValue,
    kCbReportCounter,
    kCbSignalEvent,
    kEventBuilderSetDefaults,
    kEventBuilderSetStorage,
    kEventInitialize,
    kEventFinalize,
    kProcCount
};
// Too few names would still compile and leave null pointers at the end of the table, which the
// lookup loop would then pass on.
constexpr const char* kProcNames[kProcCount] = {
    "nvnDeviceBuilderSetDefaults",
    "nvnDeviceInitialize",
    "nvnDeviceFinalize",
    "nvnQueueBuilderSetDefaults",
    "nvnQueueBuilderSetDevice",
    "nvnQueueInitialize",
    "nvnQueueFinalize",
    "nvnQueueSubmitCommands",
    "nvnQueueFenceSync",
    "nvnSyncInitialize",
    "nvnSyncWait",
    "nvnSyncFinalize",
    "nvnMemoryPoolBuilderSetDefaults",
    "nvnMemoryPoolBuilderSetDevice",
    "nvnMemoryPoolBuilderSetStorage",
    "nvnMemoryPoolBuilderSetFlags",
    "nvnMemoryPoolInitialize",
    "nvnMemoryPoolFinalize",
    "nvnMemoryPoolGetBufferAddress",
    "nvnMemoryPoolInvalidateMappedRange",
    "nvnCommandBufferInitialize",
    "nvnCommandBufferFinalize",
    "nvnCommandBufferAddCommandMemory",
    "nvnCommandBufferAddControlMemory",
    "nvnCommandBufferBeginRecording",
    "nvnCommandBufferEndRecording",
    "nvnCommandBufferClearBuffer",
    "nvnCommandBufferCopyBufferToBuffer",
    "nvnCommandBufferUpdateUniformBuffer",
    "nvnCommandBufferReportValue",
    "nvnCommandBufferReportCounter",
    "nvnCommandBufferSignalEvent",
    "nvnEventBuilderSetDefaults",
    "nvnEventBuilderSetStorage",
    "nvnEventInitialize",
    "nvnEventFinalize",
};

// Each value is a slot number in the work area and an index into the `made` flags. Those are sized
// from kEvent, so it has to stay the last entry.
enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kQueueBuilder,
    kQueue,
    kPoolBuilder,
    kCommandPool,
    kDataPool,
    kCommandBuffer,
    kSync,
    kEventBuilder,
    kEvent
};

// Where the list writes in the data pool.
constexpr uint64_t kCleared = 0x100, kCopied = 0x200, kUpdated = 0x300, kReports = 0x400, kEventAt = 0x500;
// None of its four bytes is 0xA5, the filler of the data pool, so cleared and untouched bytes
// can't be confused.
constexpr uint32_t kClearValue = 0x5A17C0DEu;

// The state shared by the checks and the cleanup: resolved entry points, and a flag for each
// object whose initialize call succeeded.
struct Replay {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    bool made[kEvent + 1] = {};
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, procs[p], args);
    }
    // Guest address of a struct's slot: kEvent is 10, so it lies at work + 0xA00.
    uint64_t s(int index) const { return work + kStruct * index; }
    // Guest addresses are used directly as host pointers, which lets the checks read pool memory
    // without a translation step.
    uint8_t* data(uint64_t offset) const { return reinterpret_cast<uint8_t*>(work + kData + offset); }
};

uint64_t u64_at(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Returns at the first failed check without releasing anything; the caller does that from the
// `made` flags. `timestamp` is written only once check 207 is reached.
uint32_t check(Replay& n, uint64_t& timestamp) {
    // 200: the entry points by name.
    const uint64_t get_proc = nvn_guest_call(n.ctx, demo_symbol("nvnBootstrapLoader"),
                                             {nvn_guest_name(n.work + kNames, 0, "nvnDeviceGetProcAddress")});
    // Name slot 0 already holds the loader's lookup, so entry p uses slot 1 + p. The first
    // argument is 0 because no device exists yet.
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = nvn_guest_call(n.ctx, get_proc,
                                          {0, nvn_guest_name(n.work + kNames, 1 + p, kProcNames[p])})))
            return 200;
    // 201: device, queue, sync, a command pool, a data pool, a command buffer and an event.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 201;
    // Each flag is set only after its initialize call returned 1, so an early return leaves the
    // cleanup an exact list.
    n.made[kDevice] = true;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 201;
    n.made[kQueue] = true;
    if (n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) != 1) return 201;
    n.made[kSync] = true;
    // One builder slot serves both pools and is reset to defaults on each round. The data pool has
    // to exist before the event, whose storage lies inside it.
    for (int pool : {kCommandPool, kDataPool}) {
        n(kPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
        n(kPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
        n(kPoolBuilderSetStorage,
          {n.s(kPoolBuilder), n.work + (pool == kCommandPool ? kCommands : kData), kPoolSize});
        n(kPoolBuilderSetFlags, {n.s(kPoolBuilder), 0x9});
        if (n(kPoolInitialize, {n.s(pool), n.s(kPoolBuilder)}) != 1) return 201;
        n.made[pool] = true;
    }
    if (n(kCbInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 201;
    n.made[kCommandBuffer] = true;
    n(kCbAddControlMemory, {n.s(kCommandBuffer), n.work + kControl, 4096});
    n(kEventBuilderSetDefaults, {n.s(kEventBuilder)});
    n(kEventBuilderSetStorage, {n.s(kEventBuilder), n.s(kDataPool), kEventAt});
    if (n(kEventInitialize, {n.s(kEvent), n.s(kEventBuilder)}) != 1) return 201;
    n.made[kEvent] = true;

    // 202: one list: a clear of 64 bytes, its copy, a uniform update in the middle of a block,
    // a value report, a counter report and two event signals (write 5, then add 3).
    const uint64_t gpu = n(kPoolGetBufferAddress, {n.s(kDataPool)});
    if (!gpu) return 202;
    // The filler goes in before submission and covers every offset the list writes. It also
    // overwrites the event's word, so a final 8 depends on the first signal writing 5, not adding
    // it.
    std::memset(n.data(0), 0xA5, 0x1000);
    auto* uniform = reinterpret_cast<uint8_t*>(n.work + kUniform);
    // Sixteen different bytes, 0x30 to 0x3F, so an update shifted by even one byte fails the
    // comparison.
    for (int i = 0; i < 16; ++i)
        uniform[i] = uint8_t(0x30 + i);
    n(kCbAddCommandMemory, {n.s(kCommandBuffer), n.s(kCommandPool), 0, 0x4000});
    n(kCbBegin, {n.s(kCommandBuffer)});
    n(kCbClearBuffer, {n.s(kCommandBuffer), gpu + kCleared, 64, kClearValue});
    // Its source is the range cleared just before; run out of order, it would copy 0xA5 filler.
    n(kCbCopyBufferToBuffer, {n.s(kCommandBuffer), gpu + kCleared, gpu + kCopied, 64, 0});
    // Offset 8 in a 0x40-byte block: the 16 bytes land at 0x308 to 0x317 of the data pool.
    n(kCbUpdateUniformBuffer, {n.s(kCommandBuffer), gpu + kUpdated, 0x40, 8, 16, n.work + kUniform});
    n(kCbReportValue, {n.s(kCommandBuffer), 42, gpu + kReports});
    // A report takes 16 bytes, the value and then its timestamp, so the second one starts at +16
    // and its time is at +24.
    n(kCbReportCounter, {n.s(kCommandBuffer), 0, gpu + kReports + 16});
    n(kCbSignalEvent, {n.s(kCommandBuffer), n.s(kEvent), 0, 0, 0, 5});
    n(kCbSignalEvent, {n.s(kCommandBuffer), n.s(kEvent), 1, 0, 0, 3});
    auto* handles = reinterpret_cast<uint64_t*>(n.work + kHandles);
    handles[0] = n(kCbEnd, {n.s(kCommandBuffer)});
    // A handle below 0x1000, zero included, counts as a failed recording and is not submitted.
    if (handles[0] < 0x1000) return 202;

    // 203: submitted, fenced and waited for without a limit; the pool range is invalidated.
    n(kQueueSubmitCommands, {n.s(kQueue), 1, n.work + kHandles});
    // The fence follows the list in the queue, so the sync signals only after the list's writes;
    // queued first, it could end the wait too early.
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
    if (n(kSyncWait, {n.s(kSync), kNoLimit}) > 1) return 203;
    // Comes after the wait and before the first CPU read, over the same 0x1000 bytes that were
    // filled.
    n(kPoolInvalidate, {n.s(kDataPool), 0, 0x1000});

    // 204: the clear wrote its pattern and nothing next to it.
    uint8_t expect[64];
    for (int i = 0; i < 64; i += 4)
        std::memcpy(expect + i, &kClearValue, 4);
    if (std::memcmp(n.data(kCleared), expect, 64) != 0) return 204;
    // The neighbours are at 0xFF and 0x140; a clear that is too long or starts early changes one
    // of them.
    if (*n.data(kCleared - 1) != 0xA5 || *n.data(kCleared + 64) != 0xA5) return 204;
    // 205: the copy ran after the clear.
    if (std::memcmp(n.data(kCopied), expect, 64) != 0 || *n.data(kCopied + 64) != 0xA5) return 205;
    // 206: the update landed at its offset.
    if (std::memcmp(n.data(kUpdated + 8), uniform, 16) != 0 || *n.data(kUpdated + 7) != 0xA5 ||
        *n.data(kUpdated + 24) != 0xA5)
        return 206;
    // 207: the reports hold their values and timestamps in command order.
    timestamp = u64_at(n.data(kReports + 8));
    if (u64_at(n.data(kReports)) != 42 || u64_at(n.data(kReports + 16)) != 0) return 207;
    // Equal timestamps pass; only a zero first time or a second one that runs backwards fails.
    if (timestamp == 0 || u64_at(n.data(kReports + 24)) < timestamp) return 207;
    // 208: the event holds 5 + 3.
    uint32_t word;
    std::memcpy(&word, n.data(kEventAt), 4);
    if (word != 8) return 208;
    return 0;
}

} // namespace

// Zeroes the whole work area, runs the checks, then finalizes whatever was made, whether they
// passed or not. If the lookup failed, no flag is set and no unresolved entry point is called.
uint32_t run_replay_demo(GuestContext* ctx, uint64_t work) {
    std::memset(reinterpret_cast<void*>(work), 0, kData + kPoolSize);
    Replay n;
    n.ctx = ctx;
    n.work = work;
    uint64_t timestamp = 0;
    const uint32_t failed = check(n, timestamp);
    // 209: everything made is finalized again.
    if (n.made[kEvent]) n(kEventFinalize, {n.s(kEvent)});
    // Objects go in dependency order: the event before the pool that stores its word, and the
    // device last, since the others were made from it.
    if (n.made[kCommandBuffer]) n(kCbFinalize, {n.s(kCommandBuffer)});
    if (n.made[kDataPool]) n(kPoolFinalize, {n.s(kDataPool)});
    if (n.made[kCommandPool]) n(kPoolFinalize, {n.s(kCommandPool)});
    if (n.made[kSync]) n(kSyncFinalize, {n.s(kSync)});
    if (n.made[kQueue]) n(kQueueFinalize, {n.s(kQueue)});
    if (n.made[kDevice]) n(kDeviceFinalize, {n.s(kDevice)});
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(
        text, 1024,
        "demo: replay: a clear, a copy, a uniform update, two reports and two event signals replayed "
        "in order into pool memory; after the wait the bytes match (event 5 + 3 = 8, report time %llu ns)",
        (unsigned long long)timestamp);
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    // snprintf returns the length it wanted, not the length it wrote: 1500 becomes 1023, and an
    // error (negative) becomes 0.
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
