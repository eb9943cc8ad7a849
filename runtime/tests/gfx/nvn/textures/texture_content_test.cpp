// Texture content following the game's CPU writes, over a real guest heap with the write watch
// and on lavapipe under the validation layer: writes mark exactly the overlapping textures (a
// 100 MiB texture holding smaller ones included), a refresh uploads the untiled storage and
// re-arms it, host-backed textures are zero-filled, depth and multisample targets are never
// refreshed from guest memory, and the revisit list overflows past 4096 entries.
#include "astc_tool_support.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "gfx/nvn/textures/gpu_untile.h"
#include "gfx/nvn/textures/prompt_textures.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture_cache_file.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_prep_worker.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_upgrade.h"
#include "gfx/nvn/textures/texture_write_arm.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_gpu_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/write_watch.h"

using namespace zelk::nvn;
using namespace nvn_test;

namespace {

constexpr uint64_t kHeap = zelk::mem::kHeapRegionBase;
constexpr uint64_t kMiB = 1ull << 20;

uint8_t pattern(uint64_t i) {
    return uint8_t((i * 2654435761u) >> 24);
}

class TextureContent : public ::testing::Test {
  protected:
    gputest::AstcAsBc7 astc_as_bc7;
    static void SetUpTestSuite() {
        ASSERT_TRUE(zelk::mem::heap_create(160 * kMiB));
        ASSERT_TRUE(zelk::mem::heap_commit(0, 160 * kMiB));
        ASSERT_TRUE(zelk::mem::ensure_heap_committed(kHeap, 160 * kMiB));
        nvn_test::install_procs();
    }
    void SetUp() override {
        device = vktest::make_device();
        ASSERT_TRUE(device);
        set_render_device(device.get());
        heap_storage.size = 150 * kMiB;
        heap_storage.bytes = reinterpret_cast<uint8_t*>(kHeap);
        ASSERT_EQ(make_pool(c, pool, heap_storage, kUncached), 1u);
    }
    void TearDown() override {
        for (GameStruct* t : made)
            finalize_texture(c, *t);
        end_device_test(device, c, pool);
    }
    Texture* texture(const Builder& b) {
        GameStruct& t = G();
        EXPECT_EQ(init_texture(c, t, b), 1u);
        made.push_back(&t);
        return texture_of(t);
    }
    // A 96x64 ASTC 8x8 texture at the pool offset holding the file's blocks, refreshed: it must
    // land as BC7; its texels as our check decoder reads them back.
    std::vector<uint8_t> astc_8x8_as_bc7(uint64_t offset, const astc_test::AstcFile& file,
                                         std::vector<std::vector<uint8_t>>* raw = nullptr) {
        Texture* t = texture(Builder(at(&pool), offset, 96, 64, 128)); // RGBA_ASTC_8x8
        const TextureLayout l = compute_texture_layout(t->desc);
        EXPECT_EQ(l.levels[0].linear_size, file.blocks.size());
        untile_region(l, l.levels[0], file.blocks.data(),
                      reinterpret_cast<uint8_t*>(t->host_address) + l.levels[0].block_linear_offset);
        const auto levels = refresh_and_read(t);
        if (raw) *raw = levels;
        std::vector<uint8_t> back(96 * 64 * 4);
        EXPECT_EQ(levels.size(), 1u);
        EXPECT_EQ(t->gpu->format, uint32_t(VK_FORMAT_BC7_UNORM_BLOCK));
        if (levels.size() != 1 || levels[0].size() < 24 * 16 * 16) return back;
        for (uint32_t by = 0; by < 16; ++by)
            for (uint32_t bx = 0; bx < 24; ++bx) {
                uint8_t texels[64];
                EXPECT_TRUE(bc7::decode_block(&levels[0][(by * 24 + bx) * 16], texels));
                for (int i = 0; i < 16; ++i)
                    std::memcpy(&back[((by * 4 + i / 4) * 96 + bx * 4 + i % 4) * 4], texels + i * 4, 4);
            }
        return back;
    }
    // Runs the refresh in one submission, then reads every level back as tight rows.
    std::vector<std::vector<uint8_t>> refresh_and_read(Texture* t) {
        std::vector<std::vector<uint8_t>> levels;
        Frame frame;
        frame.replay = &replay_state();
        frame.serial = 1;
        gpu::TexGpu* g = ensure_texture_gpu(t);
        if (!g) return levels;
        std::vector<zelk::gfx::Buffer> readback(g->level_count);
        EXPECT_TRUE(zelk::gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            frame.cmd = cmd;
            ensure_texture_content(t, frame);
            if (!g->content_valid) return;
            to_transfer_src(cmd, *g);
            for (uint32_t i = 0; i < g->level_count; ++i) {
                const uint32_t w = std::max(g->width >> i, 1u), h = std::max(g->height >> i, 1u);
                // Room for a level of 16-byte 4x4 blocks too (a 1x1 BC7 level is one block).
                const uint64_t bytes =
                    std::max<uint64_t>(uint64_t(w) * h * 4, uint64_t((w + 3) / 4) * ((h + 3) / 4) * 16);
                EXPECT_EQ(zelk::gfx::alloc_buffer(*device, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                  zelk::gfx::BUFFER_READBACK, readback[i], "test readback"),
                          VK_SUCCESS);
                VkBufferImageCopy r{};
                r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
                r.imageExtent = {w, h, 1};
                zelk::gfx::vk_entry_points.vkCmdCopyImageToBuffer(
                    cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback[i].buffer, 1, &r);
            }
        }));
        for (zelk::gfx::Buffer& b : readback) {
            if (!b.buffer) continue;
            levels.push_back(take_readback(*device, b));
        }
        for (zelk::gfx::Buffer& b : frame.transient)
            zelk::gfx::free_buffer(*device, b);
        return levels;
    }
    std::unique_ptr<zelk::gfx::Device> device;
    GuestContext c{};
    Storage heap_storage{0};
    GameStruct& pool = G();
    std::vector<GameStruct*> made;
};

