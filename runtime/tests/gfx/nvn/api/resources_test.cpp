// The resource-object entry points over structs in guest memory, called through their thunks:
// texture builders and views, texel round trips on linear storage, texture and sampler pools,
// samplers, state objects, program builders and the DLSS builder and parameters.
#include "core/metrics.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/api/sampler_pool.h"
#include "gfx/nvn/shaders/code_key.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/support/texture_support.h"
#include "support/log_capture.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace nvn_test;
using namespace zelk::nvn;

namespace {

// Exercises the resource entry points by name and compares three things: returned values, the raw
// bytes of the game's structs, and the objects behind them. Structs, regions and pixel data come
// from the guest arena, because calls that follow such pointers refuse host addresses. A typical
// case sets builder defaults, changes fields, initialises an object over a memory pool and reads
// it back, with Finalize last. Gauges are process-wide, so cases take a starting value and check
// the difference. This helper returns 0 for a gauge that does not exist yet.
int64_t gauge(const std::string& name) {
    for (auto& [n, v] : zelk::snapshot_gauges())
        if (n == name) return v;
    return 0;
}
// Copies the bytes out, so the offset need not be aligned and no aliasing rule is broken.
uint32_t u32(const GameStruct& s, size_t off) {
    uint32_t v;
    std::memcpy(&v, s.bytes + off, 4);
    return v;
}
// A float result comes back in the low 32 bits of v0, so its bits are copied and not converted as
// a number.
float f32(const GuestContext& c) {
    float f;
    const uint32_t bits = static_cast<uint32_t>(c.v[0].lo);
    std::memcpy(&f, &bits, 4);
    return f;
}

struct Resources : ::testing::Test {
    GuestContext c{};
    void SetUp() override { install_procs(); }
    // Floats go in a list of their own, because the calling convention passes them in other
    // registers than integers. SetLodBias, for example, takes the struct from the first list and
    // the bias from the second.
    uint64_t k(const char* name, std::initializer_list<uint64_t> args = {},
               std::initializer_list<float> f = {}) {
        return call(c, name, args, f);
    }
    // A CPU-reachable pool with the texture at offset 0: a linear 2D texture of RGBA8 (format 37).
    GameStruct& pool_of(const Storage& s) {
        // The struct comes from the guest arena, so the returned reference stays good after this
        // function ends. The check is an EXPECT because ASSERT cannot be used in a function that
        // returns a value.
        GameStruct& p = G();
        EXPECT_EQ(make_pool(c, p, s, kUncached), 1u);
        return p;
    }
};

TEST_F(Resources, TextureBuilderFieldsDefaultsAndClamps) {
    GameStruct& b = G();
    k("nvnTextureBuilderSetDevice", {at(&b), 0x1234});
    // Dirties bytes 8 to 127, so a field that SetDefaults forgets shows up as 0xAB instead of
    // passing as zero.
    std::memset(b.bytes + 8, 0xAB, 120);
    k("nvnTextureBuilderSetDefaults", {at(&b)});
    EXPECT_EQ(k("nvnTextureBuilderGetDevice", {at(&b)}), 0u) << "defaults clear the device too";
    EXPECT_EQ(k("nvnTextureBuilderGetDepth", {at(&b)}), 0u);
    EXPECT_EQ(k("nvnTextureBuilderGetTarget", {at(&b)}), 1u);
    EXPECT_EQ(k("nvnTextureBuilderGetLevels", {at(&b)}), 1u);
    // The default swizzle is 2, 3, 4, 5 for the four channels. Starting from -1 shows that each
    // output is really written.
    int32_t sw[4] = {-1, -1, -1, -1};
    k("nvnTextureBuilderGetSwizzle", {at(&b), at(&sw[0]), at(&sw[1]), at(&sw[2]), at(&sw[3])});
    EXPECT_EQ(std::vector<int32_t>(sw, sw + 4), (std::vector<int32_t>{2, 3, 4, 5}));
    for (int i = 108; i < 128; ++i)
        EXPECT_EQ(b.bytes[i], 0) << i;

    struct Case {
        const char* setter;
        std::initializer_list<uint64_t> args;
        const char* getter;
        int32_t expected;
    };
    // Width and height are raised to at least 1, but depth is not: SetDepth(0) and a 3D size with
    // depth 0 both keep 0, while SetSize2D sets depth to 1. Format 200 is stored unchecked, and
    // stride keeps its sign.
    const Case cases[] = {
        {"nvnTextureBuilderSetWidth", {0}, "nvnTextureBuilderGetWidth", 1},
        {"nvnTextureBuilderSetWidth", {uint64_t(-5)}, "nvnTextureBuilderGetWidth", 1},
        {"nvnTextureBuilderSetHeight", {uint64_t(-1)}, "nvnTextureBuilderGetHeight", 1},
        {"nvnTextureBuilderSetDepth", {0}, "nvnTextureBuilderGetDepth", 0},
        {"nvnTextureBuilderSetSize2D", {7, 0}, "nvnTextureBuilderGetDepth", 1},
        {"nvnTextureBuilderSetSize3D", {7, 9, 0}, "nvnTextureBuilderGetDepth", 0},
        {"nvnTextureBuilderSetSize3D", {0, 9, 4}, "nvnTextureBuilderGetWidth", 1},
        {"nvnTextureBuilderSetSize1D", {uint64_t(-3)}, "nvnTextureBuilderGetHeight", 1},
        {"nvnTextureBuilderSetFormat", {200}, "nvnTextureBuilderGetFormat", 200},
        {"nvnTextureBuilderSetStride", {uint64_t(-8)}, "nvnTextureBuilderGetStride", -8},
        {"nvnTextureBuilderSetGLTextureName", {77}, "nvnTextureBuilderGetGLTextureName", 77},
    };
    for (const Case& cs : cases) {
        std::vector<uint64_t> a{at(&b)};
        a.insert(a.end(), cs.args.begin(), cs.args.end());
        // The argument count differs from row to row, and k takes only a fixed braced list, so the
        // registers are loaded by hand before the call.
        c.x[0] = a[0];
        for (size_t i = 1; i < a.size(); ++i)
            c.x[i] = a[i];
        call_indirect(&c, zelk::nvn::nvn_proc_address(cs.setter));
        // Compared as signed 64-bit values: a stride of -8 must come back sign-extended over the
        // whole register, not as a large 32-bit number.
        EXPECT_EQ(int64_t(k(cs.getter, {at(&b)})), int64_t(cs.expected)) << cs.setter;
    }

    // Packaged layout: the low 12 bits of the first word; a null layout changes nothing.
    uint32_t out = 99;
    // With no layout set, the getter returns 0 and still overwrites the output, replacing the 99.
    EXPECT_EQ(k("nvnTextureBuilderGetPackagedTextureLayout", {at(&b), at(&out)}), 0u);
    EXPECT_EQ(out, 0u);
    k("nvnTextureBuilderSetPackagedTextureLayout", {at(&b), 0});
    EXPECT_EQ(u32(b, 104), 0u);
    const uint8_t layout[8] = {0x23, 0xF1, 1, 2, 3, 4, 5, 6};
    // The first two bytes read as 0xF123, low byte first. Keeping 12 bits gives 0x123, while all
    // eight bytes are stored unchanged at offset 40.
    k("nvnTextureBuilderSetPackagedTextureLayout", {at(&b), at(layout)});
    EXPECT_EQ(k("nvnTextureBuilderGetPackagedTextureLayout", {at(&b), at(&out)}), 1u);
    EXPECT_EQ(out, 0x123u);
    EXPECT_EQ(std::memcmp(b.bytes + 40, layout, 8), 0);

    // Raw storage classes of (flags, format).
    const struct {
        uint32_t flags;
        int32_t format;
        uint64_t cls;
    } classes[] = {{0, 51, 4}, {0x40, 51, 1}, {0x10, 1, 1}, {0, 200, 2}, {0, 0, 0},
                   {0, 37, 2}, {0, 49, 3},    {0, 52, 2},   {0, 54, 5}};
    // The flags can override the format: 51 is class 4 alone but class 1 with flag 0x40. An
    // unknown format such as 200 falls into class 2.
    for (const auto& cl : classes) {
        k("nvnTextureBuilderSetFlags", {at(&b), cl.flags});
        // Goes through uint32_t so that the register holds the format in its low 32 bits with
        // zeros above.
        k("nvnTextureBuilderSetFormat", {at(&b), uint64_t(uint32_t(cl.format))});
        EXPECT_EQ(k("nvnTextureBuilderGetRawStorageClass", {at(&b)}), cl.cls) << cl.flags << " " << cl.format;
    }
    EXPECT_EQ(k("nvnTextureBuilderGetStorageSize", {0}), 0u);
    EXPECT_EQ(k("nvnTextureBuilderGetStorageAlignment", {0}), 0u);

    // Storage of a linear 64x64 RGBA8 texture: 256-byte rows.
    k("nvnTextureBuilderSetDefaults", {at(&b)});
    // Flag 0x10 makes the texture linear. A row is then 64 texels of 4 bytes, already a multiple
    // of 32, so the size is 64 * 256 = 16384 bytes.
    k("nvnTextureBuilderSetFlags", {at(&b), 0x10});
    k("nvnTextureBuilderSetFormat", {at(&b), 37});
    k("nvnTextureBuilderSetSize2D", {at(&b), 64, 64});
    EXPECT_EQ(k("nvnTextureBuilderGetStorageSize", {at(&b)}), 64u * 256u);
}

TEST_F(Resources, TextureViewsPackTheirFieldsAndCompareByBytes) {
    GameStruct &a = G(), &b = G();
    k("nvnTextureViewSetDefaults", {at(&a)});
    k("nvnTextureViewSetSwizzle", {at(&a), 1, 2, 3, 4});
    // Each channel takes three bits, the first one lowest: 1 + (2 << 3) + (3 << 6) + (4 << 9) =
    // 0x08D1. Byte 14 marks which fields were set, and the swizzle's mark is 0x08.
    EXPECT_EQ(a.bytes[10] | (a.bytes[11] << 8), 0x08D1);
    EXPECT_EQ(a.bytes[14], 0x08);
    // Bits 12-15 of the swizzle word and byte 15 are kept clear by every setter.
    a.bytes[11] |= 0xF0;
    // The dirty bits are planted by hand, and then an unrelated setter is called. Compare looks at
    // bytes, so leftovers in the spare bits would make equal views differ.
    a.bytes[15] = 0x5A;
    k("nvnTextureViewSetTarget", {at(&a), 8});
    EXPECT_EQ(a.bytes[11] & 0xF0, 0);
    EXPECT_EQ(a.bytes[15], 0);

    // The same setters in another order compare equal.
    k("nvnTextureViewSetDefaults", {at(&a)});
    k("nvnTextureViewSetDefaults", {at(&b)});
    k("nvnTextureViewSetLevels", {at(&a), 2, uint64_t(-1)});
    k("nvnTextureViewSetFormat", {at(&a), 37});
    k("nvnTextureViewSetLayers", {at(&a), 1, 3});
    k("nvnTextureViewSetLayers", {at(&b), 1, 3});
    k("nvnTextureViewSetLevels", {at(&b), 2, uint64_t(-1)});
    // Unlike memcmp, 1 means equal. At this point a has a format and b does not, so the result is
    // 0 until the next line sets it.
    EXPECT_EQ(k("nvnTextureViewCompare", {at(&a), at(&b)}), 0u);
    k("nvnTextureViewSetFormat", {at(&b), 37});
    EXPECT_EQ(k("nvnTextureViewCompare", {at(&a), at(&b)}), 1u);

    int32_t base = 0, count = 0;
    // A getter returns 1 only for a field that was set. The target, never set, gives 0 below.
    EXPECT_EQ(k("nvnTextureViewGetLevels", {at(&a), at(&base), at(&count)}), 1u);
    EXPECT_EQ(base, 2);
    EXPECT_EQ(count, -1) << "level count widened with its sign";
    uint32_t fmt = 0;
    EXPECT_EQ(k("nvnTextureViewGetTarget", {at(&a), at(&fmt)}), 0u) << "target was never set";
    EXPECT_EQ(k("nvnTextureViewGetFormat", {at(&a), at(&fmt)}), 1u);
    EXPECT_EQ(fmt, 37u);
}

// A plain model of a linear texture's storage: bytes at (layer, slice, row, column byte).
struct LinearModel {
    uint64_t pitch, rows_per_slice, slices_per_layer;
    // Storage runs layer, then slice, then row, then byte. For the 20x12 array with pitch 96,
    // layer 2, row 3, column byte 8 gives 96 * (12 * 2 + 3) + 8 = 2600.
    uint64_t at(uint64_t layer, uint64_t slice, uint64_t row, uint64_t col) const {
        return pitch * (rows_per_slice * (layer * slices_per_layer + slice) + row) + col;
    }
};

TEST_F(Resources, TexelRoundTripsOnLinearStorage) {
    std::mt19937 rng(1234);
    struct Shape {
        int32_t target, w, h, d;
        int64_t stride;
    };
    // The fourth number means layers for target 4 and depth slices for target 2. A stride of 0
    // leaves the pitch to the runtime, and the others are wider than the texels need.
    const Shape shapes[] = {{1, 64, 64, 1, 0}, {1, 37, 21, 1, 512}, {4, 20, 12, 5, 0}, {2, 16, 8, 6, 128}};
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(sh.target);
        // One MiB is far more than the shapes use; the largest takes 16384 bytes. The rest serves
        // to catch writes outside the texture.
        Storage s(1 << 20);
        GameStruct& pool = pool_of(s);
        Builder b(at(&pool), 0, sh.w, sh.h, 37, sh.target);
        b.put(BuilderOffsets::flags, 0x10u)
            .put(BuilderOffsets::depth, sh.d)
            .put(BuilderOffsets::stride, sh.stride);
        GameStruct& t = G();
        ASSERT_EQ(init_texture(c, t, b), 1u);
        // A default pitch is the row size rounded up to 32 bytes: 20 texels are 80 bytes, which
        // becomes 96.
        const uint64_t pitch = sh.stride ? uint64_t(sh.stride) : (uint64_t(sh.w) * 4 + 31) / 32 * 32;
        const LinearModel m{pitch, uint64_t(sh.h), sh.target == 2 ? uint64_t(sh.d) : 1};
        const uint64_t layers = sh.target == 4 ? uint64_t(sh.d) : 1;
        // Starts as a copy of the whole storage and is updated alongside it, so each round also
        // proves that earlier rounds were left intact.
        std::vector<uint8_t> expected(s.bytes, s.bytes + (1 << 20));
        for (int round = 0; round < 40; ++round) {
            CopyRegion* r = reinterpret_cast<CopyRegion*>(GuestArena::get().take(sizeof(CopyRegion), 8));
            r->x = int32_t(rng() % sh.w);
            r->y = int32_t(rng() % sh.h);
            // The size is drawn from what remains past the origin, so a region never leaves the
            // texture. With x = 60 in a width of 64, the width is 1 to 4.
            r->width = 1 + int32_t(rng() % (sh.w - r->x));
            r->height = 1 + int32_t(rng() % (sh.h - r->y));
            // Outside 3D textures, z is 99 and depth is 0. Both must be ignored there, since the
            // layer comes from the view and one slice is copied.
            r->z = sh.target == 2 ? int32_t(rng() % sh.d) : 99;
            r->depth = sh.target == 2 ? 1 + int32_t(rng() % (sh.d - r->z)) : 0;
            const uint64_t layer = rng() % layers;
            GameStruct& view = G();
            k("nvnTextureViewSetDefaults", {at(&view)});
            k("nvnTextureViewSetLayers", {at(&view), layer, 1});
            const bool strided = rng() % 2;
            // The strided form adds 12 bytes after each row and 40 after each image. The plain
            // form must assume tight rows, so its strides are the exact sizes.
            const uint64_t row_stride = uint64_t(r->width) * 4 + (strided ? 12 : 0);
            const uint64_t image_stride = row_stride * uint64_t(r->height) + (strided ? 40 : 0);
            const uint64_t slices = sh.target == 2 ? uint64_t(r->depth) : 1;
            uint8_t* data = GuestArena::get().take(image_stride * slices, 16);
            for (uint64_t i = 0; i < image_stride * slices; ++i)
                data[i] = uint8_t(rng());
            if (strided)
                k("nvnTextureWriteTexelsStrided",
                  {at(&t), at(&view), at(r), at(data), row_stride, image_stride});
            else
                k("nvnTextureWriteTexels", {at(&t), at(&view), at(r), at(data)});
            // The model places a 3D copy at slice z inside layer 0. For the other shapes the
            // view's layer alone decides the position.
            const uint64_t first_slice = sh.target == 2 ? uint64_t(r->z) : 0;
            for (uint64_t i = 0; i < slices; ++i)
                for (int32_t j = 0; j < r->height; ++j)
                    std::memcpy(
                        &expected[m.at(layer, first_slice + i, uint64_t(r->y + j), uint64_t(r->x) * 4)],
                        data + i * image_stride + uint64_t(j) * row_stride, uint64_t(r->width) * 4);
            // Compares the full MiB, so a byte written in the wrong place fails as surely as a
            // missing one.
            ASSERT_EQ(std::memcmp(expected.data(), s.bytes, expected.size()), 0) << "round " << round;
            // Read back into a fresh buffer with the other stride form.
            uint8_t* back = GuestArena::get().take(image_stride * slices, 16);
            // Reading uses the strided call even when the write was plain, with the same stride
            // values, so the two forms check each other.
            k("nvnTextureReadTexelsStrided", {at(&t), at(&view), at(r), at(back), row_stride, image_stride});
            // Only texel bytes are compared. The padding between rows in back is not written by
            // the copy and may hold anything.
            for (uint64_t i = 0; i < slices; ++i)
                for (int32_t j = 0; j < r->height; ++j)
                    ASSERT_EQ(std::memcmp(back + i * image_stride + uint64_t(j) * row_stride,
                                          data + i * image_stride + uint64_t(j) * row_stride,
                                          uint64_t(r->width) * 4),
                              0);
        }
        // A view past the layers is refused; the view offset of a layer is whole layer slices.
        GameStruct& far = G();
        k("nvnTextureViewSetDefaults", {at(&far)});
        // Valid layers are 0 to layers - 1, so a base equal to the count is one too far and gives
        // offset 0.
        k("nvnTextureViewSetLayers", {at(&far), layers, 1});
        EXPECT_EQ(k("nvnTextureGetViewOffset", {at(&t), at(&far)}), 0u);
        k("nvnTextureViewSetLevels", {at(&far), 0, 1});
        // For the array of 5 layers the last one starts at 4 * 96 * 12 = 4608 bytes. A 3D texture
        // has a single layer, so its result is 0.
        k("nvnTextureViewSetLayers", {at(&far), layers - 1, 1});
        EXPECT_EQ(k("nvnTextureGetViewOffset", {at(&t), at(&far)}),
                  (layers - 1) * pitch * uint64_t(sh.h) * (sh.target == 2 ? uint64_t(sh.d) : 1));
        // The texture has one level, number 0, so level 1 does not exist even though the layer is
        // now valid.
        k("nvnTextureViewSetLevels", {at(&far), 1, 1});
        EXPECT_EQ(k("nvnTextureGetViewOffset", {at(&t), at(&far)}), 0u) << "base level = level count";
        finalize_texture(c, t);
    }
}

