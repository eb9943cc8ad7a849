// The demo's NVN part, as a game's start-up reaches NVN: the SDK's nvnBootstrapLoader gives
// nvnDeviceGetProcAddress, which gives every other entry point by name; then a device, a queue,
// a fenced sync, a memory pool in the heap with a buffer and an event word, a virtual pool, and
// one getter on a struct of the wrong type.
#include "demo_nvn.h"

#include "demo_lifted.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The guest memory the part works in (offsets from the work area).
constexpr uint64_t kStructs = 0x0000;      // 32 game structs of 256 bytes
constexpr uint64_t kNames = 0x2000;        // entry point names
constexpr uint64_t kText = 0x6000;         // debug text
constexpr uint64_t kPoolStorage = 0x10000; // the pool's storage, 64 KiB
constexpr uint64_t kPoolSize = 0x10000;
constexpr uint64_t kStruct = 256;

enum Proc : int {
    kDeviceBuilderSetDefaults,
    kDeviceInitialize,
    kDeviceGetInteger,
    kDeviceGetDepthMode,
    kDeviceFinalize,
    kQueueBuilderSetDevice,
    kQueueBuilderSetDefaults,
    kQueueBuilderGetQueueMemorySize,
    kQueueInitialize,
    kQueueSubmitCommands,
    kQueueFenceSync,
    kQueueFinish,
    kQueueFinalize,
    kSyncInitialize,
    kSyncWait,
    kSyncFinalize,
    kPoolBuilderSetDefaults,
    kPoolBuilderSetDevice,
    kPoolBuilderSetStorage,
    kPoolBuilderSetFlags,
    kPoolInitialize,
    kPoolMap,
    kPoolGetBufferAddress,
    kPoolGetSize,
    kPoolMapVirtual,
    kPoolFinalize,
    kBufferBuilderSetDefaults,
    kBufferBuilderSetStorage,
    kBufferInitialize,
    kBufferGetAddress,
    kBufferMap,
    kBufferGetMemoryOffset,
    kBufferFinalize,
    kEventBuilderSetDefaults,
    kEventBuilderSetStorage,
    kEventInitialize,
    kEventSignal,
    kEventGetValue,
    kEventFinalize,
    kProcCount
};
constexpr const char* kProcNames[kProcCount] = {
    "nvnDeviceBuilderSetDefaults",
    "nvnDeviceInitialize",
    "nvnDeviceGetInteger",
    "nvnDeviceGetDepthMode",
    "nvnDeviceFinalize",
    "nvnQueueBuilderSetDevice",
    "nvnQueueBuilderSetDefaults",
    "nvnQueueBuilderGetQueueMemorySize",
    "nvnQueueInitialize",
    "nvnQueueSubmitCommands",
    "nvnQueueFenceSync",
    "nvnQueueFinish",
    "nvnQueueFinalize",
    "nvnSyncInitialize",
    "nvnSyncWait",
    "nvnSyncFinalize",
    "nvnMemoryPoolBuilderSetDefaults",
    "nvnMemoryPoolBuilderSetDevice",
    "nvnMemoryPoolBuilderSetStorage",
    "nvnMemoryPoolBuilderSetFlags",
    "nvnMemoryPoolInitialize",
    "nvnMemoryPoolMap",
    "nvnMemoryPoolGetBufferAddress",
    "nvnMemoryPoolGetSize",
    "nvnMemoryPoolMapVirtual",
    "nvnMemoryPoolFinalize",
    "nvnBufferBuilderSetDefaults",
    "nvnBufferBuilderSetStorage",
    "nvnBufferInitialize",
    "nvnBufferGetAddress",
    "nvnBufferMap",
    "nvnBufferGetMemoryOffset",
    "nvnBufferFinalize",
    "nvnEventBuilderSetDefaults",
    "nvnEventBuilderSetStorage",
    "nvnEventInitialize",
    "nvnEventSignal",
    "nvnEventGetValue",
    "nvnEventFinalize",
};