TEST_F(TextureContent, GuestWritesMarkExactlyTheOverlappingTextures) {
    auto* w = texture_heap_watch();
    ASSERT_NE(w, nullptr);
    Texture* big = texture(Builder(at(&pool), 0, 8192, 3200)); // RGBA8, 100 MiB
    ASSERT_EQ(big->storage_size, 100 * kMiB);
    Texture* inside = texture(Builder(at(&pool), 90 * kMiB, 64, 64));
    Texture* after = texture(Builder(at(&pool), 120 * kMiB, 64, 64));
    Texture* further = texture(Builder(at(&pool), 130 * kMiB, 64, 64));
    Texture* all[] = {big, inside, after, further};
    struct Case {
        const char* what;
        uint64_t offset;
        bool marked[4];
    };
    const Case cases[] = {
        {"inside the small texture, 90 MiB into the large one", 90 * kMiB + 100, {true, true, false, false}},
        {"the large one's last byte", 100 * kMiB - 1, {true, false, false, false}},
        {"between the textures", 110 * kMiB, {false, false, false, false}},
        {"inside the texture at 120 MiB", 120 * kMiB + 8192, {false, false, true, false}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (Texture* t : all)
            t->dirty.store(0);
        ASSERT_TRUE(zelk::mem::ww::ww_arm_pages(w, 0, w->pages));
        poll_texture_writes(); // nothing written since the arming
        for (Texture* t : all)
            EXPECT_FALSE(t->dirty.load());
        *reinterpret_cast<volatile uint8_t*>(kHeap + k.offset) = 0x5A;
        poll_texture_writes();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(all[i]->dirty.load() != 0, k.marked[i]) << "texture " << i;
    }
}

TEST_F(TextureContent, ARefreshUploadsTheUntiledStorageAndRearmsIt) {
    Builder b(at(&pool), 140 * kMiB, 256, 256);
    b.put(BuilderOffsets::levels, 3);
    Texture* t = texture(b);
    const TextureLayout l = compute_texture_layout(t->desc);
    // The game's texel data: linear rows placed into block-linear storage.
    std::vector<uint8_t> linear(l.linear_size);
    for (size_t i = 0; i < linear.size(); ++i)
        linear[i] = pattern(i);
    for (const LevelLayout& level : l.levels)
        untile_region(l, level, linear.data() + level.linear_offset,
                      reinterpret_cast<uint8_t*>(t->host_address) + level.block_linear_offset);
    const uint64_t appends = revisit_appends();
    const auto levels = refresh_and_read(t);
    ASSERT_EQ(levels.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto* want = linear.data() + l.levels[i].linear_offset;
        EXPECT_TRUE(std::equal(levels[i].begin(), levels[i].end(), want)) << "level " << i;
    }
    gpu::TexGpu* g = t->gpu;
    EXPECT_TRUE(g->content_valid);
    EXPECT_FALSE(t->dirty.load());
    EXPECT_EQ(g->refreshes, 1u);
    // The refresh re-armed the storage: the next write is noticed.
    *reinterpret_cast<volatile uint8_t*>(t->host_address + 5000) = 1;
    poll_texture_writes();
    EXPECT_TRUE(t->dirty.load());
    EXPECT_GT(revisit_appends(), appends);
}

namespace {
// A 96x64 opaque test image as astcenc 8x8 blocks, and astcenc's own decode of them.
struct OpaqueAstc {
    astc_test::AstcFile file;
    std::vector<uint8_t> ref;
};
OpaqueAstc opaque_astc_8x8(const std::filesystem::path& dir) {
    astc_test::draw_images(dir, {"96x64"});
    const auto astc = dir / "t.astc", ktx = dir / "t.ktx";
    if (!astc_test::astcenc_round(dir / "opaque_96x64.tga", astc, ktx, "8x8", false)) return {};
    return {astc_test::read_astc(astc), astc_test::read_ktx_rgba8(ktx)};
}
} // namespace

// ASTC on lavapipe (no ASTC sampling) lands as BC7 transcoded on the CPU: near astcenc's own
// decode of the same blocks, opaque where the source is.
// With the GPU transcoder on (lavapipe is a CPU device, so auto takes it) the same texture
// lands as BC7 encoded on the GPU: near astcenc's decode, opaque, and not written to the cache.
TEST_F(TextureContent, AstcIsTranscodedToBc7OnTheGpuWhenItsTranscoderIsOn) {
    const auto dir = astc_test::scratch("content_gpu");
    const OpaqueAstc image = opaque_astc_8x8(dir);
    ASSERT_FALSE(image.file.blocks.empty());
    const auto log = vktest::open_test_log();
    const std::string cache = (dir / "cache").string();
    texprep_shutdown();
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()}, {"nvn", "tex_prep", "false"}};
    struct Reset {
        ~Reset() {
            texprep_shutdown();
            reset_astc_gpu(); // its pipelines go before the test's device
        }
    } reset;
    rearm_astc_gpu();
    ASSERT_TRUE(astc_gpu_ready(true));
    std::vector<uint8_t> back;
    ASSERT_NO_FATAL_FAILURE(back = astc_8x8_as_bc7(131 * kMiB, image.file));
    EXPECT_GT(astc_test::psnr(image.ref.data(), back.data(), 96 * 64, 4), 35.0);
    for (size_t i = 3; i < back.size(); i += 4)
        ASSERT_EQ(back[i], 255) << "texel " << i / 4;
    EXPECT_NE(vktest::log_text(log).find("ASTC -> BC7 96x64, 1 levels, 1 layers on the GPU"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
}

TEST_F(TextureContent, AstcIsTranscodedToBc7OnTheCpu) {
    const auto dir = astc_test::scratch("content");
    const OpaqueAstc image = opaque_astc_8x8(dir);
    ASSERT_FALSE(image.file.blocks.empty());
    const auto& file = image.file;
    const auto& ref = image.ref;
    const auto log = vktest::open_test_log();
    const std::string cache = (dir / "cache").string();
    // The render thread transcodes here; the background preparation has its own test.
    texprep_shutdown();
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()}, {"nvn", "tex_prep", "false"}};
    struct Reset {
        ~Reset() { texprep_shutdown(); }
    } reset;
    std::vector<uint8_t> back;
    std::vector<std::vector<uint8_t>> levels;
    ASSERT_NO_FATAL_FAILURE(back = astc_8x8_as_bc7(130 * kMiB, file, &levels));
    ASSERT_EQ(levels.size(), 1u);
    const TextureLayout l = compute_texture_layout(texture_of(*made.back())->desc);
    EXPECT_GT(astc_test::psnr(ref.data(), back.data(), 96 * 64, 4), 40.0);
    for (size_t i = 3; i < back.size(); i += 4)
        ASSERT_EQ(back[i], 255) << "texel " << i / 4;

    // The transcode went into the cache; the same content elsewhere reads it back, and a
    // truncated file is ignored with its warning and transcoded again to the same bytes.
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "cache"))
        if (e.is_regular_file()) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".bc7");
    EXPECT_NE(vktest::log_text(log).find("ASTC -> BC7 96x64, 1 levels, 1 layers"), std::string::npos);
    auto same_content_at = [&](uint64_t offset) {
        Texture* u = texture(Builder(at(&pool), offset, 96, 64, 128));
        untile_region(l, l.levels[0], file.blocks.data(),
                      reinterpret_cast<uint8_t*>(u->host_address) + l.levels[0].block_linear_offset);
        return refresh_and_read(u);
    };
    auto logged_during = [&](uint64_t offset) {
        const size_t before = vktest::log_text(log).size();
        // The read-back buffer is RGBA8-sized: only the BC7 bytes at its front were copied.
        const auto got = same_content_at(offset);
        EXPECT_TRUE(got.size() == 1 &&
                    std::equal(levels[0].begin(), levels[0].begin() + 24 * 16 * 16, got[0].begin()));
        return vktest::log_text(log).substr(before);
    };
    const std::string from_cache = "BC7 data from cache " + files[0].string();
    EXPECT_NE(logged_during(131 * kMiB).find(from_cache), std::string::npos);
    std::filesystem::resize_file(files[0], std::filesystem::file_size(files[0]) - 1);
    const std::string again = logged_during(132 * kMiB);
    EXPECT_NE(again.find("cache file " + files[0].string() + " has the wrong size (truncated?): ignored"),
              std::string::npos);
    EXPECT_NE(again.find("ASTC -> BC7"), std::string::npos);
    EXPECT_NE(logged_during(133 * kMiB).find(from_cache), std::string::npos)
        << "the file was written whole again";
}

