// Checks 184-189: pool buffers as a shader sees them. The compute shader adds each word of its
// embedded constants (a 64-byte bank the code block's control section points at) to the word of
// a uniform buffer in a heap pool and writes the sums into a storage buffer of the same pool.
// The CPU reads them straight from the pool, once with the uniform buffer at an aligned offset
// and once at a misaligned one (bound from a copy of its bytes), after changing the data.
#include "demo_pool_buffers.h"

#include "demo_lifted.h"
#include "demo_nvn.h"
#include "demo_shader_blocks.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kStageData = 0x3000;
constexpr uint64_t kControls = 0x3100; // one 512-byte control section
constexpr uint64_t kBlocks = 0x4000;   // the code block
constexpr uint64_t kText = 0x8000;
constexpr uint64_t kHandles = 0x8800;
constexpr uint64_t kControl = 0x9000;
constexpr uint64_t kCommands = 0x10000, kData = 0x20000, kPoolSize = 0x10000;
constexpr uint64_t kSums = 0x1000, kUniform = 0x3000; // in the data pool, on pages of their own
constexpr uint32_t kControlMagic = 0x98761234u, kCompactVersion = 201;
constexpr uint32_t kBankBytes = 64, kWords = 16, kBankBlock = 6;

// clang-format off
#define POOL_BUFFER_PROCS(X)                                                                                     \
    X(DeviceBuilderSetDefaults) X(DeviceInitialize) X(DeviceFinalize) X(QueueBuilderSetDefaults)                   \
    X(QueueBuilderSetDevice) X(QueueInitialize) X(QueueFinalize) X(QueueSubmitCommands) X(QueueFenceSync)          \
    X(SyncInitialize) X(SyncWait) X(SyncFinalize) X(MemoryPoolBuilderSetDefaults) X(MemoryPoolBuilderSetDevice)    \
    X(MemoryPoolBuilderSetStorage) X(MemoryPoolBuilderSetFlags) X(MemoryPoolInitialize) X(MemoryPoolFinalize)      \
    X(MemoryPoolGetBufferAddress) X(CommandBufferInitialize) X(CommandBufferFinalize)                              \
    X(CommandBufferAddCommandMemory) X(CommandBufferAddControlMemory) X(CommandBufferBeginRecording)               \
    X(CommandBufferEndRecording) X(CommandBufferBindProgram) X(CommandBufferBindStorageBuffer)                     \
    X(CommandBufferBindUniformBuffer) X(CommandBufferDispatchCompute) X(ProgramInitialize) X(ProgramSetShaders)    \
    X(ProgramFinalize)
// clang-format on

#define POOL_BUFFER_ENUM(name) k##name,
#define POOL_BUFFER_NAME(name) "nvn" #name,
enum Proc : int { POOL_BUFFER_PROCS(POOL_BUFFER_ENUM) kProcCount };
constexpr const char* kProcNames[kProcCount] = {POOL_BUFFER_PROCS(POOL_BUFFER_NAME)};

enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kQueueBuilder,
    kQueue,
    kSync,
    kPoolBuilder,
    kCommandPool,
    kDataPool,
    kCommandBuffer,
    kProgram,
    kStructCount
};

struct PoolBuffers {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    bool made[kStructCount] = {};
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + 256 * index; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
    uint8_t* data(uint64_t offset) const { return reinterpret_cast<uint8_t*>(work + kData + offset); }
};

template <class T> void put(uint64_t at, T v) {
    std::memcpy(reinterpret_cast<void*>(at), &v, sizeof v);
}

