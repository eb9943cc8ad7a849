// Queued GPU transcodes of the game's textures on lavapipe (validation layer with
// synchronization validation on, silent), on the frame's queue and on the async path (through
// the test seam that makes queue 0 the async queue): a 4096x4096 ASTC 8x8 texture shows its
// stand-in, lands over several presents within the budget and is then near the CPU transcode
// of the same blocks; a texture rewritten before its turn or while in flight is dropped without
// its image being touched; with every submission slot in flight the work waits; GPU results
// stored in the texture cache are read by a second run instead of being transcoded again.
#include "astc_tool_support.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/astc_gpu_cache_writer.h"
#include "gfx/nvn/textures/astc_gpu_pipelines.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "gfx/nvn/textures/gpu_untile.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_prep_worker.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_upgrade.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_gpu_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/support/vk_test_support.h"
#include "guest/address_space.h"
#include "guest/heap.h"

using namespace zelk::nvn;
using namespace nvn_test;

namespace {

constexpr uint64_t kHeap = zelk::mem::kHeapRegionBase;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kPresentNs = 16'700'000;

// A 512x512 opaque image as astcenc 8x8 blocks, its astcenc decode and our CPU transcode's
// texels (astcenc's decode encoded by our BC7 encoder, as read back).
struct Tile {
    astc_test::AstcFile file;
    std::vector<uint8_t> ref, cpu;
};

Tile make_tile(const std::filesystem::path& dir) {
    Tile t;
    astc_test::draw_images(dir, {"512x512"});
    if (!astc_test::astcenc_round(dir / "opaque_512x512.tga", dir / "t.astc", dir / "t.ktx", "8x8", false))
        return t;
    t.file = astc_test::read_astc(dir / "t.astc");
    t.ref = astc_test::read_ktx_rgba8(dir / "t.ktx");
    std::vector<uint8_t> bc7(128 * 128 * 16);
    uint32_t kind = 0;
    const AstcImageDesc d{kTfAstc, 512, 512, 8, 8};
    if (astc_transcode(&d, t.file.blocks.data(), t.file.blocks.size(), Bc7Options{}, &kind, bc7.data(),
                       bc7.size(), nullptr) != kTranscodeOk)
        return {};
    t.cpu.resize(512 * 512 * 4);
    for (uint32_t b = 0; b < 128 * 128; ++b) {
        uint8_t texels[64];
        bc7::decode_block(&bc7[b * 16], texels);
        for (int i = 0; i < 16; ++i)
            std::memcpy(&t.cpu[(((b / 128) * 4 + i / 4) * 512 + (b % 128) * 4 + i % 4) * 4], texels + i * 4,
                        4);
    }
    return t;
}

class QueueFixture : public ::testing::Test {
  protected:
    virtual bool async() const = 0;
    // The GPU transcoder makes BC7; lavapipe's small heap would store opaque ASTC as BC1.
    gputest::AstcAsBc7 as_bc7;
    static void SetUpTestSuite() {
        ASSERT_TRUE(zelk::mem::heap_create(48 * kMiB));
        ASSERT_TRUE(zelk::mem::heap_commit(0, 48 * kMiB));
        ASSERT_TRUE(zelk::mem::ensure_heap_committed(kHeap, 48 * kMiB));
        install_procs();
    }
    void SetUp() override {
        device = vktest::make_device();
        ASSERT_TRUE(device);
        set_render_device(device.get());
        heap_storage.size = 40 * kMiB;
        heap_storage.bytes = reinterpret_cast<uint8_t*>(kHeap);
        ASSERT_EQ(make_pool(c, pool, heap_storage, kUncached), 1u);
        texprep_shutdown();
        auto pci = zelk::gfx::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
        pci.queueFamilyIndex = device->queue_family;
        auto fci = zelk::gfx::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        ASSERT_EQ(vk().vkCreateCommandPool(device->device, &pci, nullptr, &frame_pool), VK_SUCCESS);
        ASSERT_EQ(vk().vkCreateFence(device->device, &fci, nullptr, &frame_fence), VK_SUCCESS);
        arm();
    }
    // The set-up with the settings of now; the async path through queue 0 when the case asks.
    // The budget is fixed: 8 ms of estimated GPU time a present at the start rate whatever the
    // passes measure or the presents' intervals are (a loaded machine changes neither), and no
    // hand-off to the CPU. Chunks are planned at that rate too (about 2 ms each): four a present.
    void arm() {
        rearm_astc_gpu();
        ASSERT_TRUE(astc_gpu_ready(true));
        ASSERT_TRUE(astc_gpu_pipelines());
        astc_gpu_pipelines()->use_queue0_as_async_for_tests(async());
        AstcBudgetSettings fixed;
        fixed.frame_ms = 1000; // never below the cap
        fixed.load_ms = 0;     // no load windows
        fixed.cap_ms = 8;
        fixed.handoff_ms = 0;
        fixed.gpu_auto = false;
        fixed.fixed_rate = true;
        astc_gpu_state().budget().restart_for_tests(fixed);
    }
    void TearDown() override {
        reset_astc_gpu(); // the queue's texture references and the pipelines go first
        texprep_shutdown();
        if (frame_fence) vk().vkDestroyFence(device->device, frame_fence, nullptr);
        if (frame_pool) vk().vkDestroyCommandPool(device->device, frame_pool, nullptr);
        for (GameStruct* t : made)
            finalize_texture(c, *t);
        end_device_test(device, c, pool);
    }
    // An ASTC 8x8 texture of w x h whose storage holds the tile repeated.
    Texture* tiled_texture(uint64_t offset, uint32_t w, uint32_t h, const astc_test::AstcFile& tile) {
        GameStruct& s = G();
        EXPECT_EQ(init_texture(c, s, Builder(at(&pool), int64_t(offset), int32_t(w), int32_t(h), 128)), 1u);
        made.push_back(&s);
        Texture* t = texture_of(s);
        const TextureLayout l = compute_texture_layout(t->desc);
        const uint32_t across = w / 8, down = h / 8, tile_across = tile.width / 8,
                       tile_down = tile.height / 8;
        std::vector<uint8_t> blocks(size_t(across) * down * 16);
        for (uint32_t by = 0; by < down; ++by)
            for (uint32_t bx = 0; bx < across; ++bx)
                std::memcpy(&blocks[(size_t(by) * across + bx) * 16],
                            &tile.blocks[((by % tile_down) * tile_across + bx % tile_across) * 16], 16);
        untile_region(l, l.levels[0], blocks.data(),
                      reinterpret_cast<uint8_t*>(t->host_address) + l.levels[0].block_linear_offset);
        return t;
    }
    // One submission: the content synchronisation when refresh is set, then level 0 read back.
    std::vector<uint8_t> read_level0(Texture* t, bool refresh) {
        Frame frame;
        frame.replay = &replay_state();
        frame.serial = ++serial;
        gpu::TexGpu* g = ensure_texture_gpu(t);
        zelk::gfx::Buffer readback;
        EXPECT_TRUE(zelk::gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            frame.cmd = cmd;
            if (refresh) ensure_texture_content(t, frame);
            if (!g->content_valid) return;
            const uint32_t layout = g->current_layout;
            to_transfer_src(cmd, *g);
            EXPECT_EQ(zelk::gfx::alloc_buffer(*device, uint64_t(g->width) * g->height,
                                              VK_BUFFER_USAGE_TRANSFER_DST_BIT, zelk::gfx::BUFFER_READBACK,
                                              readback, "test readback"),
                      VK_SUCCESS);
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {g->width, g->height, 1};
            zelk::gfx::vk_entry_points.vkCmdCopyImageToBuffer(
                cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &r);
            // Back in the layout the texture code left it in, for the queued passes.
            to_layout(cmd, *g, layout, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                      VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                      VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        }));
        for (zelk::gfx::Buffer& b : frame.transient)
            zelk::gfx::free_buffer(*device, b);
        return readback.buffer ? take_readback(*device, readback) : std::vector<uint8_t>{};
    }
    // The set-up again with GPU results stored under the folder (for the rest of the test).
    void store_gpu_results(const std::string& folder) {
        caching.reset(); // the old scope's end takes its keys away
        caching = std::make_unique<gputest::ScopedSettings>(
            std::initializer_list<std::tuple<const char*, const char*, const char*>>{
                {"nvn", "bc7_cache", folder.c_str()},
                {"nvn", "tex_prep", "false"},
                {"gfx", "astc_gpu", "on"},
                {"gfx", "astc_gpu_cache", "on"}});
        reset_astc_gpu();
        arm();
    }
    static const zelk::gfx::VkEntryPoints& vk() { return zelk::gfx::vk_entry_points; }
    // One present as the render thread makes it: the pump records into the frame, and the
    // frame's submission waits on the timeline value its landings asked for (the CPU waits
    // only for the frame, as the test's stand-in for the frame's completion). frame_serial 0
    // takes the next serial.
    void present(uint64_t present_serial, uint64_t now_ns, uint64_t frame_serial = 0) {
        SubmitSlot slot;
        Frame frame;
        frame.replay = &replay_state();
        frame.serial = frame_serial ? frame_serial : ++serial;
        frame.slot = &slot;
        auto ai =
            zelk::gfx::vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        ai.commandPool = frame_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        ASSERT_EQ(vk().vkAllocateCommandBuffers(device->device, &ai, &frame.cmd), VK_SUCCESS);
        auto bi = zelk::gfx::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk().vkBeginCommandBuffer(frame.cmd, &bi);
        astc_gpu_state().pump(present_serial, now_ns, &frame);
        vk().vkEndCommandBuffer(frame.cmd);
        auto cbi =
            zelk::gfx::vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
        cbi.commandBuffer = frame.cmd;
        auto wait = zelk::gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
        wait.semaphore = slot.wait_semaphore;
        wait.value = slot.wait_value;
        wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        auto si = zelk::gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cbi;
        si.waitSemaphoreInfoCount = slot.wait_value ? 1 : 0;
        si.pWaitSemaphoreInfos = &wait;
        frames_waiting += slot.wait_value != 0;
        {
            std::lock_guard lock(device->queue_mutex);
            ASSERT_EQ(vk().vkQueueSubmit2(device->queue, 1, &si, frame_fence), VK_SUCCESS);
        }
        ASSERT_EQ(zelk::gfx::bounded_fence_wait(device->device, frame_fence, "test frame"), VK_SUCCESS);
        vk().vkResetFences(device->device, 1, &frame_fence);
        vk().vkFreeCommandBuffers(device->device, frame_pool, 1, &frame.cmd);
        for (zelk::gfx::Buffer& b : frame.transient)
            zelk::gfx::free_buffer(*device, b);
    }
    // Presents 16.7 ms apart until the queue is empty and (async) the last result has landed
    // and its frame completed; checks that each present moves at least one chunk, and more only
    // within its budget. Returns the presents made.
    int present_until_landed(uint64_t& present_serial, uint64_t& now) {
        AstcGpuTranscoder& s = astc_gpu_state();
        const uint64_t landed = s.budget().stats.async_landed;
        int presents = 0;
        while ((s.queued() || (async() && s.budget().stats.async_landed == landed)) && presents < 300) {
            const size_t before = s.queued() ? s.last_queued()->progress : 0;
            const bool had_work = s.queued();
            present(++present_serial, now += kPresentNs);
            ++presents;
            if (!had_work || !s.queued()) continue;
            const size_t ran = s.last_queued()->progress - before;
            EXPECT_GE(ran, 1u) << "present " << presents;
            if (ran > 1) {
                EXPECT_LE(s.budget().spent_ms(), s.budget().present_budget_ms(true) + 1e-9)
                    << "present " << presents;
            }
        }
        present(++present_serial, now += kPresentNs); // the landing frame has completed: timing, read-back
        return presents;
    }
    static std::vector<uint8_t> texels_of(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h,
                                          bool bc1 = false) {
        std::vector<uint8_t> out(size_t(w) * h * 4);
        const uint32_t across = w / 4, bytes = bc1 ? 8 : 16;
        for (uint32_t b = 0; b < across * (h / 4) && (b + 1) * bytes <= blocks.size(); ++b) {
            uint8_t texels[64];
            if (bc1)
                bc7::decode_bc1_block(&blocks[b * 8], texels);
            else
                EXPECT_TRUE(bc7::decode_block(&blocks[b * 16], texels)) << "block " << b;
            for (int i = 0; i < 16; ++i)
                std::memcpy(&out[((size_t(b / across) * 4 + i / 4) * w + (b % across) * 4 + i % 4) * 4],
                            texels + i * 4, 4);
        }
        return out;
    }
    static std::vector<uint8_t> tiled(const std::vector<uint8_t>& tile, uint32_t tw, uint32_t w, uint32_t h) {
        std::vector<uint8_t> out(size_t(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; x += tw)
                std::memcpy(&out[(size_t(y) * w + x) * 4], &tile[size_t(y % tw) * tw * 4], tw * 4);
        return out;
    }

    std::unique_ptr<zelk::gfx::Device> device;
    GuestContext c{};
    Storage heap_storage{0};
    GameStruct& pool = G();
    std::vector<GameStruct*> made;
    uint64_t serial = 0;
    VkCommandPool frame_pool = VK_NULL_HANDLE;
    VkFence frame_fence = VK_NULL_HANDLE;
    int frames_waiting = 0;
    std::unique_ptr<gputest::ScopedSettings> caching;
};

// The same cases on the frame's queue and on the async path.
class AstcGpuTextures : public QueueFixture, public ::testing::WithParamInterface<bool> {
  protected:
    bool async() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Queues, AstcGpuTextures, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "AsyncQueue" : "FramesQueue";
                         });