// The files of a cache folder.
std::vector<std::filesystem::path> cache_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(dir)) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    return files;
}

// Texels of 4x4-block data of w x h (8-byte BC1 or 16-byte BC7 blocks) as our check decoders
// (matched against lavapipe's decoding elsewhere) read them.
std::vector<uint8_t> decode_blocks(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h, bool bc1) {
    const uint32_t across = (w + 3) / 4, bytes = bc1 ? 8 : 16;
    std::vector<uint8_t> out(size_t(w) * h * 4);
    for (uint32_t by = 0; by < (h + 3) / 4; ++by)
        for (uint32_t bx = 0; bx < across; ++bx) {
            uint8_t texels[64];
            const uint8_t* b = &blocks[(size_t(by) * across + bx) * bytes];
            if (bc1)
                bc7::decode_bc1_block(b, texels);
            else
                EXPECT_TRUE(bc7::decode_block(b, texels));
            for (int i = 0; i < 16; ++i) {
                const uint32_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                if (x < w && y < h) std::memcpy(&out[(size_t(y) * w + x) * 4], texels + i * 4, 4);
            }
        }
    return out;
}

// [gfx] astc_bc = bc1: opaque ASTC lands as BC1 (half of BC7), near astcenc's decode, cached
// under its BC1 key and read back from there; ASTC with alpha stays BC7.
TEST_F(TextureContent, OpaqueAstcIsStoredAsBc1WhenAsked) {
    const auto dir = astc_test::scratch("content_bc1");
    const OpaqueAstc image = opaque_astc_8x8(dir);
    ASSERT_FALSE(image.file.blocks.empty());
    const auto alpha_astc = dir / "a.astc", alpha_ktx = dir / "a.ktx";
    ASSERT_TRUE(astc_test::astcenc_round(dir / "alpha_96x64.tga", alpha_astc, alpha_ktx, "8x8", false));
    const auto alpha = astc_test::read_astc(alpha_astc);
    const auto log = vktest::open_test_log();
    const std::string cache = (dir / "cache").string();
    texprep_shutdown();
    forget_astc_bc_decision();
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()},
                                     {"nvn", "tex_prep", "false"},
                                     {"gfx", "astc_bc", "bc1"},
                                     {"gfx", "astc_gpu", "off"}};
    struct Reset {
        ~Reset() {
            texprep_shutdown();
            forget_astc_bc_decision();
        }
    } reset;
    auto upload = [&](uint64_t offset, const astc_test::AstcFile& f, Texture** made_texture) {
        Texture* t = texture(Builder(at(&pool), offset, 96, 64, 128));
        const TextureLayout l = compute_texture_layout(t->desc);
        untile_region(l, l.levels[0], f.blocks.data(),
                      reinterpret_cast<uint8_t*>(t->host_address) + l.levels[0].block_linear_offset);
        *made_texture = t;
        return refresh_and_read(t);
    };
    Texture* t = nullptr;
    const auto levels = upload(130 * kMiB, image.file, &t);
    ASSERT_EQ(levels.size(), 1u);
    ASSERT_EQ(t->gpu->format, uint32_t(VK_FORMAT_BC1_RGB_UNORM_BLOCK));
    const auto back = decode_blocks(levels[0], 96, 64, true);
    EXPECT_GT(astc_test::psnr(image.ref.data(), back.data(), 96 * 64, 3), 33.0);
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("ASTC storage: BC1 for opaque textures"), std::string::npos);
    EXPECT_NE(text.find("[gfx] astc_bc = bc1: "), std::string::npos);
    EXPECT_NE(text.find("ASTC -> BC1 96x64, 1 levels, 1 layers"), std::string::npos);
    const auto files = cache_files(dir / "cache");
    ASSERT_EQ(files.size(), 1u);
    const TextureLayout l = compute_texture_layout(t->desc);
    const uint64_t key = texture_cache_key(reinterpret_cast<const uint8_t*>(t->host_address),
                                           size_t(l.storage_size), l, t->desc.format, kCacheVariantBc1);
    EXPECT_EQ(files[0], std::filesystem::path(bc7_cache_path(cache, key)));
    EXPECT_EQ(peek_cache_format(files[0].string(), key), uint32_t(VK_FORMAT_BC1_RGB_UNORM_BLOCK));

    const size_t before = vktest::log_text(log).size();
    Texture* again = nullptr;
    const auto second = upload(131 * kMiB, image.file, &again);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(std::equal(levels[0].begin(), levels[0].begin() + 24 * 16 * 8, second[0].begin()));
    EXPECT_NE(vktest::log_text(log).substr(before).find("BC1 data from cache " + files[0].string()),
              std::string::npos);

    Texture* with_alpha = nullptr;
    ASSERT_EQ(upload(132 * kMiB, alpha, &with_alpha).size(), 1u);
    EXPECT_EQ(with_alpha->gpu->format, uint32_t(VK_FORMAT_BC7_UNORM_BLOCK)) << "ASTC with alpha stays BC7";
}