struct Nvn {
    GuestContext* ctx;
    uint64_t work;
    uint64_t procs[kProcCount] = {};

    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + kStruct * index; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
};

enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kQueueBuilder,
    kQueue,
    kSync,
    kPoolBuilder,
    kPool,
    kBufferBuilder,
    kBuffer,
    kEventBuilder,
    kEvent,
    kVirtualBuilder,
    kVirtual,
    kMapRequest,
    kIntegerOut
};

uint32_t check(Nvn& n, uint64_t& get_proc, uint64_t& pool_address, uint64_t& virtual_address,
               uint32_t& event_word) {
    // 80: the SDK's loader, replaced by the runtime's, gives nvnDeviceGetProcAddress.
    get_proc = n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    if ((get_proc >> 32) != 0x74) return 80;
    // 81: every entry point by name, the same address when asked again.
    for (int p = 0; p < kProcCount; ++p) {
        n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])});
        if (n.procs[p] == 0 || n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}) != n.procs[p])
            return 81;
    }
    // 82: a device; 83: its integers.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 82;
    auto* out = reinterpret_cast<uint32_t*>(n.s(kIntegerOut));
    const uint32_t want[][2] = {{0, 55}, {3, 65536}, {36, 1048576}};
    for (const auto& w : want) {
        n(kDeviceGetInteger, {n.s(kDevice), w[0], n.s(kIntegerOut)});
        if (*out != w[1]) return 83;
    }
    // 84: a queue with the default memory sizes.
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueBuilderGetQueueMemorySize, {n.s(kQueueBuilder)}) != 0x54000) return 84;
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 84;
    // 85: an empty submission, a sync fenced after it and waited for.
    if (n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) != 1) return 85;
    n(kQueueSubmitCommands, {n.s(kQueue), 0, 0});
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
    if (n(kSyncWait, {n.s(kSync), ~0ull}) > 1) return 85; // done before (0) or within the wait (1)
    n(kQueueFinish, {n.s(kQueue)});
    // 86: a pool in the heap and a buffer in it.
    const uint64_t storage = n.work + kPoolStorage;
    n(kPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
    n(kPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
    n(kPoolBuilderSetStorage, {n.s(kPoolBuilder), storage, kPoolSize});
    n(kPoolBuilderSetFlags, {n.s(kPoolBuilder), 0x9});
    if (n(kPoolInitialize, {n.s(kPool), n.s(kPoolBuilder)}) != 1) return 86;
    pool_address = n(kPoolGetBufferAddress, {n.s(kPool)});
    if (pool_address != storage || n(kPoolMap, {n.s(kPool)}) != storage) return 86;
    n(kBufferBuilderSetDefaults, {n.s(kBufferBuilder)});
    n(kBufferBuilderSetStorage, {n.s(kBufferBuilder), n.s(kPool), 0x1000, 0x100});
    if (n(kBufferInitialize, {n.s(kBuffer), n.s(kBufferBuilder)}) != 1) return 86;
    if (n(kBufferGetAddress, {n.s(kBuffer)}) != storage + 0x1000 ||
        n(kBufferMap, {n.s(kBuffer)}) != storage + 0x1000 ||
        n(kBufferGetMemoryOffset, {n.s(kBuffer)}) != 0x1000)
        return 86;
    // 87: an event word in the pool, stored and added to.
    n(kEventBuilderSetDefaults, {n.s(kEventBuilder)});
    n(kEventBuilderSetStorage, {n.s(kEventBuilder), n.s(kPool), 0x20});
    if (n(kEventInitialize, {n.s(kEvent), n.s(kEventBuilder)}) != 1) return 87;
    n(kEventSignal, {n.s(kEvent), 0, 3});
    n(kEventSignal, {n.s(kEvent), 1, 4});
    event_word = static_cast<uint32_t>(n(kEventGetValue, {n.s(kEvent)}));
    if (event_word != 7 || *reinterpret_cast<const uint32_t*>(storage + 0x20) != 7) return 87;
    // 88: a virtual pool above guest memory, part of it backed by the pool.
    n(kPoolBuilderSetDefaults, {n.s(kVirtualBuilder)});
    n(kPoolBuilderSetStorage, {n.s(kVirtualBuilder), 0, 0x40000});
    n(kPoolBuilderSetFlags, {n.s(kVirtualBuilder), 0x200});
    if (n(kPoolInitialize, {n.s(kVirtual), n.s(kVirtualBuilder)}) != 1) return 88;
    virtual_address = n(kPoolGetBufferAddress, {n.s(kVirtual)});
    if (virtual_address < 0x200000000000ull || n(kPoolMap, {n.s(kVirtual)}) != 0) return 88;
    auto* request = reinterpret_cast<uint64_t*>(n.s(kMapRequest));
    request[0] = n.s(kPool); // physical pool
    request[1] = 0;          // physical offset
    request[2] = 0x10000;    // virtual offset
    request[3] = kPoolSize;  // size
    request[4] = 0;          // storage class
    if (n(kPoolMapVirtual, {n.s(kVirtual), 1, n.s(kMapRequest)}) != 1) return 88;
    // 89: getters given a struct of another type answer 0.
    n.ctx->x[0] = 0x5A5A;
    if (n(kDeviceGetDepthMode, {n.s(kQueue)}) != 0 || n(kPoolGetSize, {n.s(kDevice)}) != 0) return 89;
    return 0;
}

} // namespace