// Pointers, strides, counts and offsets the game hands in are checked against guest memory before
// anything is read or written: a host address, a stride reaching host memory, a count past the
// mapped bytes or the memory pool. These used to write a host variable, end in std::terminate or
// read until a fault.
TEST_F(Resources, GuestPointersCountsAndOffsetsOutsideGuestMemoryAreRefused) {
    Storage s(1 << 16);
    GameStruct& pool = pool_of(s);
    GameStruct& t = G();
    ASSERT_EQ(init_texture(c, t, Builder(at(&pool), 0, 8, 8).put(BuilderOffsets::flags, 0x10u)), 1u);
    // Fills the whole 8x8 texture: the pitch is 32 bytes, so it covers 256 bytes. Later checks
    // look for this value both in the storage and in copies read from it.
    std::memset(s.bytes, 0x5A, 8 * 8 * 4);
    auto* r = reinterpret_cast<CopyRegion*>(GuestArena::get().take(sizeof(CopyRegion), 8));
    *r = CopyRegion{0, 0, 0, 8, 2, 1};
    // Exactly two rows of eight texels at 4 bytes each, which is what the region below asks for.
    uint8_t* data = GuestArena::get().take(64, 16);
    struct HostBytes {
        uint8_t b[256];
    };
    auto host = std::make_unique<HostBytes>();
    std::memset(host->b, 0, sizeof host->b);
    // Unsigned arithmetic wraps, so data + reach gives the host address even if it lies below
    // data. The start of the buffer is fine here, which means the address of each row has to be
    // checked, not just the first.
    const uint64_t reach = at(host->b) - at(data); // the second row would land on the host bytes
    const CopyRegion host_region{0, 0, 0, 8, 2, 1};
    struct Call {
        const char* name;
        std::vector<uint64_t> args;
    };
    // A row stride of ~0 acts as -1, so the second row would begin one byte before the buffer. The
    // last row passes a good destination but a copy region that lies on the host.
    const Call calls[] = {
        {"nvnTextureReadTexels", {at(&t), 0, at(r), at(host->b)}},
        {"nvnTextureReadTexelsStrided", {at(&t), 0, at(r), at(host->b), 32, 64}},
        {"nvnTextureReadTexelsStrided", {at(&t), 0, at(r), at(data), reach, 64}},
        {"nvnTextureReadTexelsStrided", {at(&t), 0, at(r), at(data), ~0ull, 64}},
        {"nvnTextureReadTexels", {at(&t), 0, at(&host_region), at(data)}},
    };
    for (const Call& call_row : calls) {
        SCOPED_TRACE(call_row.name);
        // Cleared before each call, so that a copy which stops halfway would still be seen.
        std::memset(data, 0, 64);
        // Pads short argument lists with zeros, since k needs a fixed number of values.
        uint64_t a[6] = {};
        for (size_t i = 0; i < call_row.args.size(); ++i)
            a[i] = call_row.args[i];
        k(call_row.name, {a[0], a[1], a[2], a[3], a[4], a[5]});
        for (uint8_t b : host->b)
            ASSERT_EQ(b, 0) << "a host byte was written";
        // In the stride cases the first row is good guest memory. It must stay untouched too, so
        // the whole span is checked before any byte is copied.
        EXPECT_EQ(data[0], 0) << "a refused copy copies nothing";
    }
    // Writes from the runtime's own memory or through a region on the host leave the storage.
    std::memset(host->b, 0xC3, sizeof host->b);
    // Now the direction is reversed. The host bytes hold 0xC3, so a write that got through would
    // replace some of the 0x5A in the texture.
    k("nvnTextureWriteTexels", {at(&t), 0, at(r), at(host->b)});
    k("nvnTextureWriteTexelsStrided", {at(&t), 0, at(r), at(data), reach, 64});
    k("nvnTextureWriteTexels", {at(&t), 0, at(&host_region), at(data)});
    for (int i = 0; i < 8 * 8 * 4; ++i)
        ASSERT_EQ(s.bytes[i], 0x5A) << i;
    // The same calls on guest memory work.
    k("nvnTextureReadTexels", {at(&t), 0, at(r), at(data)});
    // Byte 63 is the last one of the second row, which shows that the copy went through to its
    // end.
    EXPECT_EQ(data[63], 0x5A);

    // Descriptor pools: the descriptors (32 bytes each) must fit in the memory pool at the offset.
    GameStruct &tp = G(), &sp = G();
    struct PoolRow {
        const char* name;
        GameStruct* pool;
        uint64_t offset, count;
        uint64_t made;
    };
    // The pool holds 65536 / 32 = 2048 descriptors. From offset 32 only 2047 fit. An empty sampler
    // pool may start exactly at the end, 65536, but not 32 bytes later.
    const PoolRow pools[] = {
        {"nvnTexturePoolInitialize", &tp, 0, 0x7fffffff, 0},
        {"nvnTexturePoolInitialize", &tp, 0, (1 << 16) / 32 + 1, 0},
        {"nvnTexturePoolInitialize", &tp, 32, (1 << 16) / 32, 0},
        {"nvnTexturePoolInitialize", &tp, 32, (1 << 16) / 32 - 1, 1},
        {"nvnSamplerPoolInitialize", &sp, 0xfffffffffff00000ull, 8, 0},
        {"nvnSamplerPoolInitialize", &sp, (1 << 16) + 32, 0, 0},
        {"nvnSamplerPoolInitialize", &sp, 1 << 16, 0, 1},
        {"nvnSamplerPoolInitialize", &sp, 0, 2048, 1},
    };
    for (const PoolRow& row : pools)
        EXPECT_EQ(k(row.name, {at(row.pool), at(&pool), row.offset, row.count}), row.made)
            << row.name << " offset " << row.offset << " count " << row.count;
    k("nvnTexturePoolFinalize", {at(&tp)});
    k("nvnSamplerPoolFinalize", {at(&sp)});

    // Program stages: an array on the host, or a count past the mapped bytes, links nothing.
    GameStruct& p = G();
    ASSERT_EQ(k("nvnProgramInitialize", {at(&p), 0}), 1u);
    // Each stage is a pair of addresses, code and control. The array itself lives on the host
    // here, which is enough for a refusal even though the addresses in it are guest ones.
    const uint64_t host_stages[2] = {at(data), at(data)};
    EXPECT_EQ(k("nvnProgramSetShaders", {at(&p), 1, at(host_stages)}), 0u);
    // This array is in guest memory but holds one stage, so a count of 0x7fffffff reaches far
    // beyond it.
    auto* stages = reinterpret_cast<uint64_t*>(GuestArena::get().take(16, 16));
    stages[0] = stages[1] = 0;
    EXPECT_EQ(k("nvnProgramSetShaders", {at(&p), 0x7fffffff, at(stages)}), 0u);
    EXPECT_FALSE(handle_obj<Program>(at(&p))->linked);
    k("nvnProgramFinalize", {at(&p)});
    finalize_texture(c, t);
}