// The input layer's glyph callback redraws small BC7 sRGB textures (encoded again); larger or
// mipmapped ones are left alone, and a new callback prepares the prompt textures again.
TEST_F(TextureContent, PromptGlyphsReplaceSmallBc7SrgbTextures) {
    const auto log = vktest::open_test_log();
    static std::atomic<int> calls{0};
    calls = 0;
    struct Reset {
        ~Reset() { set_prompt_glyph_callback(nullptr, nullptr); }
    } reset;
    set_prompt_glyph_callback(
        [](const GlyphDesc& d, uint8_t* rgba, void*) {
            calls.fetch_add(1);
            for (size_t i = 0; i < size_t(d.width) * d.height; ++i) {
                const uint8_t texel[4] = {10, 200, 30, 255};
                std::memcpy(rgba + i * 4, texel, 4);
            }
            return d.data != nullptr;
        },
        nullptr);
    Texture* glyph = texture(Builder(at(&pool), 0, 128, 128, 78)); // BPTC_UNORM_SRGB
    Texture* wide = texture(Builder(at(&pool), 1 * kMiB, 129, 128, 78));
    Texture* mipmapped = texture(Builder(at(&pool), 2 * kMiB, 64, 64, 78).put(BuilderOffsets::levels, 2));
    const auto levels = refresh_and_read(glyph);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(calls.load(), 1);
    const auto texels = decode_blocks(
        std::vector<uint8_t>(levels[0].begin(), levels[0].begin() + 32 * 32 * 16), 128, 128, false);
    for (size_t i = 0; i < texels.size(); i += 4)
        ASSERT_TRUE(std::abs(texels[i] - 10) <= 1 && std::abs(texels[i + 1] - 200) <= 1 &&
                    std::abs(texels[i + 2] - 30) <= 1)
            << "texel " << i / 4;
    EXPECT_NE(vktest::log_text(log).find("content replaced by the host (128x128 BC7)"), std::string::npos);
    refresh_and_read(wide);
    refresh_and_read(mipmapped);
    EXPECT_EQ(calls.load(), 1) << "129 wide or two levels: not a prompt texture";

    const uint32_t before[3] = {glyph->write_generation.load(), wide->write_generation.load(),
                                mipmapped->write_generation.load()};
    refresh_prompt_textures();
    EXPECT_EQ(glyph->write_generation.load(), before[0] + 1);
    EXPECT_TRUE(glyph->dirty.load());
    EXPECT_EQ(wide->write_generation.load(), before[1]);
    EXPECT_EQ(mipmapped->write_generation.load(), before[2]);
}