class AstcGpuAsync : public QueueFixture {
  protected:
    bool async() const override { return true; }
};
class AstcGpuQueueRoute : public QueueFixture {
  protected:
    bool async() const override { return false; }
};

TEST_P(AstcGpuTextures, BigTextureShowsItsStandinAndLandsOverPresentsWithinTheBudget) {
    gputest::ScopedSettings settings{
        {"nvn", "bc7_cache", ""}, {"nvn", "tex_prep", "false"}, {"gfx", "astc_gpu", "on"}};
    const Tile tile = make_tile(astc_test::scratch("queue_big"));
    ASSERT_FALSE(tile.cpu.empty());
    const auto log = vktest::open_test_log();
    AstcGpuTranscoder& s = astc_gpu_state();
    Texture* t = tiled_texture(0, 4096, 4096, tile.file);

    const std::vector<uint8_t> standin = read_level0(t, true);
    ASSERT_EQ(s.queued(), 1u) << "queued, not transcoded inside the upload";
    const AstcGpuWork& work = *s.last_queued();
    ASSERT_EQ(work.chunks.size(), 57u);
    EXPECT_EQ(work.chunks[0].rows, 72u);
    EXPECT_EQ(work.chunks[56].rows, 4096u - 56 * 72);
    EXPECT_EQ(t->gpu->format, uint32_t(VK_FORMAT_BC7_UNORM_BLOCK));
    ASSERT_FALSE(standin.empty()) << "the quick stand-in shows until the transcode lands";
    EXPECT_NE(vktest::log_text(log).find("4096x4096 ASTC 8x8 queued for the GPU"), std::string::npos);

    // The first present comes 1000 serials after the upload, so that however long the upload took
    // on a loaded machine the interval it gives is no loading screen.
    uint64_t now = steady_now_ns(), present_serial = present_count() + 1000;
    const int presents = present_until_landed(present_serial, now);
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_GT(presents, 2) << "over several presents";
    EXPECT_EQ(s.budget().stats.standins, 1u);
    EXPECT_GT(s.budget().stats.standin_longest_ms, 2 * 16.0);
    EXPECT_GT(s.budget().stats.timed_passes, 0u) << "its passes were timed";
    EXPECT_EQ(s.slots().busy(), 0) << "every timestamp pair is free again";
    if (async()) {
        EXPECT_EQ(s.async_mode(), 1);
        EXPECT_NE(
            vktest::log_text(log).find("queued ASTC transcodes run on the async queue ([gfx] async_compute)"),
            std::string::npos);
        EXPECT_EQ(s.budget().stats.async_landed, 1u);
        EXPECT_GT(s.budget().stats.async_passes, 2u);
        EXPECT_EQ(astc_gpu_pipelines()->async_timeline_value(), s.budget().stats.async_passes)
            << "one submission a pass";
        EXPECT_GT(frames_waiting, 2) << "the frames that landed results waited on the timeline";
    } else {
        EXPECT_EQ(s.async_mode(), 0) << "lavapipe has one queue";
        EXPECT_EQ(frames_waiting, 0);
    }

    const std::vector<uint8_t> landed_blocks = read_level0(t, false);
    EXPECT_NE(landed_blocks, standin) << "the transcode replaced the stand-in";
    const std::vector<uint8_t> landed = texels_of(landed_blocks, 4096, 4096);
    const double to_cpu =
        astc_test::psnr(tiled(tile.cpu, 512, 4096, 4096).data(), landed.data(), 4096 * 4096, 4);
    const double to_ref =
        astc_test::psnr(tiled(tile.ref, 512, 4096, 4096).data(), landed.data(), 4096 * 4096, 4);
    EXPECT_GT(to_cpu, 35.0) << "against the CPU transcode";
    EXPECT_GT(to_ref, 35.0) << "against astcenc's decode";
    for (size_t i = 3; i < landed.size(); i += 4)
        ASSERT_EQ(landed[i], 255) << "texel " << i / 4;
}

