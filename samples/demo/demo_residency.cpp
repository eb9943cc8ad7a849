// Checks 300-309: textures as a game keeps them over a stretch of play. The texture records a
// game makes (a 256x256 three-level and a 1024x1024 block-linear RGBA8 texture, a twin over
// the first, a builder whose format has no layout, a BC1 and a linear texture), written by the
// CPU and registered in a texture pool; then frames, each a submitted list and a present: the
// first frames sample the two RGBA8 and the BC1 texture through fragment texture slots 0-2
// (handles of their pool entries; the second frame also copies from the twin, which is
// finalized after it), the next ones leave them unused for longer than the run's residency idle
// time ([gfx] residency_trim_idle_s in its settings) and the 5 s between two trim passes, the
// last ones sample them again. Each frame's submission runs the runtime's per-present texture
// step: the residency demotes the idle 256x256 texture below the pressure line and restores it
// when it is sampled again, and [gfx] defrag_test_moves moves the BC1 texture (the RGBA8 ones
// may be drawn to, so they stay where they are).
#include "demo_residency.h"

#include "demo_lifted.h"
#include "demo_nvn.h"
#include "demo_shader_blocks.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
constexpr uint64_t kNames = 0x3000;   // 96-byte name slots
constexpr uint64_t kStageData = 0x5000;
constexpr uint64_t kControls = 0x5100; // 512 bytes a control section
constexpr uint64_t kBlocks = 0x6000;   // 4 KiB a code block
constexpr uint64_t kArgs = 0x8000;     // state objects, colours, target list, regions
constexpr uint64_t kHandles = 0x8400;
constexpr uint64_t kText = 0x8800;
constexpr uint64_t kControl = 0x9000;
constexpr uint64_t kPixels = 0xA000;      // texels handed to WriteTexels (256 KiB)
constexpr uint64_t kCommands = 0x50000;   // command memory pool, 64 KiB
constexpr uint64_t kPool = 0x100000;      // the texture pool's memory, 8 MiB
constexpr uint64_t kReadBack = 0x900000;  // a pool of its own for GPU copies, 64 KiB
constexpr uint64_t kWorkBytes = 0x910000; // what the part uses past `work`
constexpr uint64_t kPoolBytes = 0x800000, kCommandBytes = 0x10000, kReadBackBytes = 0x10000;
// Offsets in the texture memory pool.
constexpr uint64_t kAt256 = 0, kAt1024 = 0x100000, kAtBc1 = 0x500000, kAtLinear = 0x510000,
                   kAtTarget = 0x520000, kAtTextureDescriptors = 0x540000, kAtSamplerDescriptors = 0x542000;
constexpr uint32_t kControlMagic = 0x98761234u, kCompactVersion = 201;
constexpr int32_t kRgba8 = 37, kRgb8 = 25, kBc1 = 66, kLinearFlag = 0x10, kTarget = 64;
// The fragment shader samples texture slots 0-2: pool entries 3, 17 and 20 through samplers 0,
// 1 and 0.
constexpr int32_t kSampled[3] = {3, 17, 20}, kSamplers[3] = {0, 1, 0};
constexpr uint32_t kFragmentStage = 1;
constexpr uint64_t kTicksPerSecond = 19200000;
// Frames of each phase: sampled, then unused for longer than the run's idle time (1 s) and the
// 5 s a trim pass waits for the previous one, and then for more than one of the residency's
// 30-present steps (so that a trim pass comes after both), then sampled again.
constexpr double kUnusedSeconds = 6.0;
constexpr uint32_t kFramesAfterUnused = 40, kSampledFrames = 10, kFramesSampledAgain = 40;

