// Texture content leaving the GPU: the statistics picture of texel data, and on lavapipe with
// validation the snapshots of every layer or slice, raw copies of block-compressed images, the
// snapshot writer's PNG and raw files, the dump, and the read-back into block-linear storage.
// PNG files are decoded by a Python reader of the tests' own (zlib and struct only).
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_support.h"
#include "support/png_pixels.h"
#include "support/scratch_dir.h"

#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/snapshot_writer.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_snapshots.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace zelk;
using namespace zelk::nvn;
namespace fs = std::filesystem;

// A file that cannot be opened yields an empty vector rather than an error, so callers assert the
// size before they index into the result.
std::vector<uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using Png = qorn_test::PngPixels;
Png decode_png(const fs::path& png) {
    return qorn_test::read_png_pixels(png);
}

// Copies the values in the host's own byte order. On a little-endian host the half 0x3C00 becomes
// the bytes 00 3C, the order in which the texel data is read.
template <typename T> std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// Each case is a 1x1 image that goes through image_stats into a PNG and back, so the decoded file
// holds just the four expected bytes. Colour floats are squeezed by x / (1 + x) before scaling to
// 0..255, while normalised and depth values are scaled directly.
TEST(ImageStats, TexelsBecomeThePicturesBytes) {
    struct Case {
        const char* name;
        // `texel` is the size of one texel in bytes and has to agree with both `format` and the
        // length of `texels`.
        uint32_t format, texel;
        bool depth;
        std::vector<uint8_t> texels;
        std::array<uint8_t, 4> expect;
    };
    // Red sits in the low ten bits, blue starts at bit 20 and alpha at bit 30. Blue is 512 / 1023
    // x 255 + 0.5 = 128.1, cut to 128; alpha is 1 / 3 x 255 + 0.5 = 85.5, cut to 85.
    const uint32_t a2b10 = 1023u | (512u << 20) | (1u << 30);
    // Red has five exponent bits above six mantissa bits, so 1.0 is 15 << 6 = 0x3C0; blue has only
    // five mantissa bits, so 2.0 is 16 << 5 = 0x200. Blue then maps to 2 / 3 and 170.5 is cut to
    // 170.
    const uint32_t b10g11r11 = 0x3C0u | (0x200u << 22); // red 1.0, green 0, blue 2.0
    const Case cases[] = {
        {"half 1.0 is mapped to 0.5: 0.5 x 255 + 0.5 cut",
         VK_FORMAT_R16_SFLOAT,
         2,
         false,
         bytes_of<uint16_t>({0x3C00}),
         {128, 128, 128, 255}},
        {"half 0.0", VK_FORMAT_R16_SFLOAT, 2, false, bytes_of<uint16_t>({0}), {0, 0, 0, 255}},
        {"half NaN is white",
         VK_FORMAT_R16_SFLOAT,
         2,
         false,
         bytes_of<uint16_t>({0x7E00}),
         {255, 255, 255, 255}},
        {"BGRA reordered", VK_FORMAT_B8G8R8A8_UNORM, 4, false, {10, 20, 30, 40}, {30, 20, 10, 40}},
        {"10-bit channels and 2-bit alpha",
         VK_FORMAT_A2B10G10R10_UNORM_PACK32,
         4,
         false,
         bytes_of<uint32_t>({a2b10}),
         {255, 0, 128, 85}},
        {"packed small floats",
         VK_FORMAT_B10G11R11_UFLOAT_PACK32,
         4,
         false,
         bytes_of<uint32_t>({b10g11r11}),
         {128, 0, 170, 255}},
        {"two channels: blue 0, alpha 1", VK_FORMAT_R8G8_UNORM, 2, false, {255, 51}, {255, 51, 0, 255}},
        {"24-bit depth, alpha kept opaque",
         VK_FORMAT_D24_UNORM_S8_UINT,
         4,
         true,
         bytes_of<uint32_t>({0x00FFFFFFu}),
         {255, 255, 255, 255}},
        {"16-bit depth", VK_FORMAT_D16_UNORM, 2, true, bytes_of<uint16_t>({32768}), {128, 128, 128, 255}},
        {"32-bit float depth unmapped",
         VK_FORMAT_D32_SFLOAT,
         4,
         true,
         bytes_of<float>({0.5f}),
         {128, 128, 128, 255}},
        {"a format it does not decode: zero",
         VK_FORMAT_R5G6B5_UNORM_PACK16,
         2,
         false,
         {0xFF, 0xFF},
         {0, 0, 0, 0}},
    };
    const fs::path dir = qorn_test::scratch_dir("image_stats_");
    for (const Case& c : cases) {
        const fs::path png = dir / "t.png";
        ASSERT_TRUE(image_stats(c.texels.data(), c.format, 1, 1, c.texel, c.depth, png.string(), nullptr))
            << c.name;
        const Png p = decode_png(png);
        ASSERT_EQ(p.width, 1u) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(c.expect.begin(), c.expect.end()), p.rgba) << c.name;
    }
    fs::remove_all(dir);
}

