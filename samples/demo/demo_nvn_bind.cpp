// Checks 13-19: an 8x4 RGBA8 texture in a pool is bound as the render target, cleared to one
// colour, cleared again with the channel mask 0x5 (red and blue) to white, and copied into the
// pool; after the wait the green and alpha bytes are the first colour's and red and blue are 255.
#include "demo_nvn_bind.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Offsets from the work area, laid out so the regions don't overlap. The eleven structs of 256
// bytes end at 0xB00, below the names. The 38 name slots of 96 bytes (the loader's argument and 37
// entry points) end at 0x2E40, below the text.
constexpr uint64_t kStruct = 256;
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kText = 0x6000;
constexpr uint64_t kHandles = 0x7000;
constexpr uint64_t kColours = 0x7400;
constexpr uint64_t kTargets = 0x7800;
constexpr uint64_t kControl = 0x8000;
constexpr uint64_t kCommands = 0x10000; // command memory pool, 64 KiB
constexpr uint64_t kData = 0x20000;     // data pool, 64 KiB: the texture at 0, the read-back at 0x8000
constexpr uint64_t kPoolSize = 0x10000;
// Offset inside the data pool, not the work area: the copied pixels land at work + 0x28000, in the
// upper half of the pool, clear of the texture at its start.
constexpr uint64_t kReadBack = 0x8000;
constexpr uint64_t kNoLimit = ~0ull;
constexpr int kWidth = 8, kHeight = 4;

// Indexes both kProcNames and Bind::procs, so an entry added here needs its name at the same
// position there. A name too few still compiles and leaves a null pointer at the end of the table.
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
    kTexBuilderSetDefaults,
    kTexBuilderSetDevice,
    kTexBuilderSetTarget,
    kTexBuilderSetSize2D,
    kTexBuilderSetFormat,
    kTexBuilderSetStorage,
    kTexInitialize,
    kTexFinalize,
    kCbSetRenderTargets,
    kCbClearColor,
    kCbCopyTextureToBuffer,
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
    "nvnTextureBuilderSetDefaults",
    "nvnTextureBuilderSetDevice",
    "nvnTextureBuilderSetTarget",
    "nvnTextureBuilderSetSize2D",
    "nvnTextureBuilderSetFormat",
    "nvnTextureBuilderSetStorage",
    "nvnTextureInitialize",
    "nvnTextureFinalize",
    "nvnCommandBufferSetRenderTargets",
    "nvnCommandBufferClearColor",
    "nvnCommandBufferCopyTextureToBuffer",
};

// Slot numbers for Bind::s. kTexture has to stay last, because it sizes Bind::made.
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
    kTexBuilder,
    kTexture
};

// State shared by check and the teardown in run_nvn_bind_demo. A made flag is set once that
// struct's Initialize has returned 1, so after an early failure the teardown finalizes just what
// exists.
struct Bind {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    bool made[kTexture + 1] = {};
    // Usable once check has filled procs[p]. The arguments overwrite the guest's X registers from
    // X0 up, and the result is whatever the call leaves in X0.
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, procs[p], args);
    }
    uint64_t s(int index) const { return work + kStruct * index; }
    // Guest addresses are dereferenced directly as host pointers, so the CPU reads the pool's
    // storage in place.
    uint8_t* data(uint64_t offset) const { return reinterpret_cast<uint8_t*>(work + kData + offset); }
};