// [gfx] astc_quality = high over a fast [nvn] bc7_quality: the texture lands at the fast preset,
// and the upgrade worker writes the high preset's cache file, which the next use of the same
// content reads. The job body refuses what it cannot upgrade and writes nothing when stopped.
TEST_F(TextureContent, FastContentIsUpgradedToTheHighPresetInTheCache) {
    const auto dir = astc_test::scratch("content_upgrade");
    const OpaqueAstc image = opaque_astc_8x8(dir);
    ASSERT_FALSE(image.file.blocks.empty());
    const auto log = vktest::open_test_log();
    const std::string cache = (dir / "cache").string();
    texprep_shutdown();
    stop_upgrades();
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()},
                                     {"nvn", "tex_prep", "false"},
                                     {"gfx", "astc_quality", "high"},
                                     {"nvn", "bc7_quality", "1"},
                                     {"gfx", "astc_gpu", "off"}};
    struct Reset {
        ~Reset() {
            texprep_shutdown();
            stop_upgrades();
        }
    } reset;
    const std::vector<uint8_t> back = astc_8x8_as_bc7(130 * kMiB, image.file);
    EXPECT_GT(astc_test::psnr(image.ref.data(), back.data(), 96 * 64, 4), 40.0);
    Texture* t = texture_of(*made.back());
    const TextureLayout l = compute_texture_layout(t->desc);
    const auto* storage = reinterpret_cast<const uint8_t*>(t->host_address);
    const uint64_t fast_key = texture_cache_key(storage, size_t(l.storage_size), l, t->desc.format, 1);
    const uint64_t high_key = texture_cache_key(storage, size_t(l.storage_size), l, t->desc.format, 3);
    EXPECT_TRUE(std::filesystem::exists(bc7_cache_path(cache, fast_key)));
    ASSERT_FALSE(upgrade_wanted(high_key)) << "the high preset's upgrade was queued";
    while (upgrade_queue().counters().upgraded + upgrade_queue().counters().failed < 1)
        std::this_thread::yield();
    ASSERT_EQ(upgrade_queue().counters().upgraded, 1u);
    const std::string high_path = bc7_cache_path(cache, high_key);
    CacheContent high;
    high.format = VK_FORMAT_BC7_UNORM_BLOCK;
    high.levels = block_level_table(l, 16);
    ASSERT_TRUE(read_cache_file(high_path, high_key, high));
    EXPECT_GT(astc_test::psnr(image.ref.data(), decode_blocks(high.data, 96, 64, false).data(), 96 * 64, 4),
              40.0);
    EXPECT_NE(vktest::log_text(log).find("texture cache upgrade: 96x64, 1 levels, 1 layers at preset 3"),
              std::string::npos);

    const size_t before = vktest::log_text(log).size();
    astc_8x8_as_bc7(131 * kMiB, image.file);
    EXPECT_NE(vktest::log_text(log).substr(before).find("BC7 data from cache " + high_path),
              std::string::npos);

    // The job body itself: already stored, stopped, not ASTC, short data.
    std::atomic<bool> go{false}, stop{true};
    const size_t size = size_t(l.storage_size);
    EXPECT_TRUE(upgrade_texture(storage, size, t->desc, 3, cache, go)) << "the file is there already";
    const auto other = (dir / "other").string();
    EXPECT_FALSE(upgrade_texture(storage, size, t->desc, 2, other, stop));
    EXPECT_TRUE(cache_files(other).empty()) << "a stopped upgrade writes nothing";
    TextureDesc rgba = t->desc;
    rgba.format = 37;
    EXPECT_FALSE(upgrade_texture(storage, size, rgba, 2, other, go));
    EXPECT_FALSE(upgrade_texture(storage, size - 1, t->desc, 2, other, go));
    EXPECT_TRUE(cache_files(other).empty());
    EXPECT_TRUE(upgrade_texture(storage, size, t->desc, 2, other, go));
    EXPECT_EQ(cache_files(other).size(), 1u);
}

// Holds the preparation workers (queued jobs stay queued, so stand-ins show) for the scope;
// then lets them go and shuts the preparation down.
struct HeldWorkers {
    HeldWorkers() { texprep_hold_workers(true); }
    ~HeldWorkers() {
        texprep_hold_workers(false);
        texprep_shutdown();
    }
};

