// Checks 170-179: textures, texels, pools, samplers, state objects and DLSS settings through NVN
// calls, as a game makes them.
#include "demo_nvn_resources.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Makes graphics objects through NVN calls and checks them by reading values and texels back.
// run_nvn_resources_demo clears the work block and calls check, which looks up the entry points
// and builds a device and a memory pool that the texture, texture pool and sampler pool then
// share. State objects and DLSS settings follow, which live in their own structs and need no pool.
// Getters that return through pointers write to the slots at kOut, which later checks reuse, so
// each result is read before the next getter runs. Cleanup also follows a failed check, provided
// every entry point was found.
constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
// The names end before kPattern at 0x4000, which leaves room for 128 slots.
constexpr uint64_t kNames = 0x1000;   // 96-byte name slots
constexpr uint64_t kPattern = 0x4000; // 64 x 64 RGBA8, 16 KiB
constexpr uint64_t kBack = 0x8000;    // the read-back sub-region
// Regions are 32 bytes apart, so eight fit before the out values at 0x9100.
constexpr uint64_t kRegions = 0x9000;
constexpr uint64_t kOut = 0x9100; // out values of the getters
constexpr uint64_t kText = 0xA000;
// The texture takes 64 x 64 x 4 = 0x4000 bytes, so it ends well below the texture pool at 0x8000;
// the sampler pool follows at 0xC000.
constexpr uint64_t kPoolStorage = 0x10000; // 64 KiB: the texture at 0, descriptors at 0x8000
constexpr uint64_t kPoolSize = 0x10000;
constexpr uint64_t kStruct = 256;
constexpr int32_t kSize = 64, kFormatRgba8 = 37;

// clang-format off
#define DEMO_PROCS(X)                                                                                                 \
    X(DeviceBuilderSetDefaults) X(DeviceInitialize) X(DeviceFinalize) X(MemoryPoolBuilderSetDefaults)                 \
    X(MemoryPoolBuilderSetDevice) X(MemoryPoolBuilderSetStorage) X(MemoryPoolBuilderSetFlags) X(MemoryPoolInitialize) \
    X(MemoryPoolFinalize) X(TextureBuilderSetDefaults) X(TextureBuilderSetDevice) X(TextureBuilderSetFlags)           \
    X(TextureBuilderSetSize2D) X(TextureBuilderSetFormat) X(TextureBuilderSetStorage)                                 \
    X(TextureBuilderGetStorageSize) X(TextureInitialize) X(TextureFinalize) X(TextureGetWidth)                        \
    X(TextureWriteTexels) X(TextureReadTexels) X(TextureViewSetDefaults) X(TextureViewSetFormat)                      \
    X(TexturePoolInitialize) X(TexturePoolRegisterTexture) X(TexturePoolGetSize) X(TexturePoolFinalize)              \
    X(SamplerBuilderSetDefaults) X(SamplerBuilderSetDevice) X(SamplerInitialize) X(SamplerFinalize)                   \
    X(SamplerCompare) X(SamplerGetWrapMode) X(SamplerPoolInitialize) X(SamplerPoolRegisterSampler)                    \
    X(SamplerPoolRegisterSamplerBuilder) X(SamplerPoolGetSize) X(SamplerPoolFinalize) X(BlendStateSetDefaults)       \
    X(BlendStateSetBlendFunc) X(BlendStateGetBlendFunc) X(DepthStencilStateSetDefaults)                               \
    X(DepthStencilStateSetDepthTestEnable) X(DepthStencilStateSetDepthFunc) X(DepthStencilStateGetDepthTestEnable)   \
    X(DepthStencilStateGetDepthFunc) X(MultisampleStateSetDefaults) X(MultisampleStateSetSamples)                     \
    X(MultisampleStateGetSamples) X(MultisampleStateGetMultisampleEnable) X(DlssNetworkBuilderSetDefaults)           \
    X(DlssNetworkBuilderSetMethod) X(DlssNetworkBuilderSetOutputResolution) X(DlssNetworkBuilderGetOptimalSettings)
// clang-format on