// clang-format off
#define RES_PROCS(X)                                                                                             \
    X(DeviceBuilderSetDefaults) X(DeviceInitialize) X(DeviceFinalize) X(DeviceGetTextureHandle)                    \
    X(QueueBuilderSetDefaults) X(CommandBufferBindTexture) X(CommandBufferCopyTextureToTexture)                    \
    X(CommandBufferCopyTextureToBuffer) X(MemoryPoolGetBufferAddress) X(MemoryPoolInvalidateMappedRange)           \
    X(QueueBuilderSetDevice) X(QueueInitialize) X(QueueFinalize) X(QueueSubmitCommands) X(QueueFenceSync)          \
    X(QueuePresentTexture) X(QueueFinish) X(SyncInitialize) X(SyncWait) X(SyncFinalize)                           \
    X(MemoryPoolBuilderSetDefaults) X(MemoryPoolBuilderSetDevice) X(MemoryPoolBuilderSetStorage)                  \
    X(MemoryPoolBuilderSetFlags) X(MemoryPoolInitialize) X(MemoryPoolFinalize) X(CommandBufferInitialize)           \
    X(CommandBufferFinalize) X(CommandBufferAddCommandMemory) X(CommandBufferAddControlMemory)                     \
    X(CommandBufferBeginRecording) X(CommandBufferEndRecording) X(CommandBufferSetRenderTargets)                   \
    X(CommandBufferSetViewport) X(CommandBufferSetScissor) X(CommandBufferClearColor) X(CommandBufferBindProgram)  \
    X(CommandBufferSetTexturePool) X(CommandBufferSetSamplerPool) X(CommandBufferBindPolygonState)                 \
    X(CommandBufferBindColorState) X(CommandBufferDrawArrays) X(ProgramInitialize) X(ProgramSetShaders)            \
    X(ProgramFinalize) X(TextureBuilderSetDefaults) X(TextureBuilderSetDevice) X(TextureBuilderSetFlags)           \
    X(TextureBuilderSetSize2D) X(TextureBuilderSetFormat) X(TextureBuilderSetLevels) X(TextureBuilderSetStride)    \
    X(TextureBuilderSetStorage) X(TextureBuilderGetStorageSize) X(TextureInitialize) X(TextureFinalize)            \
    X(TextureWriteTexels) X(TexturePoolInitialize) X(TexturePoolRegisterTexture) X(TexturePoolFinalize)            \
    X(SamplerBuilderSetDefaults) X(SamplerBuilderSetDevice) X(SamplerPoolInitialize)                               \
    X(SamplerPoolRegisterSamplerBuilder) X(SamplerPoolFinalize) X(WindowBuilderSetDefaults)                        \
    X(WindowBuilderSetDevice) X(WindowBuilderSetTextures) X(WindowInitialize) X(WindowFinalize)                    \
    X(PolygonStateSetDefaults) X(ColorStateSetDefaults)
// clang-format on

#define RES_ENUM(name) k##name,
#define RES_NAME(name) "nvn" #name,
enum Proc : int { RES_PROCS(RES_ENUM) kProcCount };
constexpr const char* kProcNames[kProcCount] = {RES_PROCS(RES_NAME)};

enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kQueueBuilder,
    kQueue,
    kSync,
    kPoolBuilder,
    kCommandPool,
    kTexturePoolMemory,
    kReadBackPool,
    kCommandBuffer,
    kProgram,
    kTextureBuilder,
    kTex256,
    kTex1024,
    kTwin,
    kNoLayout,
    kTexBc1,
    kTexLinear,
    kTargetTex,
    kTexturePool,
    kSamplerBuilder,
    kSamplerPool,
    kWindowBuilder,
    kWindow,
    kStructCount
};
enum Block : int { kVertexBlock = 0, kFragmentBlock = 1 };

struct Res {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    bool made[kStructCount] = {};
    uint64_t sizes[3] = {}; // storage of the 256, 1024 and BC1 textures
    uint32_t frames = 0;
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + 256 * uint64_t(index); }
    uint64_t at(uint64_t offset) const { return work + offset; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
};

template <class T> void put(uint64_t at, T v) {
    std::memcpy(reinterpret_cast<void*>(at), &v, sizeof v);
}

// A code block with its compact control section (code size at 68, the game's stage at 86).
uint64_t place_block(Res& n, int b, int slot) {
    const DemoShaderBlock& d = kDemoShaderBlocks[b];
    const uint64_t code = n.at(kBlocks) + 0x1000 * uint64_t(slot),
                   control = n.at(kControls) + 512 * uint64_t(slot);
    std::memcpy(reinterpret_cast<void*>(code), d.bytes, d.size);
    std::memset(reinterpret_cast<void*>(control), 0, 512);
    put<uint32_t>(control + 0, kControlMagic);
    put<uint32_t>(control + 4, kCompactVersion);
    put<uint32_t>(control + 68, d.size);
    put<uint16_t>(control + 86, d.nvn_stage);
    put<uint64_t>(n.at(kStageData) + 16 * uint64_t(slot), code);
    put<uint64_t>(n.at(kStageData) + 16 * uint64_t(slot) + 8, control);
    return n.at(kStageData);
}