// Sparse tile layouts: the standard sparse block of the format (64 KiB), and the levels it tiles.
TEST_F(Resources, SparseTileLayoutsCountTiledLevels) {
    GameStruct& b = G();
    struct Case {
        int32_t target, w, h, d, levels, format;
        int32_t out[4]; // tiled levels, tile width, height, depth
    };
    // A level counts while it is at least one tile in each direction. For 256x256 with 128x128
    // tiles, levels of 256 and 128 count and 64 does not, giving 2. A 100 wide texture gets 0
    // levels but still reports the tile size.
    const Case cases[] = {
        {1, 256, 256, 1, 4, 37, {2, 128, 128, 1}}, {1, 100, 300, 1, 3, 37, {0, 128, 128, 1}},
        {1, 512, 512, 1, 0, 37, {1, 128, 128, 1}}, // a level count below 1 still examines level 0
        {2, 128, 64, 64, 5, 37, {2, 32, 32, 16}},  // 4-byte texels: 32x32x16 blocks
        {2, 128, 128, 16, 5, 37, {1, 32, 32, 16}}, // depth 16 >> 1 is below the tile depth
        {1, 64, 64, 1, 1, 65, {0, 512, 256, 1}},   // 8-byte 4x4 blocks: 128x64 blocks
        {5, 256, 256, 1, 1, 37, {0, 0, 0, 0}},     // multisample: no sparse shape
    };
    for (const Case& cs : cases) {
        // Defaults are restored for each row, so a target or format from the row before cannot
        // leak in.
        k("nvnTextureBuilderSetDefaults", {at(&b)});
        k("nvnTextureBuilderSetTarget", {at(&b), uint64_t(cs.target)});
        k("nvnTextureBuilderSetSize3D", {at(&b), uint64_t(cs.w), uint64_t(cs.h), uint64_t(cs.d)});
        k("nvnTextureBuilderSetLevels", {at(&b), uint64_t(uint32_t(cs.levels))});
        k("nvnTextureBuilderSetFormat", {at(&b), uint64_t(cs.format)});
        // Starting from -1 tells a written 0 from an output that was left alone, which matters for
        // the multisample row.
        int32_t out[4] = {-1, -1, -1, -1};
        k("nvnTextureBuilderGetSparseTileLayout", {at(&b), at(out)});
        EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>(cs.out, cs.out + 4))
            << cs.target << " " << cs.w << "x" << cs.h << "x" << cs.d;
    }
    int32_t out[4] = {-1, -1, -1, -1};
    // A null builder still has its four outputs zeroed, so the sum moves from -4 to 0.
    k("nvnTextureBuilderGetSparseTileLayout", {0, at(out)});
    EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 0);
}

