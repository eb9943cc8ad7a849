// Checks 180-189: two memory pools in the guest heap with a buffer in each, as a game makes its
// vertex and uniform memory; the GPU back end imports them ahead of use and lets them go again.
#include "demo_pool_import.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t kStruct = 256;
constexpr uint64_t kNames = 0x1000;
constexpr uint64_t kText = 0x3000;
constexpr uint64_t kPoolSize = 0x10000;
constexpr int kPools = 2;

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
    kBufferBuilderSetDefaults,
    kBufferBuilderSetDevice,
    kBufferBuilderSetStorage,
    kBufferInitialize,
    kBufferGetAddress,
    kBufferFinalize,
    kPoolGetBufferAddress,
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
    "nvnBufferBuilderSetDefaults",
    "nvnBufferBuilderSetDevice",
    "nvnBufferBuilderSetStorage",
    "nvnBufferInitialize",
    "nvnBufferGetAddress",
    "nvnBufferFinalize",
    "nvnMemoryPoolGetBufferAddress",
};

// Struct slots: device builder, device, pool builder, buffer builder, then a pool and a buffer
// per pool.
enum Struct : int { kDeviceBuilder, kDevice, kPoolBuilder, kBufferBuilder, kFirstPool };

struct Nvn {
    GuestContext* ctx = nullptr;
    uint64_t work = 0, pools = 0;
    uint64_t procs[kProcCount] = {};
    bool device = false;
    int pools_made = 0, buffers_made = 0;
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, procs[p], args);
    }
    uint64_t s(int index) const { return work + kStruct * index; }
    uint64_t pool(int i) const { return s(kFirstPool + 2 * i); }
    uint64_t buffer(int i) const { return s(kFirstPool + 2 * i + 1); }
};

uint32_t check(Nvn& n) {
    // 180: the entry points by name.
    const uint64_t get_proc = nvn_guest_call(n.ctx, demo_symbol("nvnBootstrapLoader"),
                                             {nvn_guest_name(n.work + kNames, 0, "nvnDeviceGetProcAddress")});
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = nvn_guest_call(n.ctx, get_proc,
                                          {0, nvn_guest_name(n.work + kNames, 1 + p, kProcNames[p])})))
            return 180;
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 180;
    n.device = true;
    // 181: two pools in the heap, CPU-uncached and GPU-cached as a game's vertex memory.
    for (int i = 0; i < kPools; ++i) {
        n(kPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
        n(kPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
        n(kPoolBuilderSetStorage, {n.s(kPoolBuilder), n.pools + kPoolSize * i, kPoolSize});
        n(kPoolBuilderSetFlags, {n.s(kPoolBuilder), 0x9});
        if (n(kPoolInitialize, {n.pool(i), n.s(kPoolBuilder)}) != 1) return 181;
        ++n.pools_made;
    }
    // 182: a buffer in each pool (the back end queues the pool for the import worker); its GPU
    // address is the pool's plus the offset.
    for (int i = 0; i < kPools; ++i) {
        n(kBufferBuilderSetDefaults, {n.s(kBufferBuilder)});
        n(kBufferBuilderSetDevice, {n.s(kBufferBuilder), n.s(kDevice)});
        n(kBufferBuilderSetStorage, {n.s(kBufferBuilder), n.pool(i), 0x1000, 0x4000});
        if (n(kBufferInitialize, {n.buffer(i), n.s(kBufferBuilder)}) != 1) return 182;
        ++n.buffers_made;
        if (n(kBufferGetAddress, {n.buffer(i)}) != n(kPoolGetBufferAddress, {n.pool(i)}) + 0x1000) return 182;
    }
    return 0;
}

} // namespace

uint32_t run_pool_import_demo(GuestContext* ctx, uint64_t work, uint64_t pools) {
    std::memset(reinterpret_cast<void*>(work), 0, 0x4000);
    Nvn n;
    n.ctx = ctx;
    n.work = work;
    n.pools = pools;
    const uint32_t failed = check(n);
    // 183: everything made is finalized again; the back end's teardown finds nothing left.
    for (int i = 0; i < n.buffers_made; ++i)
        n(kBufferFinalize, {n.buffer(i)});
    for (int i = 0; i < n.pools_made; ++i)
        n(kPoolFinalize, {n.pool(i)});
    if (n.device) n(kDeviceFinalize, {n.s(kDevice)});
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(
        text, 1024,
        "demo: pool import: %d pools of %llu KiB in the heap with a buffer each, imported ahead of use "
        "and finalized again",
        kPools, (unsigned long long)(kPoolSize >> 10));
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