// The builder set for one texture in the texture memory pool; gives its storage size.
uint64_t builder(Res& n, int32_t w, int32_t h, int32_t format, int32_t levels, int32_t flags,
                 uint64_t offset) {
    const uint64_t b = n.s(kTextureBuilder);
    n(kTextureBuilderSetDefaults, {b});
    n(kTextureBuilderSetDevice, {b, n.s(kDevice)});
    n(kTextureBuilderSetFlags, {b, uint64_t(flags)});
    n(kTextureBuilderSetSize2D, {b, uint64_t(w), uint64_t(h)});
    n(kTextureBuilderSetFormat, {b, uint64_t(format)});
    n(kTextureBuilderSetLevels, {b, uint64_t(levels)});
    if (flags & kLinearFlag) n(kTextureBuilderSetStride, {b, uint64_t(w) * 4});
    n(kTextureBuilderSetStorage, {b, n.s(kTexturePoolMemory), offset});
    return n(kTextureBuilderGetStorageSize, {b});
}

bool make(Res& n, int which) {
    if (n(kTextureInitialize, {n.s(which), n.s(kTextureBuilder)}) != 1) return false;
    n.made[which] = true;
    return true;
}

// Level 0 of an RGBA8 texture written by the CPU through WriteTexels: a gradient with a seed.
void write_rgba8(Res& n, int which, int32_t w, int32_t h, uint8_t seed) {
    auto* px = reinterpret_cast<uint8_t*>(n.at(kPixels));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = px + (size_t(y) * size_t(w) + size_t(x)) * 4;
            p[0] = uint8_t(x + seed), p[1] = uint8_t(y), p[2] = uint8_t((x ^ y) + seed), p[3] = 255;
        }
    const int32_t region[6] = {0, 0, 0, w, h, 1};
    std::memcpy(reinterpret_cast<void*>(n.at(kArgs + 0x100)), region, sizeof region);
    n(kTextureWriteTexels, {n.s(which), 0, n.at(kArgs + 0x100), n.at(kPixels)});
}

uint64_t call_svc(GuestContext* ctx, uint32_t number, std::initializer_list<uint64_t> args) {
    size_t i = 0;
    for (uint64_t a : args)
        ctx->x[i++] = a;
    guest_svc(ctx, number);
    return ctx->x[0];
}

uint64_t now_ticks(GuestContext* ctx) {
    return guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0);
}

// Submits the list recorded so far, fences it and waits.
bool submit_and_wait(Res& n) {
    auto* handles = reinterpret_cast<uint64_t*>(n.at(kHandles));
    handles[0] = n(kCommandBufferEndRecording, {n.s(kCommandBuffer)});
    if (handles[0] < 0x1000) return false;
    n(kQueueSubmitCommands, {n.s(kQueue), 1, n.at(kHandles)});
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
    return n(kSyncWait, {n.s(kSync), ~0ull}) <= 1;
}

// The linear texture copied by the GPU into the read-back pool reads back as WriteTexels wrote it
// (the texels of its last write are still at kPixels). The texture's own pool stays unused as a
// buffer, so its textures are untiled on the CPU.
bool linear_reads_back(Res& n) {
    constexpr uint64_t kBytes = 100 * 40 * 4;
    const uint64_t gpu = n(kMemoryPoolGetBufferAddress, {n.s(kReadBackPool)});
    if (!gpu) return false;
    std::memset(reinterpret_cast<void*>(n.at(kReadBack)), 0x5A, kBytes);
    const int32_t region[6] = {0, 0, 0, 100, 40, 1};
    std::memcpy(reinterpret_cast<void*>(n.at(kArgs + 0x180)), region, sizeof region);
    n(kCommandBufferAddCommandMemory, {n.s(kCommandBuffer), n.s(kCommandPool), 0, kCommandBytes});
    n(kCommandBufferBeginRecording, {n.s(kCommandBuffer)});
    n(kCommandBufferCopyTextureToBuffer,
      {n.s(kCommandBuffer), n.s(kTexLinear), 0, n.at(kArgs + 0x180), gpu, 0});
    if (!submit_and_wait(n)) return false;
    n(kMemoryPoolInvalidateMappedRange, {n.s(kReadBackPool), 0, kBytes});
    return std::memcmp(reinterpret_cast<const void*>(n.at(kReadBack)),
                       reinterpret_cast<const void*>(n.at(kPixels)), kBytes) == 0;
}