TEST_F(Resources, TextureGettersAndCompare) {
    Storage s(1 << 16);
    GameStruct& pool = pool_of(s);
    Builder b(at(&pool), 256, 16, 8);
    b.put(BuilderOffsets::flags, 0x10u);
    // The two dead structs are never initialised, so they name no texture in the checks below.
    GameStruct &t1 = G(), &t2 = G(), &dead1 = G(), &dead2 = G();
    ASSERT_EQ(init_texture(c, t1, b), 1u);
    ASSERT_EQ(init_texture(c, t2, b), 1u);
    EXPECT_EQ(k("nvnTextureGetWidth", {at(&t1)}), 16u);
    EXPECT_EQ(k("nvnTextureGetFormat", {at(&t1)}), 37u);
    // Returns the address of the game's pool struct, as the builder received it, while the texture
    // address below is the pool's buffer address plus the offset of 256.
    EXPECT_EQ(k("nvnTextureGetMemoryPool", {at(&t1)}), at(&pool));
    EXPECT_EQ(k("nvnTextureGetMemoryOffset", {at(&t1)}), 256u);
    EXPECT_EQ(k("nvnTextureGetTextureAddress", {at(&t1)}),
              k("nvnMemoryPoolGetBufferAddress", {at(&pool)}) + 256);
    // Format 37 alone would be class 2; the linear flag 0x10 turns it into class 1.
    EXPECT_EQ(k("nvnTextureGetRawStorageClass", {at(&t1)}), 1u);
    EXPECT_EQ(k("nvnTextureCompare", {at(&t1), at(&t2)}), 1u) << "same storage, same shape";
    // Two structs without a texture are not equal to each other, but a struct always equals
    // itself, dead or not.
    EXPECT_EQ(k("nvnTextureCompare", {at(&dead1), at(&dead2)}), 0u);
    EXPECT_EQ(k("nvnTextureCompare", {at(&dead1), at(&dead1)}), 1u);
    EXPECT_EQ(k("nvnTextureGetWidth", {at(&dead1)}), 0u);
    uint32_t sw[4] = {9, 9, 9, 9};
    // One output pointer is null and must be skipped, while the others are still written.
    k("nvnTextureGetSwizzle", {at(&dead1), at(&sw[0]), 0, at(&sw[2]), at(&sw[3])});
    EXPECT_EQ(sw[0] + sw[2] + sw[3], 0u) << "a dead struct writes 0 to its out pointers";
    EXPECT_EQ(sw[1], 9u);
    Builder other = b;
    // Changes the height from 8 to 9 at the same address, so sharing storage alone does not make
    // textures equal. t2 is initialised again over its live object.
    other.put(BuilderOffsets::height, 9);
    ASSERT_EQ(init_texture(c, t2, other), 1u);
    EXPECT_EQ(k("nvnTextureCompare", {at(&t1), at(&t2)}), 0u);
    finalize_texture(c, t1);
    finalize_texture(c, t2);
}

