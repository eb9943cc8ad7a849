// Uploads of ASTC textures on lavapipe under the validation layer:
// - an image is made BC5 when a BC5 cache entry serves its content, and uploaded from that
//   entry; once the content changes to one without an entry, the image is remade as BC7 and
//   transcoded (near astcenc's decode); the two BC5 failures carry their exact messages;
// - a large background result is copied into the image from the worker's staging buffer,
//   not through the staging ring;
// - during loading screens, textures whose preparation is done are uploaded ahead, others wait
//   for a later present, and nothing is uploaded ahead outside loading screens.
#include "astc_tool_support.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture_cache_file.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_prep_worker.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_uploads_ahead.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_gpu_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/support/vk_test_support.h"

using namespace zelk::nvn;
using namespace nvn_test;

namespace {

constexpr int32_t kAstc8x8 = 128;

// Each test gets a device, a 4 MiB pool and two 64x64 pictures encoded by astcenc. The path is
// guest memory, then the texture's content key, then an upload into the Vulkan image, which
// refresh_and_read brings back as raw blocks. Tests set the cache path themselves before they turn
// the cache on.
class TextureUploads : public ::testing::Test {
  protected:
    gputest::AstcAsBc7 astc_as_bc7;
    static void SetUpTestSuite() { nvn_test::install_procs(); }
    void SetUp() override {
        device = vktest::make_device();
        ASSERT_TRUE(device);
        set_render_device(device.get());
        ASSERT_EQ(make_pool(c, pool, storage, kUncached), 1u);
        dir = astc_test::scratch("uploads");
        astc_test::draw_images(dir, {"64x64"});
        // The order fixes the indices the tests use: blocks[0] and refs[0] are the opaque picture,
        // blocks[1] and refs[1] the one with alpha. The refs hold astcenc's own decode, the
        // yardstick for a transcode.
        for (const char* kind : {"opaque", "alpha"}) {
            const auto astc = dir / (std::string(kind) + ".astc"), ktx = dir / (std::string(kind) + ".ktx");
            ASSERT_TRUE(
                astc_test::astcenc_round(dir / (std::string(kind) + "_64x64.tga"), astc, ktx, "8x8", false));
            blocks.push_back(astc_test::read_astc(astc).blocks);
            refs.push_back(astc_test::read_ktx_rgba8(ktx));
        }
    }
    // The textures go first, while the device and the pool they live in still exist.
    void TearDown() override {
        for (GameStruct* t : made)
            finalize_texture(c, *t);
        end_device_test(device, c, pool);
    }
    // A 64x64 ASTC 8x8 texture at the pool offset holding the given blocks.
    Texture* texture(uint64_t offset, const std::vector<uint8_t>& content) {
        GameStruct& t = G();
        EXPECT_EQ(init_texture(c, t, Builder(at(&pool), int64_t(offset), 64, 64, kAstc8x8)), 1u);
        made.push_back(&t);
        Texture* tex = texture_of(t);
        write(tex, content);
        return tex;
    }
    // Takes blocks in linear order and lays them out block-linear in guest memory. It does not
    // tell the texture, so a test that changes content after a refresh must call texture_written
    // as well.
    static void write(Texture* t, const std::vector<uint8_t>& content) {
        const TextureLayout l = compute_texture_layout(t->desc);
        untile_region(l, l.levels[0], content.data(),
                      reinterpret_cast<uint8_t*>(t->host_address) + l.levels[0].block_linear_offset);
    }
    // The cache key and path of the texture's content at the BC7 preset.
    std::pair<uint64_t, std::string> entry_of(const Texture* t) {
        const TextureLayout l = compute_texture_layout(t->desc);
        const uint64_t key = texture_cache_key(reinterpret_cast<const uint8_t*>(t->host_address),
                                               size_t(std::min(t->storage_size, l.storage_size)), l,
                                               t->desc.format, read_bc7_quality());
        return {key, bc7_cache_path(cache, key)};
    }
    // Refreshes the texture in one submission and reads level 0's 16x16 blocks back.
    std::vector<uint8_t> refresh_and_read(Texture* t) {
        // Runs the content path as a frame would, in a submission of its own. The result is empty
        // when the texture gets no GPU record.
        gpu::TexGpu* g = ensure_texture_gpu(t);
        if (!g) return {};
        Frame frame;
        frame.replay = &replay_state();
        frame.serial = 1;
        zelk::gfx::Buffer readback;
        // A 64x64 image has 16 by 16 blocks of 16 bytes, 4096 in all, for BC5 and BC7 alike, so
        // one buffer size serves either format.
        EXPECT_EQ(zelk::gfx::alloc_buffer(*device, 16 * 16 * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                          zelk::gfx::BUFFER_READBACK, readback, "test readback"),
                  VK_SUCCESS);
        EXPECT_TRUE(zelk::gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            frame.cmd = cmd;
            ensure_texture_content(t, frame);
            // Read again because the refresh may have changed what the texture holds; the pointer
            // fetched at the start served just the null check. Without valid content nothing is
            // copied.
            gpu::TexGpu* now = t->gpu;
            if (!now || !now->content_valid) return;
            to_transfer_src(cmd, *now);
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            // The extent is in texels even for a compressed image, and the zero row length means
            // the blocks arrive tightly packed.
            r.imageExtent = {64, 64, 1};
            zelk::gfx::vk_entry_points.vkCmdCopyImageToBuffer(
                cmd, now->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &r);
        }));
        drain_render_jobs();
        // The upload may have read from these buffers, so they are freed after the submission and
        // not while it is being recorded.
        for (zelk::gfx::Buffer& b : frame.transient)
            zelk::gfx::free_buffer(*device, b);
        return take_readback(*device, readback);
    }
    std::unique_ptr<zelk::gfx::Device> device;
    GuestContext c{};
    Storage storage{4ull << 20};
    GameStruct& pool = G();
    std::vector<GameStruct*> made;
    std::filesystem::path dir;
    std::string cache;
    std::vector<std::vector<uint8_t>> blocks, refs;
};

