// Checks 215-219: a game's ASTC textures. Each of the demo's ASTC textures (an opaque 8x8, a 4x4
// and a 6x6 with alpha, an sRGB 8x8, 64x64, made at build time by astcenc) is written with
// nvnTextureWriteTexels, copied into a 64x64 RGBA8 texture (sRGB for the sRGB one) by a mirroring
// CopyTextureToTexture (a blit: the GPU reads the texture as this GPU stores it, ASTC or
// transcoded to BC7 or BC1 on the CPU or the GPU) and that texture copied into a pool. The
// pixels must stay near astcenc's own decode of the same blocks, and opaque where the source is.
// Every texture is read before the first failure is returned, so the area's line shows them all.
#include "demo_astc.h"

#include "demo_astc_textures.h"
#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kHandles = 0x3800;
constexpr uint64_t kArgs = 0x3900; // the copy region
constexpr uint64_t kText = 0x3C00;
constexpr uint64_t kControl = 0x6000;
constexpr uint64_t kUpload = 0x8000; // the blocks handed to WriteTexels
constexpr uint64_t kCommands = 0x10000, kData = 0x20000, kTextures = 0x24000;
constexpr uint64_t kPoolSizes[3] = {0x10000, 0x4000, 0x1C000}; // commands, read-back, textures
constexpr uint64_t kTargetStorage[2] = {0x0000, 0x4000};       // RGBA8 and RGBA8 sRGB, 16 KiB each
constexpr uint64_t kAstcStorage = 0x8000;                      // in the texture pool, 16 KiB a texture
constexpr uint32_t kSize = kDemoAstcSize;
constexpr int kTextureCount = int(sizeof kDemoAstcTextures / sizeof kDemoAstcTextures[0]);
// The lowest floor of any route: opaque textures may be stored as BC1 ([gfx] astc_bc = auto on a
// small GPU: about 38 dB here), the rest as BC7 (40 dB on the CPU and the GPU alike). The title
// test holds each route to its own floor.
constexpr double kFloorDb[2] = {30.0, 40.0}; // opaque, with alpha

// clang-format off
#define ASTC_PROCS(X)                                                                                            \
    X(DeviceBuilderSetDefaults) X(DeviceInitialize) X(DeviceFinalize) X(QueueBuilderSetDefaults)                   \
    X(QueueBuilderSetDevice) X(QueueInitialize) X(QueueFinalize) X(QueueSubmitCommands) X(QueueFenceSync)          \
    X(SyncInitialize) X(SyncWait) X(SyncFinalize) X(MemoryPoolBuilderSetDefaults) X(MemoryPoolBuilderSetDevice)    \
    X(MemoryPoolBuilderSetStorage) X(MemoryPoolBuilderSetFlags) X(MemoryPoolInitialize) X(MemoryPoolFinalize)      \
    X(MemoryPoolGetBufferAddress) X(MemoryPoolInvalidateMappedRange) X(CommandBufferInitialize)                    \
    X(CommandBufferFinalize) X(CommandBufferAddCommandMemory) X(CommandBufferAddControlMemory)                     \
    X(CommandBufferBeginRecording) X(CommandBufferEndRecording) X(CommandBufferCopyTextureToBuffer)                \
    X(CommandBufferCopyTextureToTexture) X(TextureBuilderSetDefaults) X(TextureBuilderSetDevice) X(TextureBuilderSetFlags) X(TextureBuilderSetSize2D)   \
    X(TextureBuilderSetFormat) X(TextureBuilderSetStorage) X(TextureInitialize) X(TextureFinalize)                 \
    X(TextureWriteTexels)
// clang-format on

#define ASTC_ENUM(name) k##name,
#define ASTC_NAME(name) "nvn" #name,
enum Proc : int { ASTC_PROCS(ASTC_ENUM) kProcCount };
constexpr const char* kProcNames[kProcCount] = {ASTC_PROCS(ASTC_NAME)};

enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kQueueBuilder,
    kQueue,
    kSync,
    kPoolBuilder,
    kCommandPool,
    kDataPool,
    kTexturePool,
    kCommandBuffer,
    kTextureBuilder,
    kTarget,
    kTargetSrgb,
    kAstcTexture,
    kStructCount = kAstcTexture + kTextureCount
};