TEST_F(Resources, TexturePoolsCountRegistrationsAndKeepRecentIds) {
    qorn_test::LogCapture log(
        zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "texpool");
    Storage s(1 << 16);
    GameStruct& mem = pool_of(s);
    GameStruct &tp = G(), &t = G(), &view = G();
    ASSERT_EQ(init_texture(c, t, Builder(at(&mem), 0, 8, 8)), 1u);
    // The struct passed as memory pool is blank, so it names no pool. The next call has a real one
    // but a negative count.
    EXPECT_EQ(k("nvnTexturePoolInitialize", {at(&tp), at(&G()), 0, 16}), 0u) << "not a memory pool";
    EXPECT_EQ(k("nvnTexturePoolInitialize", {at(&tp), at(&mem), 0, uint64_t(-1)}), 0u);
    EXPECT_EQ(log.count("nvnTexturePoolInitialize: the memory pool is not a live pool"), 1u);
    const int64_t pools = gauge("nvn.texture_pools"), handles = gauge("nvn.texture_handles");
    ASSERT_EQ(k("nvnTexturePoolInitialize", {at(&tp), at(&mem), 64, 16}), 1u);
    EXPECT_EQ(gauge("nvn.texture_pools"), pools + 1);
    EXPECT_EQ(k("nvnTexturePoolGetMemoryPool", {at(&tp)}), at(&mem));
    EXPECT_EQ(k("nvnTexturePoolGetMemoryOffset", {at(&tp)}), 64u);
    EXPECT_EQ(k("nvnTexturePoolGetSize", {at(&tp)}), 16u);

    // Valid ids are 0 to 15. Both 16 and -1 are dropped with a single warning and leave the handle
    // gauge as it was.
    k("nvnTexturePoolRegisterTexture", {at(&tp), 16, at(&t), 0});
    k("nvnTexturePoolRegisterTexture", {at(&tp), uint64_t(-1), at(&t), 0});
    EXPECT_EQ(log.count("nvnTexturePoolRegister: a texture id outside the pool is ignored"), 1u);
    EXPECT_EQ(gauge("nvn.texture_handles"), handles);

    k("nvnTextureViewSetDefaults", {at(&view)});
    k("nvnTextureViewSetFormat", {at(&view), 38});
    k("nvnTexturePoolRegisterTexture", {at(&tp), 3, at(&t), at(&view)});
    // Registers id 3 a second time, now without a view, which replaces the earlier view by the
    // default one. The gauge counts distinct ids, so ids 3 and 4 add 2 and not 3.
    k("nvnTexturePoolRegisterImage", {at(&tp), 3, at(&t), 0});
    k("nvnTexturePoolRegisterTexture", {at(&tp), 4, 0, 0}); // empties the entry, still registered
    EXPECT_EQ(gauge("nvn.texture_handles"), handles + 2);
    auto* p = handle_obj<TexturePool>(at(&tp));
    {
        // Entries are guarded by the pool's lock, and a reader needs only the shared side. The
        // braces release it before the next registration needs it.
        std::shared_lock read(p->lock);
        EXPECT_EQ(p->entries[3].texture.get(), texture_of(t));
        EXPECT_EQ(p->entries[3].has_view, 0);
        EXPECT_EQ(p->entries[3].view.swizzle_a, 5u) << "the default view record";
        EXPECT_FALSE(p->entries[4].texture);
        EXPECT_EQ(p->entries[4].registered, 1);
    }
    EXPECT_NE(texture_of(t)->registered_ms.load(), 0u);
    // Three registrations were accepted above, so 8190 more make 8193. The refused ids do not
    // count.
    for (int i = 0; i < 8193 - 3; ++i)
        k("nvnTexturePoolRegisterTexture", {at(&tp), uint64_t(i % 16), at(&t), 0});
    EXPECT_EQ(p->registrations, 8193u);
    // The list is full at 8192. The next registration trims 4096 and adds itself: 8192 - 4096 + 1
    // = 4097.
    ASSERT_EQ(p->recent_ids.size(), 4097u);
    // The last loop index is 8189, and 8189 % 16 is 13.
    EXPECT_EQ(p->recent_ids.back(), uint32_t((8193 - 4) % 16));

    // Initialising again over the pool, then finalising: the gauges come back.
    ASSERT_EQ(k("nvnTexturePoolInitialize", {at(&tp), at(&mem), 0, 4}), 1u);
    // The new pool replaces the old one, so the pool count stays at one more, while the old pool's
    // registered ids are taken off the handle gauge.
    EXPECT_EQ(gauge("nvn.texture_pools"), pools + 1);
    EXPECT_EQ(gauge("nvn.texture_handles"), handles);
    k("nvnTexturePoolRegisterTexture", {at(&tp), 0, at(&t), 0});
    k("nvnTexturePoolFinalize", {at(&tp)});
    EXPECT_EQ(gauge("nvn.texture_pools"), pools);
    EXPECT_EQ(gauge("nvn.texture_handles"), handles);
    // A finalized struct names no pool, so the size reads as 0 and not as the former 4.
    EXPECT_EQ(k("nvnTexturePoolGetSize", {at(&tp)}), 0u);
    finalize_texture(c, t);
}

TEST_F(Resources, SamplerBuildersSamplersAndPools) {
    qorn_test::LogCapture log(
        zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "sampler");
    GameStruct &b = G(), &s1 = G(), &s2 = G();
    k("nvnSamplerBuilderSetDevice", {at(&b), 0x4242});
    k("nvnSamplerBuilderSetDefaults", {at(&b)});
    EXPECT_EQ(k("nvnSamplerBuilderGetDevice", {at(&b)}), 0x4242u) << "the device stays";
    float lod[2] = {-1, -1};
    k("nvnSamplerBuilderGetLodClamp", {at(&b), at(&lod[0]), at(&lod[1])});
    EXPECT_EQ(lod[0], 0.0f);
    EXPECT_EQ(lod[1], 1000.0f);
    k("nvnSamplerBuilderGetMaxAnisotropy", {at(&b)});
    EXPECT_EQ(f32(c), 1.0f);
    uint32_t w[3] = {}, cmp[2] = {9, 9};
    k("nvnSamplerBuilderGetWrapMode", {at(&b), at(&w[0]), at(&w[1]), at(&w[2])});
    // The defaults are 7 for each of the three axes; the sampler made from this builder later
    // reports 7 as well.
    EXPECT_EQ(w[0] + w[1] + w[2], 21u);
    k("nvnSamplerBuilderGetCompare", {at(&b), at(&cmp[0]), at(&cmp[1])});
    EXPECT_EQ(cmp[0], 0u);
    EXPECT_EQ(cmp[1], 2u);

    // Border colours are raw bits, whatever the kind.
    const int32_t border[4] = {-1, 0x7FC00001, 3, int32_t(0x80000000)};
    k("nvnSamplerBuilderSetBorderColori", {at(&b), at(border)});
    // Byte 48 records the kind of colour, 1 for the signed integer setter.
    EXPECT_EQ(b.bytes[48], 1);
    int32_t back[4] = {};
    k("nvnSamplerBuilderGetBorderColor", {at(&b), at(back)});
    EXPECT_EQ(std::memcmp(back, border, 16), 0);
    k("nvnSamplerBuilderSetBorderColorui", {at(&b), 0});
    EXPECT_EQ(b.bytes[48], 1) << "a null colour changes nothing";

    // Compare is bitwise: 0.0 and -0.0 differ, a NaN equals itself; reserved bytes are ignored.
    k("nvnSamplerBuilderSetLodBias", {at(&b)}, {0.0f});
    // A sampler keeps the values the builder had at this moment. That is why s1 still holds 0.0
    // after the builder moves on to -0.0.
    ASSERT_EQ(k("nvnSamplerInitialize", {at(&s1), at(&b)}), 1u);
    k("nvnSamplerBuilderSetLodBias", {at(&b)}, {-0.0f});
    ASSERT_EQ(k("nvnSamplerInitialize", {at(&s2), at(&b)}), 1u);
    EXPECT_EQ(k("nvnSamplerCompare", {at(&s1), at(&s2)}), 0u);
    k("nvnSamplerBuilderSetLodBias", {at(&b)}, {std::nanf("")});
    ASSERT_EQ(k("nvnSamplerInitialize", {at(&s1), at(&b)}), 1u);
    ASSERT_EQ(k("nvnSamplerInitialize", {at(&s2), at(&b)}), 1u);
    // Changes a reserved byte in one of two equal samplers. Compare must skip it, so it cannot be
    // a memcmp over the whole struct.
    s2.bytes[42] = 0x77;
    EXPECT_EQ(k("nvnSamplerCompare", {at(&s1), at(&s2)}), 1u);
    EXPECT_EQ(k("nvnSamplerCompare", {at(&s1), 0}), 0u);
    // Two of the three outputs are null and are skipped without harm.
    k("nvnSamplerGetWrapMode", {at(&s1), at(&w[0]), 0, 0});
    EXPECT_EQ(w[0], 7u);

    // Pools: bad ids warn once, re-registering counts once, a null sampler is an all-zero record.
    Storage st(1 << 16);
    GameStruct &mem = pool_of(st), &sp = G();
    const int64_t pools = gauge("nvn.sampler_pools"), handles = gauge("nvn.sampler_handles");
    ASSERT_EQ(k("nvnSamplerPoolInitialize", {at(&sp), at(&mem), 0, 8}), 1u);
    // With 8 entries, the valid ids are 0 to 7, so both this id and -1 are refused.
    k("nvnSamplerPoolRegisterSampler", {at(&sp), 8, at(&s1)});
    k("nvnSamplerPoolRegisterSampler", {at(&sp), uint64_t(-1), at(&s1)});
    EXPECT_EQ(log.count("nvnSamplerPoolRegister: a sampler id outside the pool is ignored"), 1u);
    k("nvnSamplerPoolRegisterSampler", {at(&sp), 2, at(&s1)});
    // Registers id 2 again, now straight from the builder. Ids 2 and 5 are the ones in use, so the
    // handle gauge rises by 2.
    k("nvnSamplerPoolRegisterSamplerBuilder", {at(&sp), 2, at(&b)});
    k("nvnSamplerPoolRegisterSampler", {at(&sp), 5, 0});
    EXPECT_EQ(gauge("nvn.sampler_handles"), handles + 2);
    auto* p = handle_obj<SamplerPool>(at(&sp));
    const SamplerRecord zero{};
    EXPECT_EQ(std::memcmp(&p->entries[5], &zero, sizeof zero), 0);
    // The separate flag is what tells a registered null sampler from an entry that was never used,
    // since both records are zeros.
    EXPECT_EQ(p->registered[5], 1);
    // The record for id 2 carries the builder's values, including the border colour set much
    // earlier, bit for bit.
    EXPECT_EQ(p->entries[2].wrap_s, 7u);
    EXPECT_EQ(p->entries[2].border_kind, 1u);
    EXPECT_EQ(std::memcmp(p->entries[2].border, border, 16), 0);
    k("nvnSamplerPoolFinalize", {at(&sp)});
    EXPECT_EQ(gauge("nvn.sampler_pools"), pools);
    EXPECT_EQ(gauge("nvn.sampler_handles"), handles);
    EXPECT_EQ(k("nvnSamplerPoolGetMemoryPool", {at(&sp)}), 0u);
}