// The NaN adds nothing to min, max or sum, yet it still counts as a texel: the mean is 0.5 / 4 =
// 0.125, and 0.5 and NaN together make two nonzero texels of four. The alpha of 1 that the format
// lacks is filled in and does not make a texel nonzero.
TEST(ImageStats, StatisticsTextLeavesNanOutAndCountsIt) {
    const std::vector<uint8_t> texels = bytes_of<float>({0.5f, NAN, 0.0f, 0.0f});
    std::string text;
    ASSERT_TRUE(image_stats(texels.data(), VK_FORMAT_R32_SFLOAT, 2, 2, 4, false, "", &text));
    EXPECT_EQ(text, "min 0 0 0 1 max 0.5 0.5 0.5 1 mean 0.125 0.125 0.125 1 nonzero 50.0%");
    // With no texels, min and max keep their starting values and the mean is 0 instead of a
    // division by zero.
    ASSERT_TRUE(image_stats(nullptr, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 4, false, "", &text));
    EXPECT_EQ(text, "min 1e+30 1e+30 1e+30 1e+30 max -1e+30 -1e+30 -1e+30 -1e+30 mean 0 0 0 0 nonzero 0.0%");
}

// The 16x16 BC1 image has 4x4, 2x2 and 1x1 blocks of 8 bytes. The 10x6 BC7 image has 3x2 blocks,
// then 2x1 for its 5x3 second level, at 16 bytes each and for two layers. A format without block
// compression gives 0.
TEST(RawSnapshot, BytesArePackedBlocksOfEveryLevelAndLayer) {
    EXPECT_EQ(raw_snapshot_bytes(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 16, 16, 3, 1), 128u + 32u + 8u);
    EXPECT_EQ(raw_snapshot_bytes(VK_FORMAT_BC7_UNORM_BLOCK, 10, 6, 2, 2), (3u * 2u + 2u * 1u) * 16u * 2u)
        << "partial blocks round up";
    EXPECT_EQ(raw_snapshot_bytes(VK_FORMAT_BC4_UNORM_BLOCK, 4, 4, 1, 1), 8u);
    EXPECT_EQ(raw_snapshot_bytes(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 1), 0u);
}

