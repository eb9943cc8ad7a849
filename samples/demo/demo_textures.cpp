// Checks 147, 148 and 244-246: textures as a game's streaming code uses them. A virtual memory
// pool gets pages of a physical pool mapped in with nvnMemoryPoolMapVirtual; a texture placed in
// it is copied into a target and read back: it shows the page mapped under it (147), then the
// page mapped there later (148), and a texture across two mappings shows half of each (244). A 1D
// texture (245) and a 2D array of twelve 16x16 layers, written layer by layer through views
// (246), read back as written.
#include "demo_textures.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kHandles = 0x3800;
constexpr uint64_t kArgs = 0x3900; // copy regions
constexpr uint64_t kText = 0x3C00;
constexpr uint64_t kViews = 0x4000;  // two view records
constexpr uint64_t kUpload = 0x4400; // texels handed to WriteTexels (1 KiB)
constexpr uint64_t kControl = 0x6000;
constexpr uint64_t kCommands = 0x8000, kData = 0x10000, kTextures = 0x14000, kPhysical = 0x20000;
constexpr uint64_t kPoolSizes[4] = {0x8000, 0x4000, 0xC000,
                                    0x20000}; // commands, read-back, textures, physical
constexpr uint64_t kPage = 0x10000;
constexpr uint8_t kPageByte[2] = {0x11, 0x22}; // physical pages A and B
constexpr uint32_t kLayers = 12;

// clang-format off
#define TEX_PROCS(X)                                                                                             \
    X(DeviceBuilderSetDefaults) X(DeviceInitialize) X(DeviceFinalize) X(QueueBuilderSetDefaults)                   \
    X(QueueBuilderSetDevice) X(QueueInitialize) X(QueueFinalize) X(QueueSubmitCommands) X(QueueFenceSync)          \
    X(SyncInitialize) X(SyncWait) X(SyncFinalize) X(MemoryPoolBuilderSetDefaults) X(MemoryPoolBuilderSetDevice)    \
    X(MemoryPoolBuilderSetStorage) X(MemoryPoolBuilderSetFlags) X(MemoryPoolInitialize) X(MemoryPoolFinalize)      \
    X(MemoryPoolGetBufferAddress) X(MemoryPoolInvalidateMappedRange) X(MemoryPoolMapVirtual)                       \
    X(CommandBufferInitialize) X(CommandBufferFinalize) X(CommandBufferAddCommandMemory)                           \
    X(CommandBufferAddControlMemory) X(CommandBufferBeginRecording) X(CommandBufferEndRecording)                    \
    X(CommandBufferCopyTextureToBuffer) X(CommandBufferCopyTextureToTexture) X(TextureBuilderSetDefaults)          \
    X(TextureBuilderSetDevice) X(TextureBuilderSetTarget) X(TextureBuilderSetSize1D) X(TextureBuilderSetSize2D)    \
    X(TextureBuilderSetSize3D) X(TextureBuilderSetFormat) X(TextureBuilderSetStorage) X(TextureInitialize)         \
    X(TextureFinalize) X(TextureWriteTexels) X(TextureViewSetDefaults) X(TextureViewSetLayers)
// clang-format on

#define TEX_ENUM(name) k##name,
#define TEX_NAME(name) "nvn" #name,
enum Proc : int { TEX_PROCS(TEX_ENUM) kProcCount };
constexpr const char* kProcNames[kProcCount] = {TEX_PROCS(TEX_NAME)};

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
    kPhysicalPool,
    kVirtualPool,
    kCommandBuffer,
    kTextureBuilder,
    kTarget,
    kStreamed,
    kStraddling,
    kLine,
    kLineTarget,
    kArray,
    kLayerTarget,
    kStructCount
};

struct Tex {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    bool made[kStructCount] = {};
    uint32_t copies = 0;
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + 256 * uint64_t(index); }
    uint64_t at(uint64_t offset) const { return work + offset; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(work + kData); }
};

uint64_t region(Tex& n, int slot, int32_t w, int32_t h) {
    const int32_t r[6] = {0, 0, 0, w, h, 1};
    const uint64_t at = n.at(kArgs) + 32 * uint64_t(slot);
    std::memcpy(reinterpret_cast<void*>(at), r, sizeof r);
    return at;
}

bool make_texture(Tex& n, int which, int32_t target, int32_t w, int32_t h, int32_t d, int pool,
                  uint64_t offset) {
    n(kTextureBuilderSetDefaults, {n.s(kTextureBuilder)});
    n(kTextureBuilderSetDevice, {n.s(kTextureBuilder), n.s(kDevice)});
    n(kTextureBuilderSetTarget, {n.s(kTextureBuilder), uint64_t(target)});
    if (target == 0)
        n(kTextureBuilderSetSize1D, {n.s(kTextureBuilder), uint64_t(w)});
    else if (target == 4)
        n(kTextureBuilderSetSize3D, {n.s(kTextureBuilder), uint64_t(w), uint64_t(h), uint64_t(d)});
    else
        n(kTextureBuilderSetSize2D, {n.s(kTextureBuilder), uint64_t(w), uint64_t(h)});
    n(kTextureBuilderSetFormat, {n.s(kTextureBuilder), 37}); // RGBA8
    n(kTextureBuilderSetStorage, {n.s(kTextureBuilder), n.s(pool), offset});
    if (n(kTextureInitialize, {n.s(which), n.s(kTextureBuilder)}) != 1) return false;
    n.made[which] = true;
    return true;
}

