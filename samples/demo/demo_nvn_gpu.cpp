// Checks 150-159: command lists recorded into pool memory, submitted to the GPU queue with
// fences and waited for with nvnSyncWait, as a game's frame loop does.
#include "demo_nvn_gpu.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Records three command lists and takes them through submission, fencing and waiting on a GPU
// queue. run_nvn_gpu_demo clears the work block and calls check, which looks up the entry points,
// creates the objects, submits the lists once together and then resubmits them one at a time in a
// loop of frames. Each submission is followed by a fence on a sync object, and the wait on that
// sync tells when the work before the fence is done. The objects are finalized after success and
// failure alike once the lookup is complete.
constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kText = 0x6000;
constexpr uint64_t kHandles = 0x7000;
constexpr uint64_t kControl = 0x8000; // 4 KiB of control memory
constexpr uint64_t kPoolStorage = 0x10000;
constexpr uint64_t kPoolSize = 0x10000;
constexpr uint64_t kStruct = 256;
// All bits set is the time-out that makes nvnSyncWait wait without a limit.
constexpr uint64_t kNoLimit = ~0ull;
// Each list takes 0x1000 bytes of the 0x10000-byte pool, so up to 16 would fit.
constexpr int kLists = 3;
constexpr int kFrames = 20;

// Indexes procs and kProcNames alike, so the two lists must keep the same order. The last entry
// also tells the cleanup whether the lookup ran to its end.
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
    kQueueFinish,
    kSyncInitialize,
    kSyncWait,
    kSyncFinalize,
    kPoolBuilderSetDefaults,
    kPoolBuilderSetDevice,
    kPoolBuilderSetStorage,
    kPoolBuilderSetFlags,
    kPoolInitialize,
    kPoolFinalize,
    kCbInitialize,
    kCbFinalize,
    kCbAddCommandMemory,
    kCbAddControlMemory,
    kCbBegin,
    kCbEnd,
    kCbBarrier,
    kProcCount
};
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
    "nvnQueueFinish",
    "nvnSyncInitialize",
    "nvnSyncWait",
    "nvnSyncFinalize",
    "nvnMemoryPoolBuilderSetDefaults",
    "nvnMemoryPoolBuilderSetDevice",
    "nvnMemoryPoolBuilderSetStorage",
    "nvnMemoryPoolBuilderSetFlags",
    "nvnMemoryPoolInitialize",
    "nvnMemoryPoolFinalize",
    "nvnCommandBufferInitialize",
    "nvnCommandBufferFinalize",
    "nvnCommandBufferAddCommandMemory",
    "nvnCommandBufferAddControlMemory",
    "nvnCommandBufferBeginRecording",
    "nvnCommandBufferEndRecording",
    "nvnCommandBufferBarrier",
};

// Slot numbers for Gpu::s, 256 bytes apart: kSyncB, slot 8, lies at work + 0x800.
enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kQueueBuilder,
    kQueue,
    kPoolBuilder,
    kPool,
    kCommandBuffer,
    kSyncA,
    kSyncB
};

// The call context, the work block and the entry points. It can live on the stack of the run, as
// no guest callback needs to reach it.
struct Gpu {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, procs[p], args);
    }
    uint64_t s(int index) const { return work + kStructs + kStruct * index; }
};

// Wait results gathered by check: first_wait is the raw result of the first wait, timed_out counts
// polls that came back with 2, and done_in_wait counts waits that came back with 1.
struct Result {
    uint64_t first_wait = 0, timed_out = 0, done_in_wait = 0;
};