// Builds textures through the proc table over one shared pool, uploads them, and lets each test
// take their content off the GPU again. Submissions are waited for, so a test can look at results
// or change the storage as soon as a helper returns.
class TextureSnapshots : public gputest::GpuTest {
  public:
    void SetUp() override {
        GpuTest::SetUp();
        nvn_test::install_procs();
        up({});
        set_render_device(device.get());
        set_render_jobs_running(true);
        ASSERT_EQ(nvn_test::make_pool(c, tex_pool, storage, nvn_test::kUncached), 1u);
        dir = qorn_test::scratch_dir("snapshots_");
    }
    // Runs even when an assertion has ended the test early, which is why textures are found
    // through `made`. They are finalised while the render device is still set and before the pool
    // they were built on; snapshots, pending jobs and the staging ring also go before the device
    // pointer is cleared.
    void TearDown() override {
        for (nvn_test::GameStruct* t : made)
            nvn_test::finalize_texture(c, *t);
        free_snapshots();
        drain_render_jobs();
        shut_down_staging_ring();
        set_render_jobs_running(false);
        set_render_device(nullptr);
        nvn_test::call(c, "nvnMemoryPoolFinalize", {nvn_test::at(&tex_pool)});
        GpuTest::TearDown();
        fs::remove_all(dir);
    }
    // A texture at the pool offset whose storage holds `linear` (every level and layer in the
    // layout's linear order), tiled as the console stores it, uploaded to its image.
    Texture* texture(int64_t offset, int32_t w, int32_t h, int32_t format, int32_t target, int32_t depth,
                     int32_t levels, const std::function<uint8_t(size_t)>& linear) {
        nvn_test::Builder b(nvn_test::at(&tex_pool), offset, w, h, format, target);
        b.put(BuilderOffsets::depth, depth).put(BuilderOffsets::levels, levels);
        nvn_test::GameStruct& g = nvn_test::G();
        EXPECT_EQ(nvn_test::init_texture(c, g, b), 1u);
        made.push_back(&g);
        Texture* t = nvn_test::texture_of(g);
        const TextureLayout layout = compute_texture_layout(t->desc);
        EXPECT_TRUE(layout.valid && layout.block_linear);
        std::vector<uint8_t> lin(layout.linear_size);
        for (size_t i = 0; i < lin.size(); ++i)
            lin[i] = linear(i);
        // The two sides order their data differently. The linear bytes keep the layers of one
        // level together, so a layer advances by the level's linear_size; the storage keeps all
        // levels of one layer together, so a layer advances by layer_size.
        uint8_t* s = storage.bytes + offset;
        for (const LevelLayout& lv : layout.levels)
            for (uint32_t a = 0; a < layout.layer_count; ++a)
                untile_region(layout, lv, lin.data() + lv.linear_offset + a * lv.linear_size,
                              s + a * layout.layer_size + lv.block_linear_offset);
        // Waiting here means the upload has finished before a test overwrites the storage, as the
        // read-back test does.
        submit_and_wait([t](Frame& f) { ensure_texture_content(t, f); });
        EXPECT_TRUE(t->gpu && t->gpu->content_valid);
        return t;
    }
    int snapshot(Texture* t, bool raw = false) {
        // The start value differs from the -1 of a refused snapshot, so a callback that never ran
        // cannot pass for a refusal.
        int index = -2;
        submit_and_wait([&](Frame& f) { index = raw ? snapshot_raw_texture(t, f) : snapshot_texture(t, f); });
        return index;
    }

    GuestContext c{};
    nvn_test::Storage storage{4 << 20};
    nvn_test::GameStruct& tex_pool = nvn_test::G();
    // Every texture made by texture(), in order of creation, for TearDown to finalise.
    std::vector<nvn_test::GameStruct*> made;
    fs::path dir;
};

// Layer a (or slice z) of a 16x16 RGBA8 texture holds the colour (a*40, 255-a*40, a, 255).
uint8_t layered(size_t i) {
    // A layer is 1024 bytes, so byte 2049 is layer 2, channel 1: 255 - 80 = 175. In slice 7 the
    // products wrap to 24 and 231, but the third channel still holds the plain layer number and
    // tells all slices apart.
    const size_t layer = i / (16 * 16 * 4), k = i % 4;
    const uint8_t v[4] = {uint8_t(layer * 40), uint8_t(255 - layer * 40), uint8_t(layer), 255};
    return v[k];
}