// BC5 blocks whose red and green endpoints follow the block index: every texel of block i is
// (i, 255 - i).
zelk::nvn::CacheContent bc5_content(const TextureLayout& l) {
    CacheContent content;
    content.format = VK_FORMAT_BC5_UNORM_BLOCK;
    content.levels = block_level_table(l, 16);
    content.data.assign(16 * 16 * 16, 0);
    for (size_t i = 0; i < 256; ++i) {
        uint8_t* b = &content.data[i * 16];
        // A BC5 block is two 8-byte halves, red then green, each starting with its two endpoints.
        // The index bits stay zero from the fill above, so each texel takes the first endpoint:
        // block 3 is (3, 252) throughout.
        b[0] = b[1] = uint8_t(i);
        b[8] = b[9] = uint8_t(255 - i);
    }
    return content;
}

// The background preparation ends with the test, and its workers are let go.
struct PrepEnds {
    // As a destructor this also runs when an assertion leaves the test early. The tests declare it
    // after their settings, so it is destroyed first and the shutdown still sees those settings.
    // Held workers are let go before they are shut down.
    ~PrepEnds() {
        zelk::nvn::set_pacing_off_for_loading(false);
        texprep_hold_workers(false);
        texprep_shutdown();
    }
};

} // namespace

TEST_F(TextureUploads, ABc5EntryMakesABc5ImageAndChangedContentRemakesItAsBc7) {
    cache = (dir / "cache").string();
    texprep_shutdown();
    const auto log = vktest::open_test_log();
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()}, {"nvn", "tex_prep", "false"}};
    PrepEnds ends;
    Texture* t = texture(0, blocks[0]);
    const CacheContent bc5 = bc5_content(compute_texture_layout(t->desc));
    const auto [key, path] = entry_of(t);
    // The entry is filed under the key of the content now in memory, which is how the first
    // refresh finds it.
    ASSERT_TRUE(write_cache_file(path, key, bc5));

    const std::vector<uint8_t> first = refresh_and_read(t);
    ASSERT_TRUE(t->gpu);
    EXPECT_EQ(t->gpu->format, uint32_t(VK_FORMAT_BC5_UNORM_BLOCK));
    EXPECT_EQ(first, bc5.data) << "the entry's blocks, as lavapipe stores them";
    EXPECT_NE(vktest::log_text(log).find("BC5 data from cache " + path), std::string::npos);

    // New content without a BC5 entry: the same record gets a BC7 image and the transcode.
    gpu::TexGpu* record = t->gpu;
    write(t, blocks[1]);
    texture_written(t);
    const std::vector<uint8_t> second = refresh_and_read(t);
    EXPECT_EQ(t->gpu, record);
    EXPECT_EQ(t->gpu->format, uint32_t(VK_FORMAT_BC7_UNORM_BLOCK));
    EXPECT_EQ(t->image_format.load(), uint32_t(VK_FORMAT_BC7_UNORM_BLOCK));
    const std::string text = vktest::log_text(log);
    EXPECT_NE(
        text.find(
            "BC5 image remade as VkFormat 145 (64x64, 1 levels, 1 layers): content has no BC5 cache entry"),
        std::string::npos);
    EXPECT_NE(text.find("ASTC -> BC7 64x64"), std::string::npos);
    ASSERT_EQ(second.size(), 16u * 16 * 16);
    std::vector<uint8_t> back(64 * 64 * 4);
    for (uint32_t b = 0; b < 256; ++b) {
        uint8_t texels[64];
        ASSERT_TRUE(bc7::decode_block(&second[b * 16], texels));
        // Puts texel i of block b at its place in the picture. Block 17 is in column 1 of row 1,
        // so its texel 5 lands at x = 5, y = 5, which is pixel 325.
        for (int i = 0; i < 16; ++i)
            std::memcpy(&back[(((b / 16) * 4 + i / 4) * 64 + (b % 16) * 4 + i % 4) * 4], texels + i * 4, 4);
    }
    // ASTC and BC7 are both lossy, so the transcode is held to a PSNR against astcenc's decode and
    // not to equal bytes.
    EXPECT_GT(astc_test::psnr(refs[1].data(), back.data(), 64 * 64, 4), 35.0);
}