// One frame: a list that clears the window texture and, when `sample`, draws a quad sampling
// the three textures over it, then, when `copy_twin`, copies a corner of the twin into it;
// submitted, fenced and waited for, then presented.
bool frame(Res& n, bool sample, bool copy_twin = false) {
    const uint64_t polygon = n.at(kArgs), color = n.at(kArgs + 16), clear = n.at(kArgs + 64),
                   targets = n.at(kArgs + 96), corner = n.at(kArgs + 0x140);
    n(kCommandBufferAddCommandMemory, {n.s(kCommandBuffer), n.s(kCommandPool), 0, kCommandBytes});
    n(kCommandBufferBeginRecording, {n.s(kCommandBuffer)});
    n(kCommandBufferSetRenderTargets, {n.s(kCommandBuffer), 1, targets, 0, 0, 0});
    n(kCommandBufferSetViewport, {n.s(kCommandBuffer), 0, 0, kTarget, kTarget});
    n(kCommandBufferSetScissor, {n.s(kCommandBuffer), 0, 0, kTarget, kTarget});
    n(kCommandBufferClearColor, {n.s(kCommandBuffer), 0, clear, 0xF});
    if (sample) {
        n(kCommandBufferSetTexturePool, {n.s(kCommandBuffer), n.s(kTexturePool)});
        n(kCommandBufferSetSamplerPool, {n.s(kCommandBuffer), n.s(kSamplerPool)});
        n(kCommandBufferBindProgram, {n.s(kCommandBuffer), n.s(kProgram), 0x3});
        for (uint32_t slot = 0; slot < 3; ++slot) {
            const uint64_t handle = n(kDeviceGetTextureHandle,
                                      {n.s(kDevice), uint64_t(kSampled[slot]), uint64_t(kSamplers[slot])});
            n(kCommandBufferBindTexture, {n.s(kCommandBuffer), kFragmentStage, slot, handle});
        }
        n(kCommandBufferBindPolygonState, {n.s(kCommandBuffer), polygon});
        n(kCommandBufferBindColorState, {n.s(kCommandBuffer), color});
        n(kCommandBufferDrawArrays, {n.s(kCommandBuffer), 5, 0, 4}); // a strip: the quad
    }
    if (copy_twin) {
        const int32_t region[6] = {0, 0, 0, kTarget, kTarget, 1};
        std::memcpy(reinterpret_cast<void*>(corner), region, sizeof region);
        n(kCommandBufferCopyTextureToTexture,
          {n.s(kCommandBuffer), n.s(kTwin), 0, corner, n.s(kTargetTex), 0, corner, 0});
    }
    if (!submit_and_wait(n)) return false;
    n(kQueuePresentTexture, {n.s(kQueue), n.s(kWindow), 0});
    ++n.frames;
    call_svc(n.ctx, 0x0B, {5000000}); // SleepThread: about the pace of a game's frame
    return true;
}

