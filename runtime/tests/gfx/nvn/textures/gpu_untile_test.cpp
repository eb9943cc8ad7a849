// The GPU untile on lavapipe under the validation layer, with the runtime's built-in pipeline
// made at the first untile: the reference's 1024x1024 block-linear texel data, read from a
// buffer standing for its imported pool part, lands in the image byte for byte; the scratch
// slots are trimmed when idle, and the pipeline goes with them at the release.
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/gpu_untile.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/support/texture_gpu_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <fstream>
#include <iterator>

using namespace zelk::nvn;
using namespace nvn_test;
namespace gfx = zelk::gfx;

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

gfx::Buffer g_part;
uint64_t g_part_offset = 0;
PoolPart part_of(uint64_t, uint64_t size) {
    return {g_part.buffer, g_part_offset, g_part.size - g_part_offset, g_part.size - g_part_offset >= size};
}

class GpuUntile : public ::testing::Test {
  protected:
    void SetUp() override {
        nvn_test::install_procs();
        device = vktest::make_device();
        ASSERT_TRUE(device);
        set_render_device(device.get());
        set_render_jobs_running(true);
        ASSERT_EQ(make_pool(c, pool, storage, kUncached), 1u);
    }
    void TearDown() override {
        for (GameStruct* t : made)
            finalize_texture(c, *t);
        release_untile_scratch();
        drain_render_jobs();
        set_render_jobs_running(false);
        shut_down_staging_ring();
        set_pool_part_lookups(nullptr, nullptr);
        if (g_part.buffer) gfx::free_buffer(*device, g_part);
        set_render_device(nullptr);
        call(c, "nvnMemoryPoolFinalize", {at(&pool)});
        const gfx::ValidationStats v = gfx::validation_stats(*device);
        EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
        vktest::release(device);
    }
    std::unique_ptr<gfx::Device> device;
    GuestContext c{};
    Storage storage{8 << 20};
    GameStruct& pool = G();
    std::vector<GameStruct*> made;
};

TEST_F(GpuUntile, TheReferenceDataLandsInTheImageByteForByte) {
    auto log = vktest::open_test_log();
    const std::vector<uint8_t> stored = read_file(std::string(TEXTURE_FIXTURES) + "/rgba8_1024.stored");
    const std::vector<uint8_t> linear = read_file(std::string(TEXTURE_FIXTURES) + "/rgba8_1024.linear");
    ASSERT_EQ(stored.size(), 4u << 20);
    // The pool part: the texture's storage at an offset that is not a multiple of the alignment.
    g_part_offset = 4096 + 48;
    ASSERT_EQ(gfx::alloc_buffer(*device, stored.size() + g_part_offset, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                gfx::BUFFER_UPLOAD, g_part, "test pool part"),
              VK_SUCCESS);
    std::memcpy(static_cast<uint8_t*>(g_part.mapped) + g_part_offset, stored.data(), stored.size());
    gfx::flush_buffer(*device, g_part);
    set_pool_part_lookups(part_of, part_of);
    std::memcpy(storage.bytes, stored.data(), stored.size());

    GameStruct& s = G();
    ASSERT_EQ(init_texture(c, s, Builder(at(&pool), 0, 1024, 1024)), 1u);
    made.push_back(&s);
    Texture* t = texture_of(s);
    gpu::TexGpu* g = ensure_texture_gpu(t);
    ASSERT_NE(g, nullptr);
    gfx::Buffer readback;
    ASSERT_EQ(gfx::alloc_buffer(*device, linear.size(), VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                gfx::BUFFER_READBACK, readback, "test readback"),
              VK_SUCCESS);
    Frame frame;
    frame.replay = &replay_state();
    frame.serial = 1;
    ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
        frame.cmd = cmd;
        ensure_texture_content(t, frame);
        to_transfer_src(cmd, *g);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {1024, 1024, 1};
        gfx::vk_entry_points.vkCmdCopyImageToBuffer(cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                    readback.buffer, 1, &r);
    }));
    EXPECT_TRUE(g->untiled_last) << "the refresh took the GPU untile";
    EXPECT_NE(vktest::log_text(log).find("GPU untile on ([nvn] gpu_untile)"), std::string::npos)
        << "the built-in pipeline was made at the first untile";
    EXPECT_EQ(untile_scratch_bytes(), linear.size());
    gfx::invalidate_buffer(*device, readback);
    EXPECT_EQ(std::memcmp(readback.mapped, linear.data(), linear.size()), 0);
    gfx::free_buffer(*device, readback);
    for (gfx::Buffer& b : frame.transient)
        gfx::free_buffer(*device, b);

    // The submission has completed (submit_once waited; no back end runs here).
    // Idle for 600 presents: still held; one more and the scratch buffer goes.
    untile_scratch_tick(600);
    EXPECT_EQ(untile_scratch_bytes(), linear.size());
    untile_scratch_tick(present_count() + 601);
    EXPECT_EQ(untile_scratch_bytes(), 0u);
    drain_render_jobs();
}

} // namespace