// Calls the preparation directly and passes BC5 as the image's format, so no image has to exist.
// The two textures differ in content, so the entry written for one cannot serve the other.
TEST_F(TextureUploads, PreparationOfABc5ImageWithoutAUsableEntryAsksForTheRemake) {
    cache = (dir / "cache").string();
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()}};
    Texture* missing = texture(0, blocks[1]);
    Texture* truncated = texture(1 << 20, blocks[0]);
    const auto [key, path] = entry_of(truncated);
    ASSERT_TRUE(write_cache_file(path, key, bc5_content(compute_texture_layout(truncated->desc))));
    // Cuts off one block's worth of bytes: the file is still found under its key but can no longer
    // be read in full.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 16);
    const struct {
        Texture* t;
        const char* message;
    } rows[] = {
        {missing, "the image is BC5 but there is no BC5 cache entry for this content"},
        {truncated, "the BC5 cache entry could not be read"},
    };
    for (const auto& r : rows) {
        PreparedTexture p;
        EXPECT_FALSE(prepare_texture_content(*r.t, VK_FORMAT_BC5_UNORM_BLOCK, p));
        EXPECT_EQ(p.error, r.message);
        // The flag is what lets a caller tell these two failures, which a remake as BC7 can cure,
        // from others.
        EXPECT_TRUE(p.needs_bc5_remake) << r.message;
    }
}

TEST_F(TextureUploads, LargeBackgroundResultsAreCopiedFromTheWorkersStagingBuffer) {
    cache = (dir / "cache").string();
    texprep_shutdown();
    // The limits are set so low that a 4 KiB result counts as large: 0 KiB sends the small texture
    // to the background, and 1 KiB makes its result go to a staging buffer.
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()},
                                     {"nvn", "tex_prep_min_kb", "0"},
                                     {"nvn", "tex_prep_threads", "1"},
                                     {"nvn", "tex_prep_stage_kb", "1"}};
    PrepEnds ends;
    // Held before the first use, so that the job is sure to be still queued when its state is
    // checked.
    texprep_hold_workers(true);
    Texture* t = texture(0, blocks[0]);
    ASSERT_EQ(refresh_and_read(t).size(), 16u * 16 * 16) << "a stand-in while the job waits";
    ASSERT_EQ(texprep::state_of(t), texprep::kQueued);
    const uint64_t staged_before = texprep_staged_bytes();
    texprep_hold_workers(false);
    // Bounded so a lost wake-up fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!t->dirty.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    ASSERT_TRUE(t->dirty.load());
    EXPECT_EQ(texprep_staged_bytes() - staged_before, 16u * 16 * 16)
        << "the 4 KiB result went to a staging buffer";

    const uint64_t ring = staging_ring_bytes(), own = staging_own_bytes();
    const std::vector<uint8_t> got = refresh_and_read(t);
    EXPECT_EQ(staging_ring_bytes(), ring) << "not copied through the ring";
    EXPECT_EQ(staging_own_bytes(), own);
    EXPECT_EQ(texprep::counters().taken, 1u);
    EXPECT_EQ(t->standin_mark.load(), 0u);
    PreparedTexture fresh;
    // Prepares the same content again on this thread, as the reference for what the background job
    // delivered.
    ASSERT_TRUE(prepare_texture_content(*t, VK_FORMAT_BC7_UNORM_BLOCK, fresh));
    EXPECT_EQ(got, fresh.data);
    // The result's memory must be given up once the texture has taken it, or it would stay counted
    // as held.
    EXPECT_EQ(texprep::held_bytes(), 0u);
}