// A queued texture whose storage is rewritten before its turn is dropped as stale (counted);
// its image keeps the stand-in. A small texture is transcoded inside its upload.
TEST_P(AstcGpuTextures, RewrittenBeforeItsTurnIsDroppedAndSmallOnesRunInsideTheUpload) {
    gputest::ScopedSettings settings{
        {"nvn", "bc7_cache", ""}, {"nvn", "tex_prep", "false"}, {"gfx", "astc_gpu", "on"}};
    const Tile tile = make_tile(astc_test::scratch("queue_stale"));
    ASSERT_FALSE(tile.cpu.empty());
    AstcGpuTranscoder& s = astc_gpu_state();
    Texture* big = tiled_texture(0, 2048, 2048, tile.file);
    const std::vector<uint8_t> standin = read_level0(big, true);
    ASSERT_EQ(s.queued(), 1u);
    ASSERT_FALSE(standin.empty());
    big->write_generation.fetch_add(1); // what a CPU write to its storage does
    const uint64_t stale = s.budget().stats.stale;
    present(present_count() + 1, steady_now_ns() + kPresentNs);
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.budget().stats.stale, stale + 1);
    EXPECT_EQ(read_level0(big, false), standin) << "its image is not touched";

    // A small one runs inside its upload, through the transcoder (counted there), and lands
    // with the frame that uploaded it.
    const uint64_t textures = s.budget().stats.textures, texels = s.budget().stats.texels;
    const uint64_t queued = s.budget().stats.queued;
    Texture* small = tiled_texture(
        8 * kMiB, 128, 128,
        astc_test::AstcFile{
            8, 8, 128, 128, {tile.file.blocks.begin(), tile.file.blocks.begin() + 16 * 16 * 16}});
    const std::vector<uint8_t> now = texels_of(read_level0(small, true), 128, 128);
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.budget().stats.queued, queued);
    EXPECT_EQ(s.budget().stats.textures, textures + 1);
    EXPECT_EQ(s.budget().stats.texels, texels + 128 * 128);
    ASSERT_FALSE(now.empty());
    std::vector<uint8_t> decoded(128 * 128 * 4);
    const AstcImageDesc d{kTfAstc, 128, 128, 8, 8};
    ASSERT_EQ(astc_decode_cpu(&d, tile.file.blocks.data(), 16 * 16 * 16, 1, decoded.data(), nullptr),
              kTranscodeOk);
    EXPECT_GT(astc_test::psnr(decoded.data(), now.data(), 128 * 128, 3), 30.0)
        << "near the decode of the same blocks";
}