uint32_t check(Res& n) {
    // 300: every entry point by name.
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 300;
    // 301: device, queue, sync, the two pools, a command buffer and the sampling program.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 301;
    n.made[kDevice] = true;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 301;
    n.made[kQueue] = true;
    if (n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) != 1) return 301;
    n.made[kSync] = true;
    const uint64_t storage[3] = {kCommands, kPool, kReadBack},
                   bytes[3] = {kCommandBytes, kPoolBytes, kReadBackBytes}, flags[3] = {0x9, 0xA, 0x9};
    for (int i = 0; i < 3; ++i) {
        n(kMemoryPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
        n(kMemoryPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
        n(kMemoryPoolBuilderSetStorage, {n.s(kPoolBuilder), n.at(storage[i]), bytes[i]});
        n(kMemoryPoolBuilderSetFlags, {n.s(kPoolBuilder), flags[i]});
        if (n(kMemoryPoolInitialize, {n.s(kCommandPool + i), n.s(kPoolBuilder)}) != 1) return 301;
        n.made[kCommandPool + i] = true;
    }
    if (n(kCommandBufferInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 301;
    n.made[kCommandBuffer] = true;
    n(kCommandBufferAddControlMemory, {n.s(kCommandBuffer), n.at(kControl), 4096});
    if (n(kProgramInitialize, {n.s(kProgram), n.s(kDevice)}) != 1) return 301;
    n.made[kProgram] = true;
    place_block(n, kVertexBlock, 0);
    if (n(kProgramSetShaders, {n.s(kProgram), 2, place_block(n, kFragmentBlock, 1)}) != 1) return 301;

    // 302: the texture records: block-linear RGBA8 256x256 with three levels and 1024x1024 with
    // one, a twin over the first, BC1 128x64 with two levels and a linear 100x40.
    n.sizes[0] = builder(n, 256, 256, kRgba8, 3, 0, kAt256);
    if (!n.sizes[0] || !make(n, kTex256) || !make(n, kTwin)) return 302;
    n.sizes[1] = builder(n, 1024, 1024, kRgba8, 1, 0, kAt1024);
    if (n.sizes[1] < 1024ull * 1024 * 4 || !make(n, kTex1024)) return 302;
    n.sizes[2] = builder(n, 128, 64, kBc1, 2, 0, kAtBc1);
    if (!n.sizes[2] || !make(n, kTexBc1)) return 302;
    builder(n, 100, 40, kRgba8, 1, kLinearFlag, kAtLinear);
    if (!make(n, kTexLinear)) return 302;
    // 303: a builder whose format has no block-linear layout makes no texture.
    builder(n, 16, 16, kRgb8, 1, 0, kAtTarget);
    if (n(kTextureInitialize, {n.s(kNoLayout), n.s(kTextureBuilder)}) != 0) return 303;
    // 304: the CPU writes the RGBA8 textures; the window texture, the pools of descriptors.
    write_rgba8(n, kTex256, 256, 256, 7);
    write_rgba8(n, kTex1024, 256, 256, 99);
    write_rgba8(n, kTexLinear, 100, 40, 31);
    builder(n, kTarget, kTarget, kRgba8, 1, kLinearFlag, kAtTarget);
    if (!make(n, kTargetTex)) return 304;
    if (n(kTexturePoolInitialize, {n.s(kTexturePool), n.s(kTexturePoolMemory), kAtTextureDescriptors, 64}) !=
        1)
        return 304;
    n.made[kTexturePool] = true;
    n(kTexturePoolRegisterTexture, {n.s(kTexturePool), uint64_t(kSampled[0]), n.s(kTex256), 0});
    n(kTexturePoolRegisterTexture, {n.s(kTexturePool), uint64_t(kSampled[1]), n.s(kTex1024), 0});
    n(kTexturePoolRegisterTexture, {n.s(kTexturePool), uint64_t(kSampled[2]), n.s(kTexBc1), 0});
    n(kTexturePoolRegisterTexture, {n.s(kTexturePool), 21, n.s(kTexLinear), 0});
    if (n(kSamplerPoolInitialize, {n.s(kSamplerPool), n.s(kTexturePoolMemory), kAtSamplerDescriptors, 32}) !=
        1)
        return 304;
    n.made[kSamplerPool] = true;
    n(kSamplerBuilderSetDefaults, {n.s(kSamplerBuilder)});
    n(kSamplerBuilderSetDevice, {n.s(kSamplerBuilder), n.s(kDevice)});
    n(kSamplerPoolRegisterSamplerBuilder, {n.s(kSamplerPool), 0, n.s(kSamplerBuilder)});
    n(kSamplerPoolRegisterSamplerBuilder, {n.s(kSamplerPool), 1, n.s(kSamplerBuilder)});
    put<uint64_t>(n.at(kHandles + 8), n.s(kTargetTex));
    n(kWindowBuilderSetDefaults, {n.s(kWindowBuilder)});
    n(kWindowBuilderSetDevice, {n.s(kWindowBuilder), n.s(kDevice)});
    n(kWindowBuilderSetTextures, {n.s(kWindowBuilder), 1, n.at(kHandles + 8)});
    if (n(kWindowInitialize, {n.s(kWindow), n.s(kWindowBuilder)}) != 1) return 304;
    n.made[kWindow] = true;
    n(kPolygonStateSetDefaults, {n.at(kArgs)});
    n(kColorStateSetDefaults, {n.at(kArgs + 16)});
    const float grey[4] = {0.2f, 0.2f, 0.2f, 1.0f};
    std::memcpy(reinterpret_cast<void*>(n.at(kArgs + 64)), grey, 16);
    put<uint64_t>(n.at(kArgs + 96), n.s(kTargetTex));

    // 308: the linear texture, copied by the GPU straight from its CPU-written texels.
    if (!linear_reads_back(n)) return 308;

    // 305-307: the frames. Sampled (the second frame also copies from the twin, which is
    // finalized after it: its share of the image is given back), unused, sampled again.
    for (uint32_t i = 0; i < kSampledFrames; ++i)
        if (!frame(n, true, i == 1)) return 305;
    n(kTextureFinalize, {n.s(kTwin)});
    n.made[kTwin] = false;
    const uint64_t start = now_ticks(n.ctx);
    auto seconds = [&] { return double(now_ticks(n.ctx) - start) / double(kTicksPerSecond); };
    for (uint32_t after = 0; seconds() < kUnusedSeconds || after < kFramesAfterUnused;) {
        if (seconds() >= kUnusedSeconds) ++after;
        if (!frame(n, false)) return 306;
    }
    for (uint32_t i = 0; i < kFramesSampledAgain; ++i)
        if (!frame(n, true)) return 307;
    n(kQueueFinish, {n.s(kQueue)});
    return 0;
}

} // namespace

uint32_t run_residency_demo(GuestContext* ctx, uint64_t heap) {
    // The part's textures need more than the demo's first 2 MiB of heap: it grows the heap.
    if (call_svc(ctx, 0x01, {0, 0x1000000}) != 0 || ctx->x[1] != heap) return 309; // SetHeapSize
    // Past the presenter's 2 MiB (heap + 2 MiB), which a window run presents from meanwhile.
    const uint64_t work = heap + 0x400000;
    std::memset(reinterpret_cast<void*>(work), 0, kWorkBytes);
    Res n;
    n.ctx = ctx;
    n.work = work;
    const uint32_t failed = check(n);
    if (n.procs[kProcCount - 1]) {
        for (int s : {kWindow, kTargetTex, kTexLinear, kTexBc1, kTwin, kTex1024, kTex256})
            if (n.made[s]) n(s == kWindow ? kWindowFinalize : kTextureFinalize, {n.s(s)});
        if (n.made[kSamplerPool]) n(kSamplerPoolFinalize, {n.s(kSamplerPool)});
        if (n.made[kTexturePool]) n(kTexturePoolFinalize, {n.s(kTexturePool)});
        if (n.made[kProgram]) n(kProgramFinalize, {n.s(kProgram)});
        if (n.made[kCommandBuffer]) n(kCommandBufferFinalize, {n.s(kCommandBuffer)});
        for (int p : {kReadBackPool, kTexturePoolMemory, kCommandPool})
            if (n.made[p]) n(kMemoryPoolFinalize, {n.s(p)});
        if (n.made[kSync]) n(kSyncFinalize, {n.s(kSync)});
        if (n.made[kQueue]) n(kQueueFinalize, {n.s(kQueue)});
        if (n.made[kDevice]) n(kDeviceFinalize, {n.s(kDevice)});
    }
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(
        text, 1024,
        "demo: residency: texture records: block-linear RGBA8 256x256 with 3 levels (%llu bytes) and "
        "1024x1024 (%llu bytes), a twin over the first, BC1 128x64 with 2 levels (%llu bytes), a linear "
        "100x40 copied back by the GPU as written, and no texture for a format without a layout; %u "
        "frames: sampled, unused for %.1f s, sampled again",
        (unsigned long long)n.sizes[0], (unsigned long long)n.sizes[1], (unsigned long long)n.sizes[2],
        n.frames, kUnusedSeconds);
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