// Every setter/getter pair of the state objects: a random value within the field round-trips, and
// every bit of the struct outside the field is what it was.
TEST_F(Resources, StateSettersRoundTripAndTouchOnlyTheirField) {
    struct Pair {
        const char* setter;
        const char* getter;
        size_t size, offset; // struct size; the field lies in the 64-bit word at offset
        // Marks the field's bits within the 64-bit word. Its lowest set bit gives the shift: 0x18
        // is a two-bit field starting at bit 3.
        uint64_t mask;
    };
    const Pair pairs[] = {
        {"nvnBlendStateSetAdvancedMode", "nvnBlendStateGetAdvancedMode", 8, 7, 0xFF},
        {"nvnBlendStateSetAdvancedOverlap", "nvnBlendStateGetAdvancedOverlap", 8, 0, 0x18},
        {"nvnBlendStateSetAdvancedPremultipliedSrc", "nvnBlendStateGetAdvancedPremultipliedSrc", 8, 0, 0x20},
        {"nvnBlendStateSetAdvancedNormalizedDst", "nvnBlendStateGetAdvancedNormalizedDst", 8, 0, 0x40},
        {"nvnBlendStateSetBlendTarget", "nvnBlendStateGetBlendTarget", 8, 0, 0x07},
        {"nvnColorStateSetLogicOp", "nvnColorStateGetLogicOp", 4, 1, 0xFF},
        {"nvnColorStateSetAlphaTest", "nvnColorStateGetAlphaTest", 4, 2, 0xFF},
        {"nvnDepthStencilStateSetDepthTestEnable", "nvnDepthStencilStateGetDepthTestEnable", 8, 0, 0x1},
        {"nvnDepthStencilStateSetDepthWriteEnable", "nvnDepthStencilStateGetDepthWriteEnable", 8, 0, 0x2},
        {"nvnDepthStencilStateSetStencilTestEnable", "nvnDepthStencilStateGetStencilTestEnable", 8, 0, 0x4},
        {"nvnDepthStencilStateSetDepthFunc", "nvnDepthStencilStateGetDepthFunc", 8, 0, 0xF0},
        {"nvnPolygonStateSetCullFace", "nvnPolygonStateGetCullFace", 4, 0, 0xFF},
        {"nvnPolygonStateSetFrontFace", "nvnPolygonStateGetFrontFace", 4, 1, 0xFF},
        {"nvnPolygonStateSetPolygonMode", "nvnPolygonStateGetPolygonMode", 4, 2, 0xFF},
        {"nvnPolygonStateSetPolygonOffsetEnables", "nvnPolygonStateGetPolygonOffsetEnables", 4, 3, 0xFF},
        {"nvnMultisampleStateSetSamples", "nvnMultisampleStateGetSamples", 24, 4, 0xFF},
        {"nvnMultisampleStateSetRasterSamples", "nvnMultisampleStateGetRasterSamples", 24, 5, 0xFF},
        {"nvnMultisampleStateSetCoverageModulationMode", "nvnMultisampleStateGetCoverageModulationMode", 24,
         3, 0x18},
        {"nvnMultisampleStateSetCoverageToColorEnable", "nvnMultisampleStateGetCoverageToColorEnable", 24, 3,
         0x01},
        {"nvnMultisampleStateSetCoverageToColorOutput", "nvnMultisampleStateGetCoverageToColorOutput", 24, 3,
         0xE0},
        {"nvnMultisampleStateSetSampleLocationsEnable", "nvnMultisampleStateGetSampleLocationsEnable", 24, 3,
         0x02},
        {"nvnMultisampleStateSetSampleLocationsGridEnable", "nvnMultisampleStateGetSampleLocationsGridEnable",
         24, 3, 0x04},
        {"nvnVertexAttribStateSetStreamIndex", "nvnVertexAttribStateGetStreamIndex", 4, 0, 0x1F00},
        {"nvnVertexStreamStateSetDivisor", "nvnVertexStreamStateGetDivisor", 8, 4, 0xFFFFFFFF},
        {"nvnVertexStreamStateSetStride", "nvnVertexStreamStateGetStride", 8, 0, 0xFFFFFFFF},
    };
    std::mt19937_64 rng(99);
    // The words read below may reach past a small struct, up to byte 14 for offset 7, so 32 bytes
    // of this struct are filled and compared.
    GameStruct& s = G();
    for (const Pair& p : pairs) {
        const int shift = __builtin_ctzll(p.mask);
        for (int round = 0; round < 32; ++round) {
            for (size_t i = 0; i < 32; ++i)
                s.bytes[i] = uint8_t(rng());
            const std::vector<uint8_t> before(s.bytes, s.bytes + 32);
            // The largest value is the mask moved down to bit 0: 0x18 >> 3 is 3, so v runs from 0
            // to 3 and always fits the field.
            const uint64_t v = rng() % ((p.mask >> shift) + 1);
            k(p.setter, {at(&s), v});
            ASSERT_EQ(k(p.getter, {at(&s)}), v) << p.setter;
            std::vector<uint8_t> expected = before;
            uint64_t word;
            std::memcpy(&word, expected.data() + p.offset, 8);
            // Builds the expected word from the old bytes. With mask 0x18 and v = 2, bits 3 and 4
            // are cleared and 0x10 is put in.
            word = (word & ~p.mask) | (v << shift);
            std::memcpy(expected.data() + p.offset, &word, 8);
            // Compares all 32 bytes, so a setter that touches a neighbouring field, or a byte past
            // its struct, fails here.
            ASSERT_EQ(std::vector<uint8_t>(s.bytes, s.bytes + 32), expected) << p.setter << " " << v;
        }
    }
}