// With every submission slot in flight (their landing frames not completed) the work waits a
// present without progress; once the frames complete it goes on. After 600 presents without
// async work the slots are given back.
TEST_F(AstcGpuAsync, EverySlotInFlightMakesTheWorkWaitAndIdleSlotsAreReleased) {
    gputest::ScopedSettings settings{
        {"nvn", "bc7_cache", ""}, {"nvn", "tex_prep", "false"}, {"gfx", "astc_gpu", "on"}};
    const Tile tile = make_tile(astc_test::scratch("queue_slots"));
    ASSERT_FALSE(tile.cpu.empty());
    AstcGpuTranscoder& s = astc_gpu_state();
    AstcGpuPipelines& p = *astc_gpu_pipelines();
    // 57 chunks, four a present: three presents fill the three slots and work is left.
    Texture* t = tiled_texture(0, 4096, 4096, tile.file);
    ASSERT_FALSE(read_level0(t, true).empty());
    ASSERT_EQ(s.queued(), 1u);
    uint64_t now = steady_now_ns(), present_serial = present_count() + 1000;
    const uint64_t held_frame = ++serial; // one frame serial throughout: it never counts as completed
    std::vector<size_t> progress;
    for (int i = 0; i < 4; ++i) {
        present(++present_serial, now += kPresentNs, held_frame);
        ASSERT_EQ(s.queued(), 1u);
        progress.push_back(s.last_queued()->progress);
    }
    EXPECT_LT(progress[0], progress[1]);
    EXPECT_LT(progress[1], progress[2]);
    EXPECT_EQ(progress[3], progress[2]) << "all three slots in flight: no submission";
    EXPECT_EQ(p.async_slots(), 3u);
    present(++present_serial, now += kPresentNs); // a later frame: the landed slots are free again
    EXPECT_GT(s.last_queued()->progress, progress[3]);

    present_until_landed(present_serial, now);
    EXPECT_EQ(s.budget().stats.async_landed, 1u);
    EXPECT_TRUE(s.async_held());
    for (int i = 0; i < 601 && s.async_held(); ++i)
        present(++present_serial, now += kPresentNs);
    EXPECT_FALSE(s.async_held());
    EXPECT_EQ(p.async_slots(), 0u);
}