// Maps [virtual_offset, + size) of the virtual pool onto the physical pool at physical_offset.
bool map(Tex& n, uint64_t virtual_offset, uint64_t physical_offset, uint64_t size) {
    uint8_t request[40] = {};
    const uint64_t pool = n.s(kPhysicalPool);
    std::memcpy(request, &pool, 8);
    std::memcpy(request + 8, &physical_offset, 8);
    std::memcpy(request + 16, &virtual_offset, 8);
    std::memcpy(request + 24, &size, 8);
    std::memcpy(reinterpret_cast<void*>(n.at(kArgs + 0x200)), request, sizeof request);
    return n(kMemoryPoolMapVirtual, {n.s(kVirtualPool), 1, n.at(kArgs + 0x200)}) == 1;
}

// The source (through its view, or none) copied into the target, the target into the read-back
// pool; submitted, fenced and waited for. bytes of the read-back are then valid.
bool copy_back(Tex& n, int source, uint64_t view, int target, int32_t w, int32_t h) {
    const uint64_t gpu = n(kMemoryPoolGetBufferAddress, {n.s(kDataPool)});
    if (!gpu || n.copies >= 8) return false;
    const uint64_t r = region(n, 0, w, h);
    std::memset(reinterpret_cast<void*>(n.at(kData)), 0x5A, size_t(w) * h * 4);
    n(kCommandBufferAddCommandMemory,
      {n.s(kCommandBuffer), n.s(kCommandPool), 0x1000 * uint64_t(n.copies++), 0x1000});
    n(kCommandBufferBeginRecording, {n.s(kCommandBuffer)});
    n(kCommandBufferCopyTextureToTexture, {n.s(kCommandBuffer), n.s(source), view, r, n.s(target), 0, r, 0});
    n(kCommandBufferCopyTextureToBuffer, {n.s(kCommandBuffer), n.s(target), 0, r, gpu, 0});
    auto* handles = reinterpret_cast<uint64_t*>(n.at(kHandles));
    handles[0] = n(kCommandBufferEndRecording, {n.s(kCommandBuffer)});
    if (handles[0] < 0x1000) return false;
    n(kQueueSubmitCommands, {n.s(kQueue), 1, n.at(kHandles)});
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
    if (n(kSyncWait, {n.s(kSync), ~0ull}) > 1) return false;
    n(kMemoryPoolInvalidateMappedRange, {n.s(kDataPool), 0, uint64_t(w) * h * 4});
    return true;
}

// Read-back bytes equal to value.
uint64_t count_of(const Tex& n, uint8_t value, uint64_t bytes) {
    uint64_t c = 0;
    for (uint64_t i = 0; i < bytes; ++i)
        c += n.data()[i] == value;
    return c;
}

uint8_t texel_byte(uint32_t i, uint32_t salt) {
    return uint8_t(i * 7 + salt * 29 + 1);
}