uint64_t nvn_guest_call(GuestContext* ctx, uint64_t address, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args)
        ctx->x[i++] = a;
    const uint64_t saved_lr = ctx->x[30];
    ctx->x[30] = ctx->current_function;
    call_indirect(ctx, address);
    ctx->x[30] = saved_lr;
    return ctx->x[0];
}

uint64_t nvn_guest_name(uint64_t area, int slot, const char* text) {
    char* at = reinterpret_cast<char*>(area + 96 * slot);
    std::snprintf(at, 96, "%s", text);
    return reinterpret_cast<uint64_t>(at);
}

uint32_t run_nvn_demo(GuestContext* ctx, uint64_t work) {
    std::memset(reinterpret_cast<void*>(work), 0, kPoolStorage + kPoolSize);
    Nvn n{ctx, work};
    uint64_t get_proc = 0, pool_address = 0, virtual_address = 0;
    uint32_t event_word = 0;
    uint32_t failed = check(n, get_proc, pool_address, virtual_address, event_word);
    // Finalize what was made (a Finalize of a struct never initialised only zeroes it).
    if (n.procs[kProcCount - 1]) {
        n(kEventFinalize, {n.s(kEvent)});
        n(kBufferFinalize, {n.s(kBuffer)});
        n(kPoolFinalize, {n.s(kVirtual)});
        n(kPoolFinalize, {n.s(kPool)});
        n(kSyncFinalize, {n.s(kSync)});
        n(kQueueFinalize, {n.s(kQueue)});
        n(kDeviceFinalize, {n.s(kDevice)});
    }
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    int len = std::snprintf(
        text, 1024,
        "demo: nvn: nvnBootstrapLoader gave nvnDeviceGetProcAddress at 0x%llx, which gave %d entry "
        "points by name; device, queue (0x54000 bytes of queue memory), a sync fenced after an "
        "empty submission waited for; pool at 0x%llx with a buffer at +0x1000, event word %u; "
        "virtual pool at 0x%llx; a getter on a queue struct answered 0",
        static_cast<unsigned long long>(get_proc), static_cast<int>(kProcCount),
        static_cast<unsigned long long>(pool_address), event_word,
        static_cast<unsigned long long>(virtual_address));
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