// A work whose texture is rewritten while a pass of it is in flight, in its middle (the work
// holds the read-back) or at its last pass (the submission slot holds it): the landed result is
// counted stale and not copied, what is left is dropped, and the read-back is freed unwritten.
TEST_F(AstcGpuAsync, RewrittenInFlightIsStaleAndItsReadbackIsNotStored) {
    const std::string folder = (astc_test::scratch("queue_inflight") / "cache").string();
    store_gpu_results(folder);
    const Tile tile = make_tile(astc_test::scratch("queue_inflight"));
    ASSERT_FALSE(tile.cpu.empty());
    AstcGpuTranscoder& s = astc_gpu_state();
    const uint64_t written = cache_writer_counts().written;
    uint64_t now = steady_now_ns(), present_serial = present_count() + 1000;
    struct Case {
        const char* when;
        bool last_pass;
        uint64_t offset;
    };
    std::vector<std::string> paths;
    for (const Case c : {Case{"in its middle", false, 0}, Case{"at its last pass", true, 8 * kMiB}}) {
        SCOPED_TRACE(c.when);
        Texture* t = tiled_texture(c.offset, 2048, 2048, tile.file);
        const std::vector<uint8_t> standin = read_level0(t, true);
        ASSERT_EQ(s.queued(), 1u);
        ASSERT_TRUE(s.last_queued()->read_back);
        paths.push_back(s.last_queued()->job.cache_name);
        // The upload queued the work at the clock's time, after a read-back that takes long on a
        // loaded machine: the presents follow it, so the budget sees them a present apart.
        now = std::max(now, steady_now_ns());
        present(++present_serial, now += kPresentNs);
        ASSERT_EQ(s.queued(), 1u) << "more than one present's work";
        EXPECT_EQ(s.last_queued()->progress, 4u) << "the fixture's budget";
        EXPECT_GT(astc_readback_bytes().load(), 0u) << "the read-back was made with the first pass";
        for (int i = 0; c.last_pass && s.queued() && i < 100; ++i)
            present(++present_serial, now += kPresentNs);
        ASSERT_EQ(s.queued(), c.last_pass ? 0u : 1u);
        // Earlier passes of the work may have landed (current then); the one in flight has not.
        const std::vector<uint8_t> before = read_level0(t, false);
        if (!c.last_pass) {
            EXPECT_EQ(before, standin) << "the first pass lands at the next present";
        }
        t->write_generation.fetch_add(1); // what a CPU write to its storage does
        const uint64_t stale = s.budget().stats.stale;
        present(++present_serial, now += kPresentNs);
        EXPECT_EQ(s.queued(), 0u);
        EXPECT_EQ(s.budget().stats.stale, stale + (c.last_pass ? 1 : 2))
            << "the landed pass (and the queued rest)";
        EXPECT_EQ(s.budget().stats.async_landed, 0u);
        present(++present_serial, now += kPresentNs);
        EXPECT_EQ(astc_readback_bytes().load(), 0u);
        EXPECT_EQ(read_level0(t, false), before) << "the stale pass is not copied into its image";
    }
    reset_astc_gpu();
    EXPECT_EQ(cache_writer_counts().written, written);
    for (const std::string& p : paths)
        EXPECT_FALSE(std::filesystem::exists(p)) << p;
}

