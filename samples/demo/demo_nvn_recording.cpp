// Checks 230-239: state, binds, a clear and a draw recorded through NVN calls against a small
// block of command memory, with the game's memory callback adding the next block; the finished
// list is submitted on a queue and fenced.
#include "demo_nvn_recording.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kText = 0x6000;
constexpr uint64_t kGuestData = 0x7000; // blend state, clear colour
constexpr uint64_t kControl = 0x8000;   // control memory, 1 KiB
constexpr uint64_t kPoolStorage = 0x10000;
constexpr uint64_t kPoolSize = 0x10000;
constexpr uint64_t kStruct = 256;
constexpr uint64_t kFirstBlock = 64;
constexpr uint64_t kRefill = 1024; // what the callback adds, at pool offset 0x2000
constexpr uint64_t kCallbackData = 0xB10C;

enum Proc : int {
    kDeviceBuilderSetDefaults,
    kDeviceInitialize,
    kDeviceFinalize,
    kPoolBuilderSetDefaults,
    kPoolBuilderSetDevice,
    kPoolBuilderSetStorage,
    kPoolBuilderSetFlags,
    kPoolInitialize,
    kPoolFinalize,
    kCbInitialize,
    kCbFinalize,
    kCbSetMemoryCallback,
    kCbSetMemoryCallbackData,
    kCbAddCommandMemory,
    kCbAddControlMemory,
    kCbGetCommandUsed,
    kCbGetCommandFree,
    kCbGetControlUsed,
    kCbBegin,
    kCbEnd,
    kCbSetViewport,
    kCbSetScissor,
    kCbBindBlendState,
    kCbBindVertexBuffer,
    kCbClearColor,
    kCbDrawArrays,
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
    kProcCount
};
constexpr const char* kProcNames[kProcCount] = {
    "nvnDeviceBuilderSetDefaults",
    "nvnDeviceInitialize",
    "nvnDeviceFinalize",
    "nvnMemoryPoolBuilderSetDefaults",
    "nvnMemoryPoolBuilderSetDevice",
    "nvnMemoryPoolBuilderSetStorage",
    "nvnMemoryPoolBuilderSetFlags",
    "nvnMemoryPoolInitialize",
    "nvnMemoryPoolFinalize",
    "nvnCommandBufferInitialize",
    "nvnCommandBufferFinalize",
    "nvnCommandBufferSetMemoryCallback",
    "nvnCommandBufferSetMemoryCallbackData",
    "nvnCommandBufferAddCommandMemory",
    "nvnCommandBufferAddControlMemory",
    "nvnCommandBufferGetCommandMemoryUsed",
    "nvnCommandBufferGetCommandMemoryFree",
    "nvnCommandBufferGetControlMemoryUsed",
    "nvnCommandBufferBeginRecording",
    "nvnCommandBufferEndRecording",
    "nvnCommandBufferSetViewport",
    "nvnCommandBufferSetScissor",
    "nvnCommandBufferBindBlendState",
    "nvnCommandBufferBindVertexBuffer",
    "nvnCommandBufferClearColor",
    "nvnCommandBufferDrawArrays",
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
};

enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kPoolBuilder,
    kPool,
    kCommandBuffer,
    kQueueBuilder,
    kQueue,
    kSync
};
constexpr uint64_t kHandle = kGuestData + 0x100; // the handle array of the submission
constexpr uint64_t kNoLimit = ~0ull;

struct Demo {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    int callbacks = 0;
    bool callback_args_ok = true;
    bool queue_made = false, sync_made = false;

    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + kStruct * index; }
    uint64_t cb() const { return s(kCommandBuffer); }
    uint64_t used() { return (*this)(kCbGetCommandUsed, {cb()}); }
};
Demo g_demo;

struct Result {
    uint64_t handle = 0, used = 0, control_used = 0, wait = 0;
};