// Stops at the first failed check and returns its number without cleaning up; the caller
// finalizes. The steps build on each other: each object is initialized before a later one refers
// to it.
uint32_t check(Bind& n) {
    // 13: the entry points by name.
    const uint64_t get_proc = nvn_guest_call(n.ctx, demo_symbol("nvnBootstrapLoader"),
                                             {nvn_guest_name(n.work + kNames, 0, "nvnDeviceGetProcAddress")});
    // Slot 0 holds the loader's argument, so names start at slot 1. A zero address ends the run
    // here with no made flag set, and then no Finalize is called through an unresolved entry.
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = nvn_guest_call(n.ctx, get_proc,
                                          {0, nvn_guest_name(n.work + kNames, 1 + p, kProcNames[p])})))
            return 13;
    // 14: device, queue, sync, a command pool, a data pool and a command buffer.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 14;
    n.made[kDevice] = true;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 14;
    n.made[kQueue] = true;
    if (n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) != 1) return 14;
    n.made[kSync] = true;
    // One builder struct serves both pools: each pass resets it to defaults and sets device,
    // storage and flags again. The storage is work + 0x10000 for the command pool and work +
    // 0x20000 for the data pool.
    for (int pool : {kCommandPool, kDataPool}) {
        n(kPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
        n(kPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
        n(kPoolBuilderSetStorage,
          {n.s(kPoolBuilder), n.work + (pool == kCommandPool ? kCommands : kData), kPoolSize});
        n(kPoolBuilderSetFlags, {n.s(kPoolBuilder), 0x9});
        if (n(kPoolInitialize, {n.s(pool), n.s(kPoolBuilder)}) != 1) return 14;
        n.made[pool] = true;
    }
    if (n(kCbInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 14;
    n.made[kCommandBuffer] = true;
    n(kCbAddControlMemory, {n.s(kCommandBuffer), n.work + kControl, 4096});
    // 15: the render target texture in the data pool.
    n(kTexBuilderSetDefaults, {n.s(kTexBuilder)});
    n(kTexBuilderSetDevice, {n.s(kTexBuilder), n.s(kDevice)});
    n(kTexBuilderSetTarget, {n.s(kTexBuilder), 1});
    n(kTexBuilderSetSize2D, {n.s(kTexBuilder), kWidth, kHeight});
    n(kTexBuilderSetFormat, {n.s(kTexBuilder), 37}); // RGBA8
    n(kTexBuilderSetStorage, {n.s(kTexBuilder), n.s(kDataPool), 0});
    if (n(kTexInitialize, {n.s(kTexture), n.s(kTexBuilder)}) != 1) return 15;
    n.made[kTexture] = true;
    // 16: one list: the target, a whole clear, a masked clear, the copy into the pool.
    const uint64_t gpu = n(kPoolGetBufferAddress, {n.s(kDataPool)});
    if (!gpu) return 16;
    // The 8x4 image takes 4 * 8 * 4 = 128 bytes; the fill covers 144. The bytes past the image let
    // check 19 notice an overrun, and since no expected channel value is 0xA5, a pixel the copy
    // missed fails check 18.
    std::memset(n.data(kReadBack), 0xA5, 4 * kWidth * kHeight + 16);
    // Two RGBA colours back to back: the first clear's, then white 16 bytes later, which is why
    // the second clear passes kColours + 16.
    const float colours[8] = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.0f, 1.0f, 1.0f};
    std::memcpy(reinterpret_cast<void*>(n.work + kColours), colours, sizeof colours);
    *reinterpret_cast<uint64_t*>(n.work + kTargets) = n.s(kTexture);
    n(kCbAddCommandMemory, {n.s(kCommandBuffer), n.s(kCommandPool), 0, 0x4000});
    n(kCbBegin, {n.s(kCommandBuffer)});
    n(kCbSetRenderTargets, {n.s(kCommandBuffer), 1, n.work + kTargets, 0, 0, 0});
    n(kCbClearColor, {n.s(kCommandBuffer), 0, n.work + kColours, 0xF});
    // Mask 0x5 has bits 0 and 2 set, red and blue. It must follow the full clear, whose green and
    // alpha it is meant to leave in place.
    n(kCbClearColor, {n.s(kCommandBuffer), 0, n.work + kColours + 16, 0x5});
    n(kCbCopyTextureToBuffer, {n.s(kCommandBuffer), n.s(kTexture), 0, 0, gpu + kReadBack, 0});
    auto* handles = reinterpret_cast<uint64_t*>(n.work + kHandles);
    // The handle goes into guest memory because the submission takes the address of an array of
    // handles, here with one element.
    handles[0] = n(kCbEnd, {n.s(kCommandBuffer)});
    if (handles[0] < 0x1000) return 16;
    // 17: submitted, fenced and waited for; the read-back range is invalidated.
    n(kQueueSubmitCommands, {n.s(kQueue), 1, n.work + kHandles});
    // Fenced after the submission, so that the wait covers the clears and the copy. Results 0 and
    // 1 both count as finished; anything above fails.
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
    if (n(kSyncWait, {n.s(kSync), kNoLimit}) > 1) return 17;
    // Comes after the wait and before the CPU reads below; the 0x1000 bytes cover the image and
    // the guard byte.
    n(kPoolInvalidate, {n.s(kDataPool), kReadBack, 0x1000});
    // 18: every pixel kept green and alpha of the first clear; red and blue are white's.
    const uint8_t want[4] = {255, 102, 255, 204};
    // Rows are tightly packed at 32 bytes, so pixel i sits at 4 * i: pixel 9, the second of row 1,
    // is at byte 36.
    for (int i = 0; i < kWidth * kHeight; ++i)
        if (std::memcmp(n.data(kReadBack + 4 * i), want, 4) != 0) return 18;
    // 19: the copy wrote the texture's bytes and nothing past them.
    if (*n.data(kReadBack + 4 * kWidth * kHeight) != 0xA5) return 19;
    return 0;
}

} // namespace

// Needs 0x30000 bytes (192 KiB) at work and zeroes them first. The objects are finalized whether
// or not the checks held, and the success text is sent only when they did.
uint32_t run_nvn_bind_demo(GuestContext* ctx, uint64_t work) {
    std::memset(reinterpret_cast<void*>(work), 0, kData + kPoolSize);
    Bind n;
    n.ctx = ctx;
    n.work = work;
    const uint32_t failed = check(n);
    // Reverse order of creation: the texture goes before the pool that stores it, and the device
    // last.
    if (n.made[kTexture]) n(kTexFinalize, {n.s(kTexture)});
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
        "demo: nvn bind: a render target cleared, then cleared with channel mask 0x5 through the "
        "masked-clear pipeline; read back, red and blue are 255 and green and alpha kept (102, 204)");
    // Set after the Finalize calls, which overwrite X0.
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    // snprintf returns the length the full text would need, so it is capped at the 1023 characters
    // that fit, and an error becomes length 0.
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