// GPU results are stored by the cache writer (its stop writes what is queued) as GPU-encoded
// entries: a queued texture's read-back (on either queue) and a small texture's result from its
// upload, as BC7 and, for opaque textures stored as BC1 ([gfx] astc_bc = BC1), as BC1. A second
// run over the same folder reads both entries at upload instead of transcoding, and shows the
// same blocks.
TEST_P(AstcGpuTextures, SecondRunReadsTheGpuEncodedCacheEntries) {
    const Tile tile = make_tile(astc_test::scratch("queue_cache"));
    ASSERT_FALSE(tile.cpu.empty());
    const astc_test::AstcFile small_tile{
        8, 8, 128, 128, {tile.file.blocks.begin(), tile.file.blocks.begin() + 16 * 16 * 16}};
    struct Kind {
        const char* name;
        VkFormat format;
        uint32_t block_bytes;
        uint64_t offset;
    };
    for (const Kind k : {Kind{"BC7", VK_FORMAT_BC7_UNORM_BLOCK, 16, 0},
                         Kind{"BC1", VK_FORMAT_BC1_RGB_UNORM_BLOCK, 8, 8 * kMiB}}) {
        SCOPED_TRACE(k.name);
        const bool bc1 = k.block_bytes == 8;
        gputest::ScopedSettings as{{"gfx", "astc_bc", bc1 ? "BC1" : "bc7"}};
        forget_astc_bc_decision();
        const std::string folder =
            (astc_test::scratch(
                 (std::string(async() ? "queue_cache_async_" : "queue_cache_") + k.name).c_str()) /
             "cache")
                .string();
        store_gpu_results(folder);
        const auto log = vktest::open_test_log();
        AstcGpuTranscoder& s = astc_gpu_state();
        const uint64_t written = cache_writer_counts().written;
        // Level 0's blocks (the read-back holds a byte a texel).
        auto read = [&](Texture* t, bool refresh) {
            std::vector<uint8_t> blocks = read_level0(t, refresh);
            blocks.resize(size_t(t->gpu->width / 4) * (t->gpu->height / 4) * k.block_bytes);
            return blocks;
        };
        // The small one first: before any pass is timed its estimate is far below the run-now limit.
        const std::vector<uint8_t> small_landed =
            read(tiled_texture(k.offset + 4 * kMiB, 128, 128, small_tile), true);
        EXPECT_EQ(s.queued(), 0u) << "transcoded inside its upload";
        Texture* first = tiled_texture(k.offset, 2048, 2048, tile.file);
        ASSERT_FALSE(read_level0(first, true).empty());
        ASSERT_EQ(s.queued(), 1u);
        EXPECT_EQ(first->gpu->format, uint32_t(k.format));
        const AstcGpuJob job = s.last_queued()->job;
        EXPECT_EQ(job.cache_name, bc7_cache_path(folder, job.cache_key));
        uint64_t now = steady_now_ns(), present_serial = present_count() + 1000;
        present_until_landed(present_serial, now);
        const std::vector<uint8_t> landed = read(first, false);
        const std::vector<uint8_t> texels = texels_of(landed, 2048, 2048, bc1);
        EXPECT_GT(
            astc_test::psnr(tiled(tile.ref, 512, 2048, 2048).data(), texels.data(), 2048 * 2048, bc1 ? 3 : 4),
            bc1 ? 30.0 : 35.0)
            << "against astcenc's decode";
        reset_astc_gpu(); // the end of the run: the writer writes what is queued, then stops
        const CacheWriterCounts counts = cache_writer_counts();
        EXPECT_EQ(counts.written, written + 2);
        // The run's last statistics line counts what the writer stored.
        EXPECT_NE(vktest::log_text(log).find(std::to_string(counts.written) + " stored in the cache (" +
                                             std::to_string(counts.failed) + " not)"),
                  std::string::npos)
            << vktest::log_text(log);
        EXPECT_EQ(astc_readback_bytes().load(), 0u);
        ASSERT_EQ(peek_cache_format(job.cache_name, job.cache_key), uint32_t(k.format));
        EXPECT_EQ(std::filesystem::file_size(job.cache_name),
                  kCacheHeaderBytes + kCacheEntryBytes + 512 * 512 * k.block_bytes + kCacheChecksumBytes)
            << "one level of 2048x2048";

        arm(); // the second run
        const uint64_t queued = s.budget().stats.queued, textures = s.budget().stats.textures;
        const std::vector<uint8_t> again =
            read(tiled_texture(k.offset + 2 * kMiB, 2048, 2048, tile.file), true);
        const std::vector<uint8_t> small_again =
            read(tiled_texture(k.offset + 5 * kMiB, 128, 128, small_tile), true);
        EXPECT_EQ(s.queued(), 0u);
        EXPECT_EQ(s.budget().stats.queued, queued) << "not queued again";
        EXPECT_EQ(s.budget().stats.textures, textures) << "not transcoded again";
        EXPECT_NE(vktest::log_text(log).find(std::string(k.name) + " data (GPU encoded) from cache " +
                                             job.cache_name),
                  std::string::npos);
        EXPECT_EQ(qorn_test::count_of(vktest::log_text(log), "data (GPU encoded) from cache"), 2u);
        EXPECT_EQ(again, landed);
        EXPECT_EQ(small_again, small_landed);
    }
    forget_astc_bc_decision();
}