#define DEMO_ENUM(name) k##name,
// The one list is expanded twice, so enum and names cannot fall out of step: DeviceInitialize
// becomes kDeviceInitialize and "nvnDeviceInitialize". An entry point is added in DEMO_PROCS
// alone.
#define DEMO_NAME(name) "nvn" #name,
// kProcCount follows the last entry of the list. The address of that last entry is what the
// cleanup looks at to see whether the lookup finished.
enum Proc : int { DEMO_PROCS(DEMO_ENUM) kProcCount };
constexpr const char* kProcNames[kProcCount] = {DEMO_PROCS(DEMO_NAME)};

// Slot numbers for Demo::s. The 15 structs of 256 bytes end at 0xF00, so one more fits before the
// names at 0x1000.
enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kPoolBuilder,
    kPool,
    kTextureBuilder,
    kTexture,
    kView,
    kTexturePool,
    kSamplerBuilder,
    kSampler,
    kSamplerPool,
    kBlend,
    kDepthStencil,
    kMultisample,
    kDlssBuilder
};

// The call context, the work block and the entry points, with helpers that turn slot numbers into
// guest addresses.
struct Demo {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    // Used directly for the bootstrap loader and the lookup function, which have no entry in
    // procs.
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + kStruct * index; }
    // Slots are 8 bytes apart, though the values read from them are 4 bytes wide.
    uint64_t out(int index) const { return work + kOut + 8 * index; }
    // Copies the low 4 bytes of a slot, the width the getters' results are read at here. Slots
    // keep their old contents until a getter writes them again.
    uint32_t out_value(int index) const {
        uint32_t v;
        std::memcpy(&v, reinterpret_cast<const void*>(out(index)), 4);
        return v;
    }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
};

// Values kept for the closing message: the DLSS optimal size and the texture's storage size.
struct Result {
    int optimal_w = 0, optimal_h = 0;
    uint64_t storage = 0;
};

// Writes a copy region as six 32-bit values, the offset x, y, z and then width, height, depth, and
// returns its guest address. The region is two-dimensional, so z is 0 and depth is 1. The index
// picks the slot, and using it again overwrites the earlier region.
uint64_t region(Demo& n, int index, int32_t x, int32_t y, int32_t w, int32_t h) {
    const int32_t r[6] = {x, y, 0, w, h, 1};
    const uint64_t at = n.work + kRegions + 32 * index;
    std::memcpy(reinterpret_cast<void*>(at), r, sizeof r);
    return at;
}