TEST_F(Resources, StateEdgeCases) {
    GameStruct& s = G();
    k("nvnBlendStateSetDefaults", {at(&s)});
    EXPECT_EQ(std::vector<uint8_t>(s.bytes, s.bytes + 8), (std::vector<uint8_t>{0x20, 2, 1, 2, 1, 1, 1, 0}));
    // The target has three bits, so 8 wraps to 0. Setting 7 next gives 0x20 + 7 = 0x27.
    k("nvnBlendStateSetBlendTarget", {at(&s), 8});
    EXPECT_EQ(k("nvnBlendStateGetBlendTarget", {at(&s)}), 0u);
    k("nvnBlendStateSetBlendTarget", {at(&s), 7});
    EXPECT_EQ(s.bytes[0], 0x27) << "the advanced bits stay";

    k("nvnColorStateSetDefaults", {at(&s)});
    EXPECT_EQ(k("nvnColorStateGetLogicOp", {at(&s)}), 3u);
    EXPECT_EQ(k("nvnColorStateGetAlphaTest", {at(&s)}), 8u);
    // Blend enables exist for targets 0 to 7, one bit each. Index 8 is ignored by the setter and
    // reads as 0 from the getter.
    k("nvnColorStateSetBlendEnable", {at(&s), 8, 1});
    EXPECT_EQ(s.bytes[0], 0);
    k("nvnColorStateSetBlendEnable", {at(&s), 3, 0x100}); // the low byte is 0: off
    EXPECT_EQ(s.bytes[0], 0);
    // Any nonzero low byte switches the bit on, and the getter then returns 1, not the 2 that was
    // passed.
    k("nvnColorStateSetBlendEnable", {at(&s), 3, 2});
    EXPECT_EQ(k("nvnColorStateGetBlendEnable", {at(&s), 3}), 1u);
    EXPECT_EQ(k("nvnColorStateGetBlendEnable", {at(&s), 8}), 0u);

    k("nvnChannelMaskStateSetDefaults", {at(&s)});
    // Each target has four bits, the first channel lowest. Target 2 with 1, 0, 1, 0 gives 5 in
    // bits 8 to 11, and the other targets keep their F.
    k("nvnChannelMaskStateSetChannelMask", {at(&s), 2, 1, 0, 1, 0});
    EXPECT_EQ(u32(s, 0), 0xFFFFF5FFu);
    uint8_t ch[4] = {9, 9, 9, 9};
    // Target 9 does not exist, but the four outputs are still set to 0 instead of keeping the 9s.
    k("nvnChannelMaskStateGetChannelMask", {at(&s), 9, at(&ch[0]), at(&ch[1]), at(&ch[2]), at(&ch[3])});
    EXPECT_EQ(ch[0] + ch[1] + ch[2] + ch[3], 0);

    k("nvnDepthStencilStateSetDefaults", {at(&s)});
    uint64_t ds;
    std::memcpy(&ds, s.bytes, 8);
    EXPECT_EQ(ds, 0x1111118822ull);
    // Face value 3 addresses both faces at once, so reading face 2 alone returns the same 5.
    k("nvnDepthStencilStateSetStencilFunc", {at(&s), 3, 5});
    EXPECT_EQ(k("nvnDepthStencilStateGetStencilFunc", {at(&s), 3}), 5u);
    EXPECT_EQ(k("nvnDepthStencilStateGetStencilFunc", {at(&s), 2}), 5u);
    // Each operation has four bits, so 0x12 becomes 2. The three pack to 0x432 in bits 28 to 39
    // for face 2, and the other face keeps its default 0x111 in bits 16 to 27.
    k("nvnDepthStencilStateSetStencilOp", {at(&s), 2, 0x12, 3, 4});
    std::memcpy(&ds, s.bytes, 8);
    EXPECT_EQ((ds >> 28) & 0xFFF, 0x432u);
    EXPECT_EQ((ds >> 16) & 0xFFF, 0x111u);
    uint32_t op[3];
    k("nvnDepthStencilStateGetStencilOp", {at(&s), 2, at(&op[0]), at(&op[1]), at(&op[2])});
    EXPECT_EQ(op[0] * 100 + op[1] * 10 + op[2], 234u);

    k("nvnMultisampleStateSetDefaults", {at(&s)});
    EXPECT_EQ(s.bytes[0] + s.bytes[2], 2);
    EXPECT_EQ(s.bytes[23], 0x88);
    const float locs[8] = {0.5f, 1.0f, -0.2f, 0.25f, 0.1f, 0.1f, 0.1f, 0.1f};
    // Sixteen locations start at byte 8, one byte each with x in the low half. From index 14 only
    // two of the four pairs fit. A coordinate is scaled by 16 and held within 0 to 15: 0.5 gives
    // 8, 1.0 gives 15, -0.2 gives 0.
    k("nvnMultisampleStateSetSampleLocations", {at(&s), 14, 4, at(locs)});
    EXPECT_EQ(s.bytes[8 + 14], 8 + 16 * 15);
    EXPECT_EQ(s.bytes[8 + 15], 0 + 16 * 4);
    EXPECT_EQ(s.bytes[8 + 13], 0x88);
    // Index 16 is already past the last location, so nothing should be stored.
    k("nvnMultisampleStateSetSampleLocations", {at(&s), 16, 1, at(locs)});
    uint32_t grid[2] = {};
    k("nvnMultisampleStateGetSampleLocationsGrid", {at(&s), at(&grid[0]), at(&grid[1])});
    EXPECT_EQ(grid[0] * grid[1], 1u);

    k("nvnVertexAttribStateSetDefaults", {at(&s)});
    // The stream index has five bits, so 33 wraps to 1.
    k("nvnVertexAttribStateSetStreamIndex", {at(&s), 33});
    EXPECT_EQ(k("nvnVertexAttribStateGetStreamIndex", {at(&s)}), 1u);
    // Only the low eight bits of the format are kept, so 0x1A5 reads back as 0xA5. The stream
    // index lies directly above them, in bits 8 to 12, and must not be overwritten.
    k("nvnVertexAttribStateSetFormat", {at(&s), 0x1A5, 40});
    EXPECT_EQ(k("nvnVertexAttribStateGetStreamIndex", {at(&s)}), 1u) << "the format keeps the stream";
    uint32_t fmt = 0;
    uint64_t off = 0;
    k("nvnVertexAttribStateGetFormat", {at(&s), at(&fmt), at(&off)});
    EXPECT_EQ(fmt, 0xA5u);
    EXPECT_EQ(off, 40u);
    // The stride is a 32-bit field, so the bit above it is cut off and 0x10 remains.
    k("nvnVertexStreamStateSetStride", {at(&s), 0x100000010ull});
    EXPECT_EQ(k("nvnVertexStreamStateGetStride", {at(&s)}), 0x10u);
}

TEST_F(Resources, ProgramsCountStructsAndBuildersTakeNull) {
    qorn_test::LogCapture log(
        zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "program");
    GameStruct &p = G(), &never = G(), &b = G();
    const int64_t base = gauge("nvn.programs");
    EXPECT_EQ(k("nvnProgramInitialize", {at(&p), 0}), 1u);
    // The second call replaces the program in the same struct, so the gauge must still show one
    // more than at the start.
    EXPECT_EQ(k("nvnProgramInitialize", {at(&p), 0}), 1u);
    EXPECT_EQ(gauge("nvn.programs"), base + 1);
    // Finalizing a struct that never held a program must not lower the gauge.
    k("nvnProgramFinalize", {at(&never)});
    EXPECT_EQ(gauge("nvn.programs"), base + 1);
    // The call reports success for a live program although subroutines do nothing. It returns 0
    // only when the struct names no program.
    EXPECT_EQ(k("nvnProgramSetSubroutineLinkage", {at(&p), 1, 0}), 1u);
    EXPECT_EQ(k("nvnProgramSetSubroutineLinkage", {at(&p), 1, 0}), 1u);
    EXPECT_EQ(k("nvnProgramSetSubroutineLinkage", {at(&never), 1, 0}), 0u);
    k("nvnProgramBuilderSetDefaults", {at(&b)});
    // The builder path shares its warning with the two calls above, so the log still has a single
    // line in the end.
    k("nvnProgramBuilderSetSubroutineLinkage", {at(&b), 2, 0x99});
    k("nvnProgramInitializeFromBuilder", {at(&p), at(&b)});
    EXPECT_EQ(log.count("subroutines are not supported"), 1u);
    EXPECT_EQ(gauge("nvn.programs"), base + 1);
    int32_t w = 5, h = 5;
    // Returns 0 but still clears both outputs, so a caller does not go on with the old 5s.
    EXPECT_EQ(k("nvnProgramGetSubtileSize", {at(&p), at(&w), at(&h)}), 0u);
    EXPECT_EQ(w + h, 0);
    k("nvnProgramFinalize", {at(&p)});
    EXPECT_EQ(gauge("nvn.programs"), base);
    for (const char* n :
         {"nvnProgramBuilderSetDefaults", "nvnProgramBuilderGetDevice", "nvnProgramBuilderGetShaders",
          "nvnProgramBuilderSetShaders", "nvnProgramBuilderGetSubroutineLinkageCount"})
        EXPECT_EQ(k(n, {0, 0, 0}), 0u) << n;
}