struct Astc {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    bool made[kStructCount] = {};
    double psnr[kTextureCount] = {};
    bool read[kTextureCount] = {};
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + 256 * uint64_t(index); }
    uint64_t arg(uint64_t offset) const { return work + kArgs + offset; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
    const uint8_t* data(uint64_t offset) const {
        return reinterpret_cast<const uint8_t*>(work + kData + offset);
    }
};

template <class T> void put(uint64_t at, T v) {
    std::memcpy(reinterpret_cast<void*>(at), &v, sizeof v);
}

// PSNR over RGBA of the mirrored read-back against the reference.
double psnr_of(const uint8_t* back, const uint8_t* ref) {
    double sum = 0;
    for (uint32_t y = 0; y < kSize; ++y) {
        const uint8_t* row = back + size_t(y) * kSize * 4;
        for (uint32_t i = 0; i < kSize * 4; ++i) {
            const double d =
                double(row[(kSize - 1 - i / 4) * 4 + i % 4]) - double(ref[size_t(y) * kSize * 4 + i]);
            sum += d * d;
        }
    }
    const double mse = sum / (double(kSize) * kSize * 4);
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

uint32_t check(Astc& n) {
    // 215: every entry point by name.
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 215;
    // 216: device, queue, sync, three pools, a command buffer and the 64x64 RGBA8 target.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 216;
    n.made[kDevice] = true;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 216;
    n.made[kQueue] = true;
    if (n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) != 1) return 216;
    n.made[kSync] = true;
    const uint64_t storage[3] = {kCommands, kData, kTextures};
    const uint64_t flags[3] = {0x9, 0x9, 0xA};
    for (int i = 0; i < 3; ++i) {
        n(kMemoryPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
        n(kMemoryPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
        n(kMemoryPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + storage[i], kPoolSizes[i]});
        n(kMemoryPoolBuilderSetFlags, {n.s(kPoolBuilder), flags[i]});
        if (n(kMemoryPoolInitialize, {n.s(kCommandPool + i), n.s(kPoolBuilder)}) != 1) return 216;
        n.made[kCommandPool + i] = true;
    }
    if (n(kCommandBufferInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 216;
    n.made[kCommandBuffer] = true;
    n(kCommandBufferAddControlMemory, {n.s(kCommandBuffer), n.work + kControl, 4096});
    for (int srgb = 0; srgb < 2; ++srgb) {
        n(kTextureBuilderSetDefaults, {n.s(kTextureBuilder)});
        n(kTextureBuilderSetDevice, {n.s(kTextureBuilder), n.s(kDevice)});
        n(kTextureBuilderSetFlags, {n.s(kTextureBuilder), 0x10});
        n(kTextureBuilderSetSize2D, {n.s(kTextureBuilder), kSize, kSize});
        n(kTextureBuilderSetFormat, {n.s(kTextureBuilder), srgb ? 56u : 37u}); // RGBA8_SRGB, RGBA8
        n(kTextureBuilderSetStorage, {n.s(kTextureBuilder), n.s(kTexturePool), kTargetStorage[srgb]});
        if (n(kTextureInitialize, {n.s(kTarget + srgb), n.s(kTextureBuilder)}) != 1) return 216;
        n.made[kTarget + srgb] = true;
    }

    // 217: the ASTC textures (RGBA_ASTC_4x4 121 .. RGBA_ASTC_8x8_SRGB 142), their blocks written.
    const uint64_t region = n.arg(112);
    const int32_t whole[6] = {0, 0, 0, int32_t(kSize), int32_t(kSize), 1};
    std::memcpy(reinterpret_cast<void*>(region), whole, sizeof whole);
    for (int i = 0; i < kTextureCount; ++i) {
        const DemoAstcTexture& a = kDemoAstcTextures[i];
        n(kTextureBuilderSetDefaults, {n.s(kTextureBuilder)});
        n(kTextureBuilderSetDevice, {n.s(kTextureBuilder), n.s(kDevice)});
        n(kTextureBuilderSetSize2D, {n.s(kTextureBuilder), kSize, kSize});
        n(kTextureBuilderSetFormat, {n.s(kTextureBuilder), a.format});
        n(kTextureBuilderSetStorage,
          {n.s(kTextureBuilder), n.s(kTexturePool), kAstcStorage + 0x4000 * uint64_t(i)});
        if (n(kTextureInitialize, {n.s(kAstcTexture + i), n.s(kTextureBuilder)}) != 1) return 217;
        n.made[kAstcTexture + i] = true;
        std::memcpy(reinterpret_cast<void*>(n.work + kUpload), a.blocks, a.block_bytes);
        n(kTextureWriteTexels, {n.s(kAstcTexture + i), 0, region, n.work + kUpload});
    }

    const uint64_t gpu = n(kMemoryPoolGetBufferAddress, {n.s(kDataPool)});
    if (!gpu) return 218;
    uint32_t failed = 0;
    for (int i = 0; i < kTextureCount; ++i) {
        // 218: the texture copied mirrored into the target, the target into the data pool;
        // submitted, fenced and waited for.
        const DemoAstcTexture& a = kDemoAstcTextures[i];
        const uint64_t target = n.s(a.srgb ? kTargetSrgb : kTarget);
        std::memset(reinterpret_cast<void*>(n.work + kData), 0x5A, size_t(kSize) * kSize * 4);
        n(kCommandBufferAddCommandMemory,
          {n.s(kCommandBuffer), n.s(kCommandPool), 0x4000 * uint64_t(i), 0x4000});
        n(kCommandBufferBeginRecording, {n.s(kCommandBuffer)});
        n(kCommandBufferCopyTextureToTexture,
          {n.s(kCommandBuffer), n.s(kAstcTexture + i), 0, region, target, 0, region, 4});
        n(kCommandBufferCopyTextureToBuffer, {n.s(kCommandBuffer), target, 0, region, gpu, 0});
        auto* handles = reinterpret_cast<uint64_t*>(n.work + kHandles);
        handles[0] = n(kCommandBufferEndRecording, {n.s(kCommandBuffer)});
        if (handles[0] < 0x1000) return 218;
        n(kQueueSubmitCommands, {n.s(kQueue), 1, n.work + kHandles});
        n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
        if (n(kSyncWait, {n.s(kSync), ~0ull}) > 1) return 218;
        n(kMemoryPoolInvalidateMappedRange, {n.s(kDataPool), 0, uint64_t(kSize) * kSize * 4});
        // 219: near astcenc's decode of the same blocks, opaque where the source is.
        n.psnr[i] = psnr_of(n.data(0), a.ref);
        n.read[i] = true;
        bool held = n.psnr[i] >= kFloorDb[a.alpha ? 1 : 0];
        for (uint32_t t = 0; !a.alpha && t < kSize * kSize; ++t)
            held = held && n.data(0)[t * 4 + 3] == 255;
        if (!held && !failed) failed = 219;
    }
    return failed;
}

} // namespace

uint32_t run_astc_demo(GuestContext* ctx, uint64_t work) {
    std::memset(reinterpret_cast<void*>(work), 0, kCommands);
    Astc n;
    n.ctx = ctx;
    n.work = work;
    const uint32_t failed = check(n);
    for (int i = 0; i < kTextureCount; ++i)
        if (n.made[kAstcTexture + i]) n(kTextureFinalize, {n.s(kAstcTexture + i)});
    for (int t : {kTarget, kTargetSrgb})
        if (n.made[t]) n(kTextureFinalize, {n.s(t)});
    if (n.made[kCommandBuffer]) n(kCommandBufferFinalize, {n.s(kCommandBuffer)});
    for (int p : {kTexturePool, kDataPool, kCommandPool})
        if (n.made[p]) n(kMemoryPoolFinalize, {n.s(p)});
    if (n.made[kSync]) n(kSyncFinalize, {n.s(kSync)});
    if (n.made[kQueue]) n(kQueueFinalize, {n.s(kQueue)});
    if (n.made[kDevice]) n(kDeviceFinalize, {n.s(kDevice)});
    char* text = reinterpret_cast<char*>(work + kText);
    int len = std::snprintf(text, 1024, "demo: astc: ");
    for (int i = 0; i < kTextureCount && len > 0 && len < 900; ++i)
        len += n.read[i] ? std::snprintf(text + len, size_t(1024 - len), "%s%s %.1f dB", i ? ", " : "",
                                         kDemoAstcTextures[i].name, n.psnr[i])
                         : std::snprintf(text + len, size_t(1024 - len), "%s%s not read", i ? ", " : "",
                                         kDemoAstcTextures[i].name);
    if (len > 0 && len < 900)
        len += std::snprintf(text + len, size_t(1024 - len),
                             " against astcenc's decode, read by the GPU and copied back%s",
                             failed ? " (failed)" : "; opaque where the source is");
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return failed;
}