uint32_t set_up(PoolBuffers& n) {
    // 184: every entry point by name; device, queue, sync, two pools, a command buffer and the
    // program, whose control section names the block's first 64 bytes as its constants.
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 184;
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 184;
    n.made[kDevice] = true;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 184;
    n.made[kQueue] = true;
    if (n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) != 1) return 184;
    n.made[kSync] = true;
    const uint64_t storage[2] = {kCommands, kData};
    for (int i = 0; i < 2; ++i) {
        n(kMemoryPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
        n(kMemoryPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
        n(kMemoryPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + storage[i], kPoolSize});
        n(kMemoryPoolBuilderSetFlags, {n.s(kPoolBuilder), 0x9});
        if (n(kMemoryPoolInitialize, {n.s(kCommandPool + i), n.s(kPoolBuilder)}) != 1) return 184;
        n.made[kCommandPool + i] = true;
    }
    if (n(kCommandBufferInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 184;
    n.made[kCommandBuffer] = true;
    n(kCommandBufferAddControlMemory, {n.s(kCommandBuffer), n.work + kControl, 4096});
    if (n(kProgramInitialize, {n.s(kProgram), n.s(kDevice)}) != 1) return 184;
    n.made[kProgram] = true;
    const DemoShaderBlock& d = kDemoShaderBlocks[kBankBlock];
    if (d.size < kBankBytes) return 184;
    const uint64_t code = n.work + kBlocks, control = n.work + kControls;
    std::memcpy(reinterpret_cast<void*>(code), d.bytes, d.size);
    std::memset(reinterpret_cast<void*>(control), 0, 512);
    put<uint32_t>(control + 0, kControlMagic);
    put<uint32_t>(control + 4, kCompactVersion);
    put<uint32_t>(control + 60, kBankBytes); // the constants: the block's first 64 bytes
    put<uint32_t>(control + 64, 0);
    put<uint32_t>(control + 68, d.size);
    put<uint16_t>(control + 86, d.nvn_stage);
    put<uint64_t>(n.work + kStageData, code);
    put<uint64_t>(n.work + kStageData + 8, control);
    if (n(kProgramSetShaders, {n.s(kProgram), 1, n.work + kStageData}) != 1) return 184;
    return 0;
}

// One dispatch with the uniform buffer at `uniform` (an offset into the data pool); false when
// the list or the wait failed.
bool dispatch(PoolBuffers& n, uint64_t gpu, uint64_t uniform, uint64_t commands) {
    n(kCommandBufferAddCommandMemory, {n.s(kCommandBuffer), n.s(kCommandPool), commands, 0x4000});
    n(kCommandBufferBeginRecording, {n.s(kCommandBuffer)});
    n(kCommandBufferBindProgram, {n.s(kCommandBuffer), n.s(kProgram), 0x20});
    n(kCommandBufferBindUniformBuffer, {n.s(kCommandBuffer), 5, 0, gpu + uniform, kBankBytes});
    n(kCommandBufferBindStorageBuffer, {n.s(kCommandBuffer), 5, 0, gpu + kSums, 4 * kWords});
    n(kCommandBufferDispatchCompute, {n.s(kCommandBuffer), 1, 1, 1});
    auto* handles = reinterpret_cast<uint64_t*>(n.work + kHandles);
    handles[0] = n(kCommandBufferEndRecording, {n.s(kCommandBuffer)});
    if (handles[0] < 0x1000) return false;
    n(kQueueSubmitCommands, {n.s(kQueue), 1, n.work + kHandles});
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
    return n(kSyncWait, {n.s(kSync), ~0ull}) <= 1;
}

// The sums the shader must have written: bank word + uniform word, read with no invalidate.
bool sums_hold(PoolBuffers& n, uint64_t uniform) {
    const uint8_t* bank = kDemoShaderBlocks[kBankBlock].bytes;
    for (uint32_t i = 0; i < kWords; ++i) {
        uint32_t b, u, got;
        std::memcpy(&b, bank + 4 * i, 4);
        std::memcpy(&u, n.data(uniform + 4 * i), 4);
        std::memcpy(&got, n.data(kSums + 4 * i), 4);
        if (got != b + u) return false;
    }
    return true;
}

uint32_t check(PoolBuffers& n) {
    if (const uint32_t failed = set_up(n)) return failed;
    const uint64_t gpu = n(kMemoryPoolGetBufferAddress, {n.s(kDataPool)});
    if (!gpu) return 185;
    // 185: the uniform buffer at an aligned offset; the storage buffer seeded with a pattern.
    for (uint32_t i = 0; i < kWords + 1; ++i)
        put<uint32_t>(reinterpret_cast<uint64_t>(n.data(kUniform + 4 * i)), 1000 * i + 7);
    std::memset(n.data(kSums), 0x5A, 0x1000);
    if (!dispatch(n, gpu, kUniform, 0)) return 185;
    // 186: the CPU finds bank + uniform in the pool.
    if (!sums_hold(n, kUniform)) return 186;
    // 187: new uniform data one word further on, at an offset no device aligns uniform buffers to.
    for (uint32_t i = 0; i < kWords + 1; ++i)
        put<uint32_t>(reinterpret_cast<uint64_t>(n.data(kUniform + 4 * i)), 3 * i + 1);
    if (!dispatch(n, gpu, kUniform + 4, 0x4000)) return 187;
    // 188: the sums follow the new bytes at the misaligned offset.
    if (!sums_hold(n, kUniform + 4)) return 188;
    return 0;
}

} // namespace

uint32_t run_pool_buffers_demo(GuestContext* ctx, uint64_t work) {
    std::memset(reinterpret_cast<void*>(work), 0, kCommands);
    PoolBuffers n;
    n.ctx = ctx;
    n.work = work;
    const uint32_t failed = check(n);
    if (n.made[kProgram]) n(kProgramFinalize, {n.s(kProgram)});
    if (n.made[kCommandBuffer]) n(kCommandBufferFinalize, {n.s(kCommandBuffer)});
    for (int p : {kDataPool, kCommandPool})
        if (n.made[p]) n(kMemoryPoolFinalize, {n.s(p)});
    if (n.made[kSync]) n(kSyncFinalize, {n.s(kSync)});
    if (n.made[kQueue]) n(kQueueFinalize, {n.s(kQueue)});
    if (n.made[kDevice]) n(kDeviceFinalize, {n.s(kDevice)});
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len =
        std::snprintf(text, 1024,
                      "demo: pool buffers: a dispatch (%s) added its 64-byte constant bank to a uniform "
                      "buffer in a heap pool, at an aligned and at a misaligned offset; the CPU found the "
                      "sums in the pool",
                      kDemoShaderBlocks[kBankBlock].key);
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