// With the workers held, the first use shows a quick stand-in and queues the job; once they run, the worker's
// result (its cache-only pass misses, its encoding pass runs) is uploaded at the next use, equals a fresh
// preparation (verify mode compares them too) and is counted in the summary. The same content again is
// answered by the cache-only pass.
TEST_F(TextureContent, BackgroundPreparationShowsAStandinUntilItsResultLands) {
    const auto dir = astc_test::scratch("background");
    const OpaqueAstc image = opaque_astc_8x8(dir);
    ASSERT_FALSE(image.file.blocks.empty());
    const auto& file = image.file;
    const auto& ref = image.ref;
    const std::string cache = (dir / "cache").string();
    texprep_shutdown();
    const auto log = vktest::open_test_log();
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()},
                                     {"nvn", "tex_prep_min_kb", "0"},
                                     {"nvn", "tex_prep_threads", "2"},
                                     {"nvn", "tex_prep_verify", "true"}};
    const HeldWorkers held;
    Texture* t = texture(Builder(at(&pool), 134 * kMiB, 96, 64, 128));
    const TextureLayout l = compute_texture_layout(t->desc);
    untile_region(l, l.levels[0], file.blocks.data(),
                  reinterpret_cast<uint8_t*>(t->host_address) + l.levels[0].block_linear_offset);

    const auto standin = refresh_and_read(t);
    ASSERT_EQ(standin.size(), 1u);
    EXPECT_EQ(texprep::state_of(t), texprep::kQueued);
    EXPECT_FALSE(t->dirty.load());
    // One level: the quick stand-in is the whole texture at the fastest preset, opaque.
    uint8_t texels[64];
    EXPECT_NE(vktest::log_text(log).find("ASTC -> BC7 96x64, 1 levels, 1 layers (quick stand-in, preset 0)"),
              std::string::npos);
    const auto quick = decode_blocks(
        std::vector<uint8_t>(standin[0].begin(), standin[0].begin() + 24 * 16 * 16), 96, 64, false);
    for (size_t i = 3; i < quick.size(); i += 4)
        ASSERT_EQ(quick[i], 255) << "an opaque stand-in";
    EXPECT_GT(astc_test::psnr(ref.data(), quick.data(), 96 * 64, 4), 35.0);

    texprep_hold_workers(false);
    // Bounded so a lost wake-up fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!t->dirty.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    ASSERT_TRUE(t->dirty.load()) << "the finished job marks the texture for its next use";
    const auto levels = refresh_and_read(t);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(t->standin_mark.load(), 0u);
    const texprep::Counters n = texprep::counters();
    EXPECT_EQ(n.taken, 1u);
    EXPECT_GE(n.not_ready, 1u);
    PreparedTexture fresh;
    ASSERT_TRUE(prepare_texture_content(*t, VK_FORMAT_BC7_UNORM_BLOCK, fresh));
    ASSERT_EQ(fresh.data.size(), 24u * 16 * 16);
    EXPECT_EQ(std::vector<uint8_t>(levels[0].begin(), levels[0].begin() + 24 * 16 * 16), fresh.data);
    std::vector<uint8_t> back(96 * 64 * 4);
    for (uint32_t by = 0; by < 8; ++by)
        for (uint32_t bx = 0; bx < 24; ++bx) {
            ASSERT_TRUE(bc7::decode_block(&levels[0][(by * 24 + bx) * 16], texels));
            for (int i = 0; i < 16; ++i)
                std::memcpy(&back[((by * 4 + i / 4) * 96 + bx * 4 + i % 4) * 4], texels + i * 4, 4);
        }
    EXPECT_GT(astc_test::psnr(ref.data(), back.data(), 96 * 32, 4), 40.0) << "the top half";
    EXPECT_EQ(n.transcodes, 1u) << "the cache-only pass missed, the encoding pass ran";
    EXPECT_EQ(n.verify_compared, 1u);
    EXPECT_EQ(n.verify_differed, 0u);
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find(", verifying every result"), std::string::npos);
    EXPECT_NE(text.find("scheduled 1, used 0 (waited for 0), stale 0, taken back by the render thread 0, "
                        "stand-in while queued or running 1"),
              std::string::npos)
        << "logged as the job ended";

    // Same content elsewhere: the cache-only pass answers it, nothing is encoded again.
    Texture* u = texture(Builder(at(&pool), 135 * kMiB, 96, 64, 128));
    untile_region(l, l.levels[0], file.blocks.data(),
                  reinterpret_cast<uint8_t*>(u->host_address) + l.levels[0].block_linear_offset);
    // A cache read is quick: the result may land within the render thread's short wait already.
    auto second = refresh_and_read(u);
    if (u->standin_mark.load()) {
        while (!u->dirty.load() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        ASSERT_TRUE(u->dirty.load());
        second = refresh_and_read(u);
    }
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(u->standin_mark.load(), 0u);
    EXPECT_TRUE(std::equal(fresh.data.begin(), fresh.data.end(), second[0].begin()));
    EXPECT_EQ(texprep::counters().transcodes, 1u);
    // Read from the cache by the worker, or by the render thread when it took the job back
    // before the worker came to it (a loaded machine): either way from the cache.
    EXPECT_NE(vktest::log_text(log).find("texture " + std::to_string(u->id) + ": BC7 data from cache"),
              std::string::npos);
}