uint32_t check(Gpu& n, Result& r) {
    // 150: every entry point by name.
    const uint64_t get_proc = nvn_guest_call(n.ctx, demo_symbol("nvnBootstrapLoader"),
                                             {nvn_guest_name(n.work + kNames, 0, "nvnDeviceGetProcAddress")});
    // Stops at the first name not found, leaving the rest of procs zero.
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = nvn_guest_call(n.ctx, get_proc,
                                          {0, nvn_guest_name(n.work + kNames, 1 + p, kProcNames[p])})))
            return 150;
    // 151: device, queue, two syncs, a pool and a command buffer with memory from it.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 151;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 151;
    // Two syncs, so the fence of the joint submission and the fences of the frame loop stay apart.
    if (n(kSyncInitialize, {n.s(kSyncA), n.s(kDevice)}) != 1 ||
        n(kSyncInitialize, {n.s(kSyncB), n.s(kDevice)}) != 1)
        return 151;
    n(kPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
    n(kPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
    n(kPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + kPoolStorage, kPoolSize});
    n(kPoolBuilderSetFlags, {n.s(kPoolBuilder), 0x9});
    if (n(kPoolInitialize, {n.s(kPool), n.s(kPoolBuilder)}) != 1) return 151;
    if (n(kCbInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 151;
    n(kCbAddControlMemory, {n.s(kCommandBuffer), n.work + kControl, 4096});
    // 152: three lists recorded, each into its own part of the pool.
    auto* handles = reinterpret_cast<uint64_t*>(n.work + kHandles);
    for (int i = 0; i < kLists; ++i) {
        // List i gets pool bytes from 0x1000 * i, for example 0x2000 to 0x2FFF for the last. The
        // ranges must not overlap: all three lists are submitted again later, and recording over
        // one's memory would overwrite its commands.
        n(kCbAddCommandMemory, {n.s(kCommandBuffer), n.s(kPool), 0x1000u * i, 0x1000});
        n(kCbBegin, {n.s(kCommandBuffer)});
        n(kCbBarrier, {n.s(kCommandBuffer), 1u << i});
        handles[i] = n(kCbEnd, {n.s(kCommandBuffer)});
        if (handles[i] < 0x1000) return 152;
    }
    // 153: submitted together and fenced; the wait without a limit ends signalled.
    n(kQueueSubmitCommands, {n.s(kQueue), kLists, n.work + kHandles});
    // The fence goes in after the submission, so the sync covers the lists queued before it.
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSyncA), 0, 0});
    r.first_wait = n(kSyncWait, {n.s(kSyncA), kNoLimit});
    // 0 means the sync was already signalled and 1 that it became so during the wait. Either is
    // fine, as it depends on timing; 2 is a time-out, and anything above 1 fails the check.
    if (r.first_wait > 1) return 153;
    if (n(kSyncWait, {n.s(kSyncA), 0}) != 0) return 153; // signalled stays signalled
    // 154: a frame loop: submit, fence, poll without waiting (0 or 2), then wait for it.
    for (int f = 0; f < kFrames; ++f) {
        // Takes the lists in turn: frame 4 gives 4 % 3 = 1 and passes the address of handles[1].
        n(kQueueSubmitCommands, {n.s(kQueue), 1, n.work + kHandles + 8 * (f % kLists)});
        // One sync serves every frame. That works because the unlimited wait below ends before the
        // next frame fences it again.
        n(kQueueFenceSync, {n.s(kQueue), n.s(kSyncB), 0, 0});
        const uint64_t poll = n(kSyncWait, {n.s(kSyncB), 0});
        if (poll == 1) return 154; // a zero time-out never waits
        // Adds 1 when the poll found the work still pending. The number depends on timing, so it
        // is counted and not checked.
        r.timed_out += poll == 2;
        const uint64_t wait = n(kSyncWait, {n.s(kSyncB), kNoLimit});
        if (wait > 1) return 154;
        r.done_in_wait += wait == 1;
    }
    // 155: Finish leaves nothing pending.
    n(kQueueFinish, {n.s(kQueue)});
    // With a zero time-out the result can only be 0 if the last fence is already signalled.
    if (n(kSyncWait, {n.s(kSyncB), 0}) != 0) return 155;
    return 0;
}

} // namespace

uint32_t run_nvn_gpu_demo(GuestContext* ctx, uint64_t work) {
    // Clears the 128 KiB of structs, names, handles, control memory and pool before anything is
    // built in them.
    std::memset(reinterpret_cast<void*>(work), 0, kPoolStorage + kPoolSize);
    Gpu n;
    n.ctx = ctx;
    n.work = work;
    Result r;
    const uint32_t failed = check(n, r);
    // The last entry is non-zero only if every name was found, so each finalizer below has an
    // address to call. The device goes last, since the other objects were made from it.
    if (n.procs[kProcCount - 1]) {
        n(kCbFinalize, {n.s(kCommandBuffer)});
        n(kPoolFinalize, {n.s(kPool)});
        n(kSyncFinalize, {n.s(kSyncA)});
        n(kSyncFinalize, {n.s(kSyncB)});
        n(kQueueFinalize, {n.s(kQueue)});
        n(kDeviceFinalize, {n.s(kDevice)});
    }
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(
        text, 1024,
        "demo: nvn gpu: %d recorded lists submitted in one call and fenced, waited for with no limit; "
        "%d frames of submit, fence, zero-time poll (never waiting) and wait; finish left nothing pending",
        kLists, kFrames);
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    // snprintf may report more than the 1023 characters that fit and is negative on an error, so
    // the length is held between 0 and 1023.
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