// [gfx] astc_gpu_upgrade with [gfx] astc_quality = high over a fast [nvn] bc7_quality: content
// read from a GPU-encoded entry asks the upgrade workers for the high preset's CPU encode (off,
// it does not), and once that entry exists the GPU route reads it before the GPU-encoded one.
TEST_F(AstcGpuQueueRoute, GpuEncodedHitAsksForTheUpgradeWhoseEntryIsReadNext) {
    const Tile tile = make_tile(astc_test::scratch("queue_upgrade"));
    ASSERT_FALSE(tile.cpu.empty());
    const astc_test::AstcFile small_tile{
        8, 8, 128, 128, {tile.file.blocks.begin(), tile.file.blocks.begin() + 16 * 16 * 16}};
    const std::string folder = (astc_test::scratch("queue_upgrade") / "cache").string();
    stop_upgrades();
    struct Reset {
        ~Reset() { stop_upgrades(); }
    } reset;
    int presets[2] = {0, 0};
    const auto log = vktest::open_test_log();
    std::string high_path;
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", folder.c_str()},
                                     {"nvn", "tex_prep", "false"},
                                     {"gfx", "astc_gpu", "on"},
                                     {"gfx", "astc_gpu_cache", "on"},
                                     {"gfx", "astc_gpu_upgrade", "off"},
                                     {"gfx", "astc_quality", "high"},
                                     {"nvn", "bc7_quality", "1"}};
    for (const bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "upgrade on" : "upgrade off");
        gputest::set_setting("gfx", "astc_gpu_upgrade", upgrade ? "on" : "off");
        ASSERT_EQ(bc7_quality_levels(read_astc_quality(), presets), 2);
        reset_astc_gpu();
        arm();
        Texture* t = tiled_texture(upgrade ? kMiB : 0, 128, 128, small_tile);
        const TextureLayout l = compute_texture_layout(t->desc);
        const auto* storage = reinterpret_cast<const uint8_t*>(t->host_address);
        const uint64_t high_key =
            texture_cache_key(storage, size_t(l.storage_size), l, t->desc.format, presets[0]);
        high_path = bc7_cache_path(folder, high_key);
        ASSERT_FALSE(read_level0(t, true).empty());
        if (!upgrade) {
            EXPECT_TRUE(upgrade_wanted(high_key)) << "not asked for";
            reset_astc_gpu(); // the GPU-encoded entry is written
            continue;
        }
        EXPECT_NE(vktest::log_text(log).find("BC7 data (GPU encoded) from cache"), std::string::npos);
        ASSERT_FALSE(upgrade_wanted(high_key)) << "the high preset's upgrade was queued";
        while (upgrade_queue().counters().upgraded + upgrade_queue().counters().failed < 1)
            std::this_thread::yield();
        ASSERT_EQ(upgrade_queue().counters().upgraded, 1u);
        ASSERT_TRUE(std::filesystem::exists(high_path));
    }
    const size_t before = vktest::log_text(log).size();
    ASSERT_FALSE(read_level0(tiled_texture(2 * kMiB, 128, 128, small_tile), true).empty());
    EXPECT_NE(vktest::log_text(log).substr(before).find("BC7 data from cache " + high_path),
              std::string::npos)
        << vktest::log_text(log).substr(before);
}

} // namespace