// [nvn] standin_rows: a split stand-in of 512x512 with 10 levels (its full level 64x64 of
// void-extent blocks, one colour a block) stores 64 of level 0's 128 block rows and is copied
// into the image row by row; lavapipe's image holds the same blocks as the whole-level stand-in.
TEST_F(TextureContent, StandinRowsUploadTheSameImageAsWholeLevels) {
    texprep_shutdown();
    const auto log = vktest::open_test_log();
    gputest::ScopedSettings settings{
        {"nvn", "bc7_cache", ""}, {"nvn", "tex_prep_min_kb", "0"}, {"nvn", "tex_prep_threads", "1"}};
    const HeldWorkers held;
    auto standin_of = [&](uint64_t offset, const char* rows) {
        gputest::ScopedSettings r{{"nvn", "standin_rows", rows}};
        Texture* t =
            texture(Builder(at(&pool), int64_t(offset), 512, 512, 128).put(BuilderOffsets::levels, 10));
        const TextureLayout l = compute_texture_layout(t->desc);
        std::vector<uint8_t> linear(l.linear_size);
        for (size_t b = 0; b * 16 < linear.size(); ++b) {
            const uint64_t lo = 0xFFFFFFFFFFFFFDFCull; // LDR void extent, no extent
            const uint64_t colour = (b * 37) & 0xFF,
                           hi = colour * 257 | uint64_t((b * 11) & 0xFF) * 257 << 16 |
                                uint64_t(b >> 4 & 0xFF) * 257 << 32 | 0xFFFFull << 48;
            std::memcpy(&linear[b * 16], &lo, 8);
            std::memcpy(&linear[b * 16 + 8], &hi, 8);
        }
        for (const LevelLayout& level : l.levels)
            untile_region(l, level, linear.data() + level.linear_offset,
                          reinterpret_cast<uint8_t*>(t->host_address) + level.block_linear_offset);
        auto levels = refresh_and_read(t);
        EXPECT_EQ(texprep::state_of(t), texprep::kQueued) << "the stand-in shows";
        for (size_t i = 0; i < levels.size(); ++i) {
            const uint32_t w = std::max(512u >> i, 1u), blocks = ((w + 3) / 4) * ((w + 3) / 4);
            levels[i].resize(size_t(blocks) * 16);
        }
        return levels;
    };
    const size_t before = vktest::log_text(log).size();
    const auto by_rows = standin_of(136 * kMiB, "true");
    EXPECT_NE(vktest::log_text(log).substr(before).find(
                  "ASTC -> BC7 512x512, 10 levels, 1 layers (quick stand-in, preset 0, rows)"),
              std::string::npos);
    const size_t between = vktest::log_text(log).size();
    const auto whole = standin_of(137 * kMiB, "false");
    EXPECT_NE(vktest::log_text(log).substr(between).find("10 levels, 1 layers (quick stand-in, preset 0): "),
              std::string::npos);
    ASSERT_EQ(by_rows.size(), 10u);
    EXPECT_EQ(by_rows, whole);
}

TEST(TexturePrepSettings, WorkerCountsAndClamps) {
    struct Row {
        int64_t configured;
        unsigned hardware;
        int want;
    } rows[] = {{0, 4, 2},  {0, 12, 4}, {0, 32, 8},  {0, 26, 8},
                {0, 27, 8}, {0, 6, 2},  {40, 4, 40}, {-3, 2, 2}};
    for (const Row& r : rows)
        EXPECT_EQ(texprep_worker_count(r.configured, r.hardware), r.want)
            << r.configured << " " << r.hardware;
    gputest::ScopedSettings s{{"nvn", "tex_prep_mb", "5"}, {"nvn", "tex_prep_min_kb", "-4"}};
    const TexprepSettings t = read_texprep_settings(12);
    EXPECT_EQ(t.budget_bytes, 16ull << 20);
    EXPECT_EQ(t.min_bytes, 0u);
    EXPECT_EQ(t.threads, 4);
}