// Layers are stacked downwards in one picture, which makes the decoded pixels follow the same byte
// order as the uploaded data; layered() therefore serves as both source and expectation.
TEST_F(TextureSnapshots, EveryLayerOrDepthSliceIsCopiedIntoOnePicture) {
    struct Case {
        const char* name;
        int32_t target, depth;
    } cases[] = {{"2D array of 6 layers", kTarget2DArray, 6}, {"3D texture of depth 8", kTarget3D, 8}};
    int64_t offset = 0;
    for (const Case& k : cases) {
        Texture* t = texture(offset, 16, 16, 37, k.target, k.depth, 1, layered);
        // The first texture stays alive until TearDown, so the second gets its own storage 1 MiB
        // further on.
        offset += 0x100000;
        const int index = snapshot(t);
        ASSERT_GE(index, 0) << k.name;
        const fs::path png = dir / "s.png";
        const zelk::Result<std::string> note = nvn::write_snapshot(index, png.string());
        ASSERT_TRUE(note) << k.name << ": " << note.error();
        EXPECT_NE(note->find("nonzero 100.0%"), std::string::npos) << *note;
        EXPECT_FALSE(fs::exists(png.string() + ".bin")) << "8-bit colour keeps no raw texels";
        const Png p = decode_png(png);
        ASSERT_EQ(p.width, 16u) << k.name;
        ASSERT_EQ(p.height, 16u * uint32_t(k.depth)) << k.name;
        std::vector<uint8_t> expect(p.rgba.size());
        for (size_t i = 0; i < expect.size(); ++i)
            expect[i] = layered(i);
        EXPECT_EQ(p.rgba, expect) << k.name;
        // Writing a snapshot uses it up, so the same index works only once.
        const zelk::Result<std::string> again = nvn::write_snapshot(index, png.string());
        ASSERT_FALSE(again) << "a written snapshot is gone";
        EXPECT_EQ(again.error(), "no snapshot " + std::to_string(index));
    }
    EXPECT_EQ(nvn::write_snapshot(1000, (dir / "x.png").string()).error(), "no snapshot 1000");
}

TEST_F(TextureSnapshots, FloatSnapshotKeepsItsTexelsBesideThePicture) {
    // RGBA16F holding (1, 0, 3, 1).
    Texture* t = texture(0, 8, 8, 41, kTarget2D, 1, 1, [](size_t i) {
        const uint16_t v[4] = {0x3C00, 0, 0x4200, 0x3C00};
        // i / 2 picks the channel and i % 2 its low or high byte. Byte 5 is the high byte of
        // channel 2, 0x4200 >> 8 = 0x42, which is checked again in the raw file below.
        return uint8_t(v[(i / 2) % 4] >> (8 * (i % 2)));
    });
    const int index = snapshot(t);
    ASSERT_GE(index, 0);
    const fs::path png = dir / "f.png";
    const zelk::Result<std::string> note = nvn::write_snapshot(index, png.string());
    ASSERT_TRUE(note) << note.error();
    // The statistics show the unmapped values: blue is 3 here, though the picture holds 3 / 4 x
    // 255 + 0.5, cut to 191. This format has its own alpha, so that is mapped as well and 1.0
    // becomes 128, not 255.
    EXPECT_EQ(*note, "min 1 0 3 1 max 1 0 3 1 mean 1 0 3 1 nonzero 100.0%");
    const std::vector<uint8_t> bin = file_bytes(png.string() + ".bin");
    ASSERT_EQ(bin.size(), 8u * 8u * 8u);
    EXPECT_EQ(bin[4], 0x00);
    EXPECT_EQ(bin[5], 0x42);
    const Png p = decode_png(png);
    ASSERT_EQ(p.rgba.size(), 8u * 8u * 4u);
    EXPECT_EQ((std::vector<uint8_t>(p.rgba.begin(), p.rgba.begin() + 4)),
              (std::vector<uint8_t>{128, 0, 191, 128}));
}