TEST(UploadsAhead, BudgetClamps) {
    // The budget is kept within 0 to 1000: -5 becomes 0 and 5000 becomes 1000, while values
    // between pass unchanged.
    const std::pair<int64_t, int64_t> rows[] = {{0, 0},   {-5, 0},      {1, 1},
                                                {16, 16}, {1000, 1000}, {5000, 1000}};
    for (auto [in, out] : rows)
        EXPECT_EQ(clamp_load_uploads_ms(in), out) << in;
}

TEST_F(TextureUploads, LoadingScreensUploadFinishedPreparationsAhead) {
    cache = (dir / "cache").string();
    texprep_shutdown();
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()},
                                     {"nvn", "tex_prep_min_kb", "0"},
                                     {"nvn", "tex_prep_threads", "1"}};
    PrepEnds ends;
    // Started by hand because the first request below comes from the test and not from a texture's
    // use.
    ASSERT_TRUE(texprep_init());
    // One deadline covers both waits in this test, so they take 60 seconds together at most.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto wait_ready = [&](Texture* t) {
        while (!texprep_ready(t) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        return texprep_ready(t);
    };
    Texture* done = texture(0, blocks[0]);
    texprep::request(done, false);
    ASSERT_TRUE(wait_ready(done));
    // Its preparation is not done (not even asked for yet).
    Texture* waiting = texture(1 << 20, blocks[1]);

    // Stands in for one present: records the uploads ahead into a submission of its own and
    // returns how many textures were uploaded.
    auto ahead_once = [&] {
        size_t n = 0;
        Frame frame;
        frame.replay = &replay_state();
        frame.serial = 1;
        EXPECT_TRUE(zelk::gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            frame.cmd = cmd;
            n = upload_textures_ahead(frame);
        }));
        drain_render_jobs();
        for (zelk::gfx::Buffer& b : frame.transient)
            zelk::gfx::free_buffer(*device, b);
        return n;
    };
    EXPECT_EQ(ahead_once(), 0u) << "not loading";
    EXPECT_FALSE(done->gpu);
    // Turning pacing off for loading is the switch the upload path goes by; the call before it,
    // with the same finished texture, uploaded nothing.
    zelk::nvn::set_pacing_off_for_loading(true);
    const uint64_t before = textures_uploaded_ahead();
    EXPECT_EQ(ahead_once(), 1u) << "only the finished one";
    ASSERT_TRUE(done->gpu);
    EXPECT_TRUE(done->gpu->content_valid);
    EXPECT_FALSE(done->dirty.load());
    // The image is left ready for sampling, so a later draw can use it without another upload.
    EXPECT_EQ(done->gpu->current_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    EXPECT_FALSE(waiting->gpu && waiting->gpu->content_valid);
    EXPECT_EQ(texprep::counters().taken, 1u);

    texprep::request(waiting, false);
    ASSERT_TRUE(wait_ready(waiting));
    EXPECT_EQ(ahead_once(), 1u) << "its job finished: picked up at a later present";
    // A texture already uploaded ahead must not be picked again while its content is unchanged.
    EXPECT_EQ(ahead_once(), 0u) << "both are current";
    EXPECT_EQ(textures_uploaded_ahead() - before, 2u);

    // What was uploaded ahead is the prepared content, and the next use finds it current.
    PreparedTexture fresh;
    ASSERT_TRUE(prepare_texture_content(*done, VK_FORMAT_BC7_UNORM_BLOCK, fresh));
    EXPECT_EQ(refresh_and_read(done), fresh.data);
    // Still two, one for each texture: the refresh found the image current and took no further
    // result.
    EXPECT_EQ(texprep::counters().taken, 2u);
}