uint32_t check(Demo& n, Result& res) {
    // 170: every entry point by name.
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    // A name that yields zero ends the loop, so the entries after it stay zero.
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 170;
    // 171: a device, a heap pool and a 64x64 linear RGBA8 texture at its start.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 171;
    n(kMemoryPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
    n(kMemoryPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
    n(kMemoryPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + kPoolStorage, kPoolSize});
    n(kMemoryPoolBuilderSetFlags, {n.s(kPoolBuilder), 0xA}); // CPU uncached, GPU cached
    if (n(kMemoryPoolInitialize, {n.s(kPool), n.s(kPoolBuilder)}) != 1) return 171;
    n(kTextureBuilderSetDevice, {n.s(kTextureBuilder), n.s(kDevice)});
    n(kTextureBuilderSetDefaults, {n.s(kTextureBuilder)});
    n(kTextureBuilderSetDevice, {n.s(kTextureBuilder), n.s(kDevice)});
    n(kTextureBuilderSetFlags, {n.s(kTextureBuilder), 0x10});
    n(kTextureBuilderSetSize2D, {n.s(kTextureBuilder), kSize, kSize});
    n(kTextureBuilderSetFormat, {n.s(kTextureBuilder), kFormatRgba8});
    // Offset 0 puts the first texel at the very start of the pool's storage, which check 172
    // relies on when it compares the memory directly.
    n(kTextureBuilderSetStorage, {n.s(kTextureBuilder), n.s(kPool), 0});
    res.storage = n(kTextureBuilderGetStorageSize, {n.s(kTextureBuilder)});
    // A linear texture of this size has no padding between rows: 64 x 64 x 4 = 16384 bytes.
    if (res.storage != uint64_t(kSize) * kSize * 4) return 171;
    if (n(kTextureInitialize, {n.s(kTexture), n.s(kTextureBuilder)}) != 1) return 171;
    if (n(kTextureGetWidth, {n.s(kTexture)}) != uint64_t(kSize)) return 171;
    // 172: a pattern written with WriteTexels lands in the pool's storage.
    uint8_t* pattern = reinterpret_cast<uint8_t*>(n.work + kPattern);
    // A row is 64 x 4 = 256 bytes, and i * 7 alone repeats in the low byte every 256, which would
    // make all rows equal. Adding i >> 8, the row number, makes neighbouring rows differ: byte 0
    // of row 0 is 0, byte 0 of row 1 is 1. A texel copy that lands in the wrong row is therefore
    // noticed.
    for (int i = 0; i < kSize * kSize * 4; ++i)
        pattern[i] = uint8_t(i * 7 + (i >> 8));
    n(kTextureWriteTexels, {n.s(kTexture), 0, region(n, 0, 0, 0, kSize, kSize), n.work + kPattern});
    // Compares the pool's bytes without going through the texture. This holds only for the linear
    // layout, whose rows follow one another at 256 bytes just as in the pattern.
    if (std::memcmp(pattern, reinterpret_cast<const void*>(n.work + kPoolStorage),
                    size_t(kSize) * kSize * 4) != 0)
        return 172;
    // 173: a 16x16 sub-region at (8, 16) read back tightly packed.
    std::memset(reinterpret_cast<void*>(n.work + kBack), 0, 16 * 16 * 4);
    // Uses region slot 1, so the region of the write in slot 0 is left as it was.
    n(kTextureReadTexels, {n.s(kTexture), 0, region(n, 1, 8, 16, 16, 16), n.work + kBack});
    // Row by row, as the strides differ: the read-back has 16 x 4 = 64 bytes a row, the pattern
    // 256. The source starts at row 16 and 8 x 4 = 32 bytes in, so row 0 is compared with pattern
    // offset 16 x 256 + 32 = 4128.
    for (int row = 0; row < 16; ++row)
        if (std::memcmp(reinterpret_cast<const void*>(n.work + kBack + 64 * row),
                        pattern + (16 + row) * kSize * 4 + 32, 64) != 0)
            return 173;
    // 174: the texture in a texture pool, with a view.
    if (n(kTexturePoolInitialize, {n.s(kTexturePool), n.s(kPool), 0x8000, 16}) != 1) return 174;
    n(kTextureViewSetDefaults, {n.s(kView)});
    n(kTextureViewSetFormat, {n.s(kView), kFormatRgba8});
    // Entry 3 is within the 16 the pool was made with.
    n(kTexturePoolRegisterTexture, {n.s(kTexturePool), 3, n.s(kTexture), n.s(kView)});
    if (n(kTexturePoolGetSize, {n.s(kTexturePool)}) != 16) return 174;
    // 175: a default sampler in a sampler pool, by the sampler and by its builder.
    n(kSamplerBuilderSetDefaults, {n.s(kSamplerBuilder)});
    n(kSamplerBuilderSetDevice, {n.s(kSamplerBuilder), n.s(kDevice)});
    if (n(kSamplerInitialize, {n.s(kSampler), n.s(kSamplerBuilder)}) != 1) return 175;
    n(kSamplerGetWrapMode, {n.s(kSampler), n.out(0), n.out(1), n.out(2)});
    // The sampler was built from the builder's defaults with only the device set, so 7 is the
    // default wrap mode. The first and third of the three values are compared.
    if (n.out_value(0) != 7 || n.out_value(2) != 7) return 175;
    // Offset 0xC000 is past the texture pool's 16 entries, which begin at 0x8000 in the same
    // memory pool.
    if (n(kSamplerPoolInitialize, {n.s(kSamplerPool), n.s(kPool), 0xC000, 8}) != 1) return 175;
    n(kSamplerPoolRegisterSampler, {n.s(kSamplerPool), 0, n.s(kSampler)});
    // The second entry comes straight from the builder, without a sampler object in between.
    n(kSamplerPoolRegisterSamplerBuilder, {n.s(kSamplerPool), 1, n.s(kSamplerBuilder)});
    if (n(kSamplerPoolGetSize, {n.s(kSamplerPool)}) != 8 ||
        n(kSamplerCompare, {n.s(kSampler), n.s(kSampler)}) != 1)
        return 175;
    // 176: blend, depth-stencil and multisample states set and read back.
    n(kBlendStateSetDefaults, {n.s(kBlend)});
    // Four different values, so a getter that swapped two of them would fail the comparison.
    n(kBlendStateSetBlendFunc, {n.s(kBlend), 6, 7, 1, 0});
    n(kBlendStateGetBlendFunc, {n.s(kBlend), n.out(0), n.out(1), n.out(2), n.out(3)});
    if (n.out_value(0) != 6 || n.out_value(1) != 7 || n.out_value(2) != 1 || n.out_value(3) != 0) return 176;
    n(kDepthStencilStateSetDefaults, {n.s(kDepthStencil)});
    n(kDepthStencilStateSetDepthTestEnable, {n.s(kDepthStencil), 1});
    // 4 differs from the enable value 1, so the two getters cannot pass by returning each other's
    // field.
    n(kDepthStencilStateSetDepthFunc, {n.s(kDepthStencil), 4});
    if (n(kDepthStencilStateGetDepthTestEnable, {n.s(kDepthStencil)}) != 1 ||
        n(kDepthStencilStateGetDepthFunc, {n.s(kDepthStencil)}) != 4)
        return 176;
    n(kMultisampleStateSetDefaults, {n.s(kMultisample)});
    n(kMultisampleStateSetSamples, {n.s(kMultisample), 4});
    // No call here turns multisampling on, so the enable getter's 1 comes from the defaults or
    // from the sample count.
    if (n(kMultisampleStateGetSamples, {n.s(kMultisample)}) != 4 ||
        n(kMultisampleStateGetMultisampleEnable, {n.s(kMultisample)}) != 1)
        return 176;
    // 177: the DLSS optimal settings of "up to 2x" at 3840x2160.
    n(kDlssNetworkBuilderSetDefaults, {n.s(kDlssBuilder)});
    n(kDlssNetworkBuilderSetMethod, {n.s(kDlssBuilder), 0});
    n(kDlssNetworkBuilderSetOutputResolution, {n.s(kDlssBuilder), 3840, 2160});
    // Fills six out slots, of which four are compared below.
    n(kDlssNetworkBuilderGetOptimalSettings,
      {n.s(kDlssBuilder), n.out(0), n.out(1), n.out(2), n.out(3), n.out(4), n.out(5)});
    res.optimal_w = int(n.out_value(0));
    res.optimal_h = int(n.out_value(1));
    // Slots 0 and 1 are the optimal width and height. Slot 2 must be 1920, half the output width,
    // and slot 5 must be 2160, the full output height.
    if (res.optimal_w != 2227 || res.optimal_h != 1253 || n.out_value(2) != 1920 || n.out_value(5) != 2160)
        return 177;
    return 0;
}

} // namespace