uint32_t check(Demo& n, Result& r) {
    // 230: every entry point by name.
    const uint64_t get_proc = n.call_at(demo_symbol("nvnBootstrapLoader"),
                                        {nvn_guest_name(n.work + kNames, 0, "nvnDeviceGetProcAddress")});
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, nvn_guest_name(n.work + kNames, 1 + p, kProcNames[p])})))
            return 230;
    // 231: a device, a pool, a command buffer with 64 bytes of the pool's memory, control
    // memory and the game's callback.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 231;
    n(kPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
    n(kPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
    n(kPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + kPoolStorage, kPoolSize});
    n(kPoolBuilderSetFlags, {n.s(kPoolBuilder), 0x9});
    if (n(kPoolInitialize, {n.s(kPool), n.s(kPoolBuilder)}) != 1) return 231;
    if (n(kCbInitialize, {n.cb(), n.s(kDevice)}) != 1) return 231;
    n(kCbSetMemoryCallback, {n.cb(), demo_symbol("demo_recording_callback")});
    n(kCbSetMemoryCallbackData, {n.cb(), kCallbackData});
    n(kCbAddCommandMemory, {n.cb(), n.s(kPool), 0, kFirstBlock});
    n(kCbAddControlMemory, {n.cb(), n.work + kControl, 1024});
    // 232: state and binds of 24 + 24 + 8 bytes fit; the 24-byte vertex buffer bind does not:
    // the callback runs once and the bind is charged at the start of the new block.
    auto* blend = reinterpret_cast<uint64_t*>(n.work + kGuestData);
    *blend = 0x0102030405060708ull;
    n(kCbBegin, {n.cb()});
    n(kCbSetViewport, {n.cb(), 0, 0, 1280, 720});
    n(kCbSetScissor, {n.cb(), 0, 0, 1280, 720});
    n(kCbBindBlendState, {n.cb(), n.work + kGuestData});
    if (n.used() != 56 || n.callbacks != 0) return 232;
    n(kCbBindVertexBuffer, {n.cb(), 0, 0x10000, 0x100});
    if (n.callbacks != 1 || !n.callback_args_ok || n.used() != 24) return 232;
    // 233: a clear and a draw of 8 bytes each; Free follows the cost model.
    auto* color = reinterpret_cast<float*>(n.work + kGuestData + 16);
    color[0] = 0.25f, color[1] = 0.5f, color[2] = 0.75f, color[3] = 1.0f;
    n(kCbClearColor, {n.cb(), 0, n.work + kGuestData + 16, 0xF});
    n(kCbDrawArrays, {n.cb(), 4, 0, 3});
    r.used = n.used();
    if (r.used != 40 || n(kCbGetCommandFree, {n.cb()}) != kRefill - 40 || n.callbacks != 1) return 233;
    // 234: the finished list's handle; control memory holds the recording's entries.
    r.handle = n(kCbEnd, {n.cb()});
    r.control_used = n(kCbGetControlUsed, {n.cb()});
    if (!r.handle || r.control_used == 0) return 234;
    // 235: the handle submitted on a queue and fenced: the wait ends signalled (the back end
    // queues the list; drawing it is the replay's), and after Finish nothing is pending.
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    n.queue_made = n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) == 1;
    n.sync_made = n.queue_made && n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) == 1;
    if (!n.sync_made) return 235;
    *reinterpret_cast<uint64_t*>(n.work + kHandle) = r.handle;
    n(kQueueSubmitCommands, {n.s(kQueue), 1, n.work + kHandle});
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
    r.wait = n(kSyncWait, {n.s(kSync), kNoLimit});
    if (r.wait > 1) return 235;
    n(kQueueFinish, {n.s(kQueue)});
    if (n(kSyncWait, {n.s(kSync), 0}) != 0) return 235;
    return 0;
}

} // namespace

void demo_recording_callback(GuestContext* ctx) {
    Demo& n = g_demo;
    ++n.callbacks;
    if (ctx->x[0] != n.cb() || ctx->x[1] != 0 || ctx->x[3] != kCallbackData) n.callback_args_ok = false;
    n(kCbAddCommandMemory, {ctx->x[0], n.s(kPool), 0x2000, kRefill});
}

uint32_t run_nvn_recording_demo(GuestContext* ctx, uint64_t work) {
    std::memset(reinterpret_cast<void*>(work), 0, kPoolStorage + kPoolSize);
    g_demo = Demo{};
    Demo& n = g_demo;
    n.ctx = ctx;
    n.work = work;
    Result r;
    const uint32_t failed = check(n, r);
    if (n.procs[kProcCount - 1]) {
        if (n.sync_made) n(kSyncFinalize, {n.s(kSync)});
        if (n.queue_made) n(kQueueFinalize, {n.s(kQueue)});
        n(kCbFinalize, {n.cb()});
        n(kPoolFinalize, {n.s(kPool)});
        n(kDeviceFinalize, {n.s(kDevice)});
    }
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(
        text, 1024,
        "demo: nvn recording: viewport, scissor, blend and vertex-buffer binds overflowed a 64-byte block "
        "once; the "
        "callback added %llu bytes; a clear and a draw left %llu used; handle 0x%llx, control used %llu; "
        "submitted and "
        "fenced, the fence signalled",
        static_cast<unsigned long long>(kRefill), static_cast<unsigned long long>(r.used),
        static_cast<unsigned long long>(r.handle), static_cast<unsigned long long>(r.control_used));
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