TEST_F(TextureContent, HostBackedImagesAreZeroFilledAndDepthOrMultisampleNeverRefreshed) {
    GameStruct& dark = G();
    Storage small(1 << 16);
    ASSERT_EQ(make_pool(c, dark, small, kNoAccess), 1u);
    GameStruct& hb = G();
    ASSERT_EQ(init_texture(c, hb, Builder(at(&dark), 1 << 16, 32, 32)), 1u);
    Texture* host_backed = texture_of(hb);
    const auto levels = refresh_and_read(host_backed);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_TRUE(std::all_of(levels[0].begin(), levels[0].end(), [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(host_backed->gpu->content_valid);

    for (auto [format, target] : {std::pair{50, int(kTarget2D)}, std::pair{37, int(kTarget2DMultisample)}}) {
        SCOPED_TRACE(format);
        Texture* t = texture(Builder(at(&pool), 145 * kMiB, 32, 32, format, target));
        EXPECT_TRUE(refresh_and_read(t).empty());
        ASSERT_NE(t->gpu, nullptr);
        EXPECT_FALSE(t->gpu->content_valid);
        EXPECT_TRUE(t->dirty.load());
    }
    finalize_texture(c, hb);
    drain_render_jobs();
    call(c, "nvnMemoryPoolFinalize", {at(&dark)});
}

TEST_F(TextureContent, GpuUntileDeclinesWithItsReasons) {
    struct Row {
        const char* what;
        int32_t w, h, levels, format;
        uint32_t flags;
        const char* reason;
        bool logged;
    };
    const Row rows[] = {
        {"256x256, one level, its pool part not imported", 256, 256, 1, 37, 0, "pool part not imported",
         false},
        {"1024x1024 with two levels", 1024, 1024, 2, 37, 0, "storage, levels or layers", true},
        {"256x256 with two levels", 256, 256, 2, 37, 0, "storage, levels or layers", false},
        {"rows of 520 bytes", 130, 200, 1, 37, 0, "3D or row size", false},
        {"linear rows", 256, 256, 1, 37, kTexLinear, "pitch", false},
    };
    int64_t offset = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto log_path = vktest::open_test_log();
        Builder b(at(&pool), offset, r.w, r.h, r.format);
        b.put(BuilderOffsets::levels, r.levels).put(BuilderOffsets::flags, r.flags);
        offset += 8 << 20;
        Texture* t = texture(b);
        gpu::TexGpu* g = ensure_texture_gpu(t);
        ASSERT_NE(g, nullptr);
        Frame frame;
        frame.replay = &replay_state();
        const char* reason = nullptr;
        EXPECT_FALSE(gpu_untile_impl(*t, *g, frame, false, &reason));
        EXPECT_STREQ(reason, r.reason);
        EXPECT_EQ(vktest::log_text(log_path).find("GPU untile not used") != std::string::npos, r.logged);
    }
}

TEST(TextureRevisit, TheListOverflowsPastItsLimit) {
    take_revisit_list();
    Texture* fake = reinterpret_cast<Texture*>(0x1000);
    for (size_t i = 0; i < kRevisitLimit; ++i)
        queue_prepared_texture(fake);
    RevisitList full = take_revisit_list();
    EXPECT_EQ(full.textures.size(), kRevisitLimit);
    EXPECT_FALSE(full.overflow);
    for (size_t i = 0; i < kRevisitLimit + 1; ++i)
        queue_prepared_texture(fake);
    RevisitList over = take_revisit_list();
    EXPECT_TRUE(over.textures.empty());
    EXPECT_TRUE(over.overflow);
    EXPECT_FALSE(take_revisit_list().overflow);
}

} // namespace

namespace {
bool page_armed(zelk::mem::ww::WatchRegion* w, uint64_t address) {
    const uint64_t page = (address - w->base) / 4096;
    return (w->armed[page / 64].load() >> (page % 64)) & 1;
}
} // namespace

// The game writes between the upload (its hash) and the worker's arming: the worker's hash
// differs, so the texture is reported written, once, and counted; a later arm with the new
// hash reports nothing. The pages end up armed either way.
TEST_F(TextureContent, DeferredArmingReportsAWriteBeforeItTookEffectOnce) {
    auto* w = texture_heap_watch();
    ASSERT_NE(w, nullptr);
    Texture* t = texture(Builder(at(&pool), 140 * kMiB, 64, 64));
    ASSERT_TRUE(t->write_watched);
    uint64_t hash = 0;
    ASSERT_TRUE(texture_storage_hash(*t, &hash));
    volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(t->host_address);
    bytes[100] = uint8_t(bytes[100] ^ 0x5A); // before the arm takes effect
    t->dirty.store(0);
    const uint64_t rewritten = tex_rewritten_before_arm_counter().load(),
                   arms = tex_arms_async_counter().load();
    arm_write_watch(t, false, true, hash);
    wait_for_write_arms();
    EXPECT_EQ(tex_rewritten_before_arm_counter().load(), rewritten + 1);
    EXPECT_EQ(tex_arms_async_counter().load(), arms + 1);
    EXPECT_TRUE(t->dirty.load());
    EXPECT_TRUE(page_armed(w, t->host_address));
    EXPECT_TRUE(page_armed(w, t->host_address + t->storage_size - 1));
    ASSERT_TRUE(texture_storage_hash(*t, &hash));
    t->dirty.store(0);
    arm_write_watch(t, false, true, hash);
    wait_for_write_arms();
    EXPECT_EQ(tex_rewritten_before_arm_counter().load(), rewritten + 1);
    EXPECT_FALSE(t->dirty.load());
}

// Two requests for one texture before the worker runs: only the newer is armed. A texture the
// GPU rendered to is never armed, at once or deferred.
TEST_F(TextureContent, ANewerArmRequestWinsAndRenderedTexturesAreNotArmed) {
    auto* w = texture_heap_watch();
    ASSERT_NE(w, nullptr);
    Texture* t = texture(Builder(at(&pool), 141 * kMiB, 64, 64));
    uint64_t hash = 0;
    ASSERT_TRUE(texture_storage_hash(*t, &hash));
    const uint64_t arms = tex_arms_async_counter().load();
    hold_write_arms(true);
    arm_write_watch(t, false, true, hash);
    arm_write_watch(t, false, true, hash);
    hold_write_arms(false);
    wait_for_write_arms();
    EXPECT_EQ(tex_arms_async_counter().load(), arms + 1);
    EXPECT_TRUE(page_armed(w, t->host_address));

    volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(t->host_address);
    bytes[0] = uint8_t(bytes[0] ^ 1); // the write opens the page again
    ASSERT_FALSE(page_armed(w, t->host_address));
    ArmRange range;
    EXPECT_FALSE(texture_arm_range(*t, true, range));
    arm_now(t, true);
    arm_write_watch(t, true, true, hash);
    wait_for_write_arms();
    EXPECT_FALSE(page_armed(w, t->host_address));
    EXPECT_EQ(tex_arms_async_counter().load(), arms + 1);
    arm_now(t, false);
    EXPECT_TRUE(page_armed(w, t->host_address));
}