uint32_t run_nvn_resources_demo(GuestContext* ctx, uint64_t work) {
    // Clears all 128 KiB, so structs, out slots and pool storage carry nothing over from another
    // part that used the block.
    std::memset(reinterpret_cast<void*>(work), 0, kPoolStorage + kPoolSize);
    Demo n;
    n.ctx = ctx;
    n.work = work;
    Result r;
    const uint32_t failed = check(n, r);
    // Set only if the whole lookup succeeded. The sampler and texture objects go before the memory
    // pool they were placed in, and the device goes last.
    if (n.procs[kProcCount - 1]) {
        n(kSamplerPoolFinalize, {n.s(kSamplerPool)});
        n(kSamplerFinalize, {n.s(kSampler)});
        n(kTexturePoolFinalize, {n.s(kTexturePool)});
        n(kTextureFinalize, {n.s(kTexture)});
        n(kMemoryPoolFinalize, {n.s(kPool)});
        n(kDeviceFinalize, {n.s(kDevice)});
    }
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(text, 1024,
                                  "demo: nvn objects: a 64x64 linear RGBA8 texture (%llu bytes) written with "
                                  "WriteTexels, a 16x16 region read "
                                  "back equal; registered in a texture pool and a default sampler in a "
                                  "sampler pool; blend, depth-stencil and "
                                  "multisample states read back; DLSS optimal %dx%d for 3840x2160; finalized",
                                  static_cast<unsigned long long>(r.storage), r.optimal_w, r.optimal_h);
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    // snprintf gives the untruncated length, or a negative value on an error. The clamp keeps x1
    // within the 1023 characters the buffer can hold before its terminator.
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