// A stage with no translated shader is named by the SHA-1 of its code (sha1sum is the reference);
// a code address outside guest memory gives the control-pointer name and no fault.
TEST_F(Resources, MissingStagesAreNamedByTheirCodeOrTheirControlPointer) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "blocks");
    std::mt19937 rng(5);
    std::vector<uint8_t> code(384);
    for (uint8_t& b : code)
        b = uint8_t(rng());
    // The code is copied into the guest arena, because the runtime hashes it only if it can be
    // read as guest memory.
    uint8_t* guest_code = GuestArena::get().take(code.size(), 256);
    std::memcpy(guest_code, code.data(), code.size());
    uint8_t* control = GuestArena::get().take(512, 64);
    std::memset(control, 0, 512);
    const uint32_t magic = kControlMagic, version = 201, size = uint32_t(code.size()), stage = 1;
    std::memcpy(control, &magic, 4);
    std::memcpy(control + 4, &version, 4);
    // The code length is taken from the control block at offset 68, so it must match the bytes
    // written, or the hash would cover another range.
    std::memcpy(control + 68, &size, 4);
    std::memcpy(control + 86, &stage, 2);

    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("nvn_resources_block_" + std::to_string(getpid()) + ".bin");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before sha1sum opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(code.data()), std::streamsize(code.size()));
    // The name uses the first 16 hex digits of the hash, which are its first 8 bytes.
    std::string expected = qorn_test::run("sha1sum " + file.string() + " | cut -c1-16");
    std::filesystem::remove(file);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r'))
        expected.pop_back();
    // Also stops the test when sha1sum could not run, since an empty string would say nothing
    // about the name.
    ASSERT_EQ(expected.size(), 16u);

    GameStruct& p = G();
    ASSERT_EQ(k("nvnProgramInitialize", {at(&p), 0}), 1u);
    // A stage is described by two words, first the address of the code and then that of its
    // control block.
    uint64_t* stages = reinterpret_cast<uint64_t*>(GuestArena::get().take(32, 16));
    stages[0] = at(guest_code);
    stages[1] = at(control);
    k("nvnProgramSetShaders", {at(&p), 1, at(stages)});
    const Program* prog = handle_obj<Program>(at(&p));
    EXPECT_EQ(std::string(prog->missing_blocks), expected);
    EXPECT_FALSE(prog->linked);
    EXPECT_TRUE(log.has("no translated shader for block " + expected));

    // The control block is left as it was, so its address can still name the stage when the code
    // cannot be read.
    stages[0] = 0x7ff000000000ull; // not guest memory
    k("nvnProgramSetShaders", {at(&p), 1, at(stages)});
    char name[40];
    // Formats the address with %p here as well, so that the expected text has the platform's own
    // pointer style.
    std::snprintf(name, sizeof name, "control@%p", static_cast<void*>(control));
    EXPECT_EQ(std::string(prog->missing_blocks), name);
    k("nvnProgramFinalize", {at(&p)});
}

TEST_F(Resources, DlssBuilderAndParameters) {
    GameStruct& b = G();
    k("nvnDlssNetworkBuilderSetDevice", {at(&b), 0x77});
    k("nvnDlssNetworkBuilderSetDefaults", {at(&b)});
    EXPECT_EQ(k("nvnDlssNetworkBuilderGetDevice", {at(&b)}), 0x77u);
    EXPECT_EQ(k("nvnDlssNetworkBuilderGetMaxEvaluationEntries", {at(&b)}), 1u);
    EXPECT_EQ(k("nvnDlssNetworkBuilderGetStorageSize", {at(&b)}), 65536u);
    struct Case {
        int32_t method, w, h;
        int32_t out[6];
    };
    // Outputs are three width and height pairs. Method 0 on 3840x2160 gives 0.58 of the size,
    // rounded to 2227x1253, then half, then full. An unknown method, 7, behaves like method 0, and
    // a negative width counts as 0.
    const Case cases[] = {
        {0, 3840, 2160, {2227, 1253, 1920, 1080, 3840, 2160}},
        {1, 1920, 1080, {640, 360, 640, 360, 640, 360}},
        {2, 1280, 720, {1280, 720, 1267, 713, 1280, 720}},
        {7, -4, 100, {0, 58, 0, 50, 0, 100}},
    };
    for (const Case& cs : cases) {
        k("nvnDlssNetworkBuilderSetMethod", {at(&b), uint64_t(uint32_t(cs.method))});
        k("nvnDlssNetworkBuilderSetOutputResolution",
          {at(&b), uint64_t(uint32_t(cs.w)), uint64_t(uint32_t(cs.h))});
        int32_t o[6];
        for (int32_t& v : o)
            v = -99;
        c.x[0] = at(&b);
        // The six output pointers follow the builder in x1 to x6, in the same order as the
        // expected values.
        for (int i = 0; i < 6; ++i)
            c.x[1 + i] = at(&o[i]);
        call_indirect(&c, zelk::nvn::nvn_proc_address("nvnDlssNetworkBuilderGetOptimalSettings"));
        EXPECT_EQ(std::vector<int32_t>(o, o + 6), std::vector<int32_t>(cs.out, cs.out + 6)) << cs.method;
    }
    // Eight more ids than the builder can hold, to test the upper limit.
    uint32_t ids[40];
    for (uint32_t i = 0; i < 40; ++i)
        ids[i] = 100 + i;
    uint32_t back[32];
    // Stores a list and reads the 32 slots back at once, so the checks below look at what the
    // builder kept and not at the input.
    auto set_ids = [&](const uint32_t* list, int32_t count) {
        k("nvnDlssNetworkBuilderSetTextureIDs", {at(&b), 0x5000, at(list), uint64_t(uint32_t(count))});
        k("nvnDlssNetworkBuilderGetTextureIDs", {at(&b), at(back)});
    };
    // Only the first 32 of 40 ids are kept, so the last slot holds 100 + 31 = 131.
    set_ids(ids, 40);
    EXPECT_EQ(back[31], 131u);
    // A shorter list clears the remaining slots; otherwise slot 3 would still hold 103 from the
    // call before.
    set_ids(ids, 3);
    EXPECT_EQ(back[2], 102u);
    EXPECT_EQ(back[3], 0u);
    // A null list clears the ids whatever the count says, but the texture pool passed with it is
    // still stored.
    set_ids(nullptr, 5);
    EXPECT_EQ(back[0], 0u);
    EXPECT_EQ(k("nvnDlssNetworkBuilderGetTexturePool", {at(&b)}), 0x5000u);
    set_ids(ids, 0);
    EXPECT_EQ(back[0], 0u) << "a count of 0 takes no ids";

    GameStruct& p = G();
    // Fills the struct with 0xCD first, so the zero and one defaults below must have been written
    // by SetDefaults.
    std::memset(p.bytes, 0xCD, 192);
    k("nvnDlssParametersSetDefaults", {at(&p)});
    float mv[2] = {};
    k("nvnDlssParametersGetMotionVectorScale", {at(&p), at(&mv[0]), at(&mv[1])});
    EXPECT_EQ(mv[0] * mv[1], 1.0f);
    k("nvnDlssParametersGetPreExposure", {at(&p)});
    EXPECT_EQ(f32(c), 1.0f);
    // The last word of the 192 bytes defaults to -1 and not to 0, unlike the sampled bytes below.
    EXPECT_EQ(int32_t(u32(p, 188)), -1);
    EXPECT_EQ(p.bytes[120] + p.bytes[0] + p.bytes[175], 0);
    k("nvnDlssParametersSetInputColor", {at(&p), 0x1111, 0x2222});
    // Coordinates are 32 bits wide, so 0x100000003 is cut to 3. Together with 4 this reads back as
    // 34.
    k("nvnDlssParametersSetOutputSubrectangleBase", {at(&p), 0x100000003ull, 4});
    uint32_t xy[2];
    k("nvnDlssParametersGetOutputSubrectangleBase", {at(&p), at(&xy[0]), at(&xy[1])});
    EXPECT_EQ(xy[0] * 10 + xy[1], 34u);
    // The second value given to SetInputColor lands at offset 8 and is unaffected by the rectangle
    // set after it.
    EXPECT_EQ(u32(p, 8), 0x2222u);

    GameStruct& net = G();
    // A network cannot be created here, even from a complete builder, and resizing reports 0 as
    // well. Finalize must still accept the struct that was left without one.
    EXPECT_EQ(k("nvnDlssNetworkInitialize", {at(&net), at(&b)}), 0u);
    EXPECT_EQ(k("nvnDlssNetworkResize", {at(&net), 100, 100}), 0u);
    k("nvnDlssNetworkFinalize", {at(&net)});
}

} // namespace