// The three levels take 128 + 32 + 8 = 168 bytes. As 7 is odd, i * 7 + 1 does not repeat within
// 256 bytes, so each byte has its own value and a block copied to the wrong place shows up.
TEST_F(TextureSnapshots, RawCopyHoldsTheStoredBlocksOfEveryLevel) {
    // BC1, 16x16 with three levels: the linear bytes are numbered.
    Texture* t = texture(0, 16, 16, 66, kTarget2D, 1, 3, [](size_t i) { return uint8_t(i * 7 + 1); });
    const int index = snapshot(t, true);
    ASSERT_GE(index, 0);
    const fs::path bin = dir / "gpu_t.bin";
    const zelk::Result<std::string> note = nvn::write_snapshot(index, bin.string());
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ(*note, "raw 168 bytes");
    const std::vector<uint8_t> got = file_bytes(bin);
    ASSERT_EQ(got.size(), 168u);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], uint8_t(i * 7 + 1)) << i;
    Texture* plain = texture(0x100000, 16, 16, 37, kTarget2D, 1, 1, layered);
    EXPECT_EQ(snapshot(plain, true), -1) << "only block-compressed images are copied raw";
}

TEST_F(TextureSnapshots, DumpWritesLevelZeroWithItsStatistics) {
    // Even bytes are the low halves, so each texel reads 0x3C00. The single channel is repeated
    // into red, green and blue, and only those are mapped to 128; the filled-in alpha stays 255.
    Texture* half = texture(0, 4, 4, 5, kTarget2D, 1, 1,
                            [](size_t i) { return uint8_t(i % 2 ? 0x3C : 0x00); }); // R16F 1.0
    const fs::path png = dir / "d.png";
    std::string stats;
    ASSERT_TRUE(dump_texture(half, png.string(), &stats));
    EXPECT_EQ(stats, "min 1 1 1 1 max 1 1 1 1 mean 1 1 1 1 nonzero 100.0%");
    const Png p = decode_png(png);
    ASSERT_EQ(p.rgba.size(), 4u * 4u * 4u);
    EXPECT_EQ((std::vector<uint8_t>(p.rgba.begin(), p.rgba.begin() + 4)),
              (std::vector<uint8_t>{128, 128, 128, 255}));
    EXPECT_FALSE(dump_texture(nullptr, png.string(), &stats));
    Texture* bc = texture(0x100000, 16, 16, 66, kTarget2D, 1, 1, [](size_t) { return uint8_t(0); });
    EXPECT_FALSE(dump_texture(bc, (dir / "bc.png").string(), nullptr))
        << "no dump size for block-compressed images";
    EXPECT_FALSE(fs::exists(dir / "bc.png"));
}

TEST_F(TextureSnapshots, ReadBackRetilesEveryLevelAndLayerIntoTheStorage) {
    // Adding i >> 8 keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256 is
    // 1. Swapped rows, levels or layers would otherwise look alike.
    Texture* t =
        texture(0, 32, 16, 37, kTarget2DArray, 3, 2, [](size_t i) { return uint8_t(i * 13 + (i >> 8)); });
    const TextureLayout layout = compute_texture_layout(t->desc);
    const size_t bytes = layout.layer_size * layout.layer_count;
    const std::vector<uint8_t> stored(storage.bytes, storage.bytes + bytes);
    // The expected bytes are saved first and then overwritten, so a match can only come from the
    // image. A byte the read-back missed would keep 0xEE.
    std::memset(storage.bytes, 0xEE, bytes);
    ASSERT_TRUE(download_texture(t));
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), storage.bytes))
        << "the image's content, tiled as the console stores it";

    // The fill is repeated so that anything written by the refused call would show. Setting
    // `dirty` stands for a CPU write that has not reached the image yet, and a read-back would
    // destroy it.
    std::memset(storage.bytes, 0xEE, bytes);
    t->dirty.store(1);
    EXPECT_FALSE(download_texture(t)) << "the CPU's newer bytes stay";
    EXPECT_EQ(storage.bytes[0], 0xEE);
    EXPECT_EQ(storage.bytes[bytes - 1], 0xEE);
    EXPECT_FALSE(download_texture(nullptr));
}

} // namespace