uint32_t set_up(Tex& n) {
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 147;
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 147;
    n.made[kDevice] = true;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 147;
    n.made[kQueue] = true;
    if (n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) != 1) return 147;
    n.made[kSync] = true;
    const uint64_t storage[4] = {kCommands, kData, kTextures, kPhysical};
    const uint64_t flags[4] = {0x9, 0x9, 0xA, 0x9};
    for (int i = 0; i < 5; ++i) {
        n(kMemoryPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
        n(kMemoryPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
        if (i < 4)
            n(kMemoryPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + storage[i], kPoolSizes[i]});
        else
            n(kMemoryPoolBuilderSetStorage, {n.s(kPoolBuilder), 0, 4 * kPage}); // the virtual pool
        n(kMemoryPoolBuilderSetFlags, {n.s(kPoolBuilder), i < 4 ? flags[i] : 0x208});
        if (n(kMemoryPoolInitialize, {n.s(kCommandPool + i), n.s(kPoolBuilder)}) != 1) return 147;
        n.made[kCommandPool + i] = true;
    }
    if (n(kCommandBufferInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 147;
    n.made[kCommandBuffer] = true;
    n(kCommandBufferAddControlMemory, {n.s(kCommandBuffer), n.work + kControl, 4096});
    for (int page = 0; page < 2; ++page)
        std::memset(reinterpret_cast<void*>(n.at(kPhysical + page * kPage)), kPageByte[page], kPage);
    // Targets in the texture pool: 64x64 (16 KiB), a 256x1 row (8 KiB) and 16x16 (1 KiB).
    if (!make_texture(n, kTarget, 1, 64, 64, 1, kTexturePool, 0) ||
        !make_texture(n, kLineTarget, 1, 256, 1, 1, kTexturePool, 0x4000) ||
        !make_texture(n, kLayerTarget, 1, 16, 16, 1, kTexturePool, 0x6000))
        return 147;
    return 0;
}

uint32_t check(Tex& n) {
    if (uint32_t failed = set_up(n)) return failed;
    constexpr uint64_t kTexel64 = 64 * 64 * 4;
    // 147: a 64x64 texture at virtual offset 0, page A mapped under it.
    if (!map(n, 0, 0, kPage) || !make_texture(n, kStreamed, 1, 64, 64, 1, kVirtualPool, 0)) return 147;
    if (!copy_back(n, kStreamed, 0, kTarget, 64, 64) || count_of(n, kPageByte[0], kTexel64) != kTexel64)
        return 147;
    // 148: page B mapped there instead: the next copy sees it.
    if (!map(n, 0, kPage, kPage) || !copy_back(n, kStreamed, 0, kTarget, 64, 64) ||
        count_of(n, kPageByte[1], kTexel64) != kTexel64)
        return 148;
    // 244: a texture over the end of virtual page 0 (B) and the start of page 1 (A): half of each.
    if (!map(n, kPage, 0, kPage) ||
        !make_texture(n, kStraddling, 1, 64, 64, 1, kVirtualPool, kPage - kTexel64 / 2))
        return 244;
    if (!copy_back(n, kStraddling, 0, kTarget, 64, 64) ||
        count_of(n, kPageByte[0], kTexel64) != kTexel64 / 2 ||
        count_of(n, kPageByte[1], kTexel64) != kTexel64 / 2)
        return 244;
    // 245: a 1D texture of 256 texels written by the CPU.
    if (!make_texture(n, kLine, 0, 256, 1, 1, kTexturePool, 0x7000)) return 245;
    auto* upload = reinterpret_cast<uint8_t*>(n.at(kUpload));
    for (uint32_t i = 0; i < 1024; ++i)
        upload[i] = texel_byte(i, 0);
    n(kTextureWriteTexels, {n.s(kLine), 0, region(n, 1, 256, 1), n.at(kUpload)});
    if (!copy_back(n, kLine, 0, kLineTarget, 256, 1)) return 245;
    for (uint32_t i = 0; i < 1024; ++i)
        if (n.data()[i] != texel_byte(i, 0)) return 245;
    // 246: a 2D array of twelve 16x16 layers (a cube's shape twice over), each written through a
    // view of its layer; layer 7 copied through such a view.
    if (!make_texture(n, kArray, 4, 16, 16, kLayers, kTexturePool, 0x9000)) return 246;
    const uint64_t view = n.at(kViews);
    for (uint32_t layer = 0; layer < kLayers; ++layer) {
        for (uint32_t i = 0; i < 1024; ++i)
            upload[i] = texel_byte(i, layer);
        n(kTextureViewSetDefaults, {view});
        n(kTextureViewSetLayers, {view, layer, 1});
        n(kTextureWriteTexels, {n.s(kArray), view, region(n, 2, 16, 16), n.at(kUpload)});
    }
    n(kTextureViewSetDefaults, {view});
    n(kTextureViewSetLayers, {view, 7, 1});
    if (!copy_back(n, kArray, view, kLayerTarget, 16, 16)) return 246;
    for (uint32_t i = 0; i < 1024; ++i)
        if (n.data()[i] != texel_byte(i, 7)) return 246;
    return 0;
}

} // namespace

uint32_t run_textures_demo(GuestContext* ctx, uint64_t work) {
    std::memset(reinterpret_cast<void*>(work), 0, kCommands);
    Tex n;
    n.ctx = ctx;
    n.work = work;
    const uint32_t failed = check(n);
    for (int t : {kArray, kLine, kStraddling, kStreamed, kLayerTarget, kLineTarget, kTarget})
        if (n.made[t]) n(kTextureFinalize, {n.s(t)});
    if (n.made[kCommandBuffer]) n(kCommandBufferFinalize, {n.s(kCommandBuffer)});
    for (int p : {kVirtualPool, kPhysicalPool, kTexturePool, kDataPool, kCommandPool})
        if (n.made[p]) n(kMemoryPoolFinalize, {n.s(p)});
    if (n.made[kSync]) n(kSyncFinalize, {n.s(kSync)});
    if (n.made[kQueue]) n(kQueueFinalize, {n.s(kQueue)});
    if (n.made[kDevice]) n(kDeviceFinalize, {n.s(kDevice)});
    char* text = reinterpret_cast<char*>(work + kText);
    const int len =
        failed ? std::snprintf(text, 512, "demo: textures: check %u failed", failed)
               : std::snprintf(text, 512,
                               "demo: textures: a virtual-pool texture follows its mappings (page A, then B, "
                               "half of each across two); a 1D texture and layer 7 of a 12-layer array read "
                               "back as written");
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len);
    guest_svc(ctx, 0x27);
    return failed;
}
