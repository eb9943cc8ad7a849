/*
 * Gives tests a fixture that brings up the device, the render jobs and the pools, then makes
 * patterned textures and copies their images back for comparison. A test calls start first with
 * its settings, then texture for each image; TearDown undoes this in an order that keeps the
 * device until the GPU work and queued jobs are done. GPU work goes through in_frame or a waited
 * submission, so results can be checked as soon as the call returns. The memory figures and the
 * clock are process-wide and are put back between tests.
 */
#pragma once
// Real texture images in a real texture pool on lavapipe with the GPU back end up, the
// video-memory figures and the residency clock under the test's control, uploads and
// read-backs of every level, for the residency and defragmentation tests.
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_gpu_support.h"
#include "gfx/support/texture_support.h"

#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/defrag_driver.h"
#include "gfx/nvn/textures/residency_passes.h"
#include "gfx/nvn/textures/residency_settings.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_work.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <vector>

namespace restest {

using namespace zelk;
using namespace zelk::nvn;

inline constexpr uint64_t kMiB = 1ull << 20;
// Far above zero, so that set_idle can date a last use well before the start without going under
// zero.
inline constexpr uint32_t kStart = 10'000'000; // the residency clock at the start of a test

// Returns a reference to the one set of figures, so a test can also change single fields between
// presents.
inline VideoHeapFigures& heap_figures() {
    static VideoHeapFigures f;
    return f;
}
// Use at the given percent of the budget (no free space in blocks).
inline void set_pressure(int32_t percent, uint64_t budget) {
    // Rounds up, so the use is not below the percentage asked for: 25 percent of a budget of 10
    // gives (250 + 99) / 100 = 3.
    heap_figures() = {true, 0, 0, (budget * uint64_t(percent) + 99) / 100, budget};
    // The source reads the figures again at each call, so later changes to them count without
    // setting it anew.
    set_video_heap_source(+[] { return heap_figures(); });
}

using Levels = std::vector<std::vector<uint8_t>>;

class ResidencyTest : public gputest::GpuTest {
  protected:
    // Called by the test body rather than from SetUp, since each test passes its own settings. The
    // resets come before the clock and the pressure are set, so that state from an earlier test
    // does not carry over.
    void start(std::initializer_list<std::tuple<const char*, const char*, const char*>> settings = {}) {
        nvn_test::install_procs();
        up(settings);
        set_render_device(device.get());
        set_render_jobs_running(true);
        reset_residency_for_tests();
        reset_defrag_for_tests();
        reset_texture_work_for_tests();
        set_residency_clock(kStart);
        set_pressure(50, 1ull << 30);
        ASSERT_EQ(nvn_test::make_pool(c, mem_pool, storage, nvn_test::kUncached), 1u);
        ASSERT_TRUE(texture_pool_initialize(nvn_test::at(&tex_pool), nvn_test::at(&mem_pool), 0, 1024));
        // Set last: if an assertion above returns early, TearDown skips its own cleanup and goes
        // straight to the base class.
        started = true;
    }
    void TearDown() override {
        if (started) {
            reset_residency_for_tests();
            // A test that finalizes a texture itself must set its entry to null, or it would be
            // finalized twice here.
            for (nvn_test::GameStruct* t : made)
                if (t) nvn_test::finalize_texture(c, *t);
            texture_pool_finalize(nvn_test::at(&tex_pool));
            // Submitted work ends first and the queued jobs run next, both while the render device
            // is still set. The memory pool under the textures goes after them.
            finish();
            drain_render_jobs();
            set_render_jobs_running(false);
            set_render_device(nullptr);
            nvn_test::call(c, "nvnMemoryPoolFinalize", {nvn_test::at(&mem_pool)});
            shut_down_staging_ring();
            reset_defrag_for_tests();
            set_video_heap_source(nullptr);
            set_residency_clock(0);
        }
        GpuTest::TearDown();
    }
    // An RGBA8 texture (or another NVN format) with its storage filled with a pattern of its
    // own, registered in the texture pool, uploaded; its last use at the clock's value.
    Texture* texture(int32_t w, int32_t h, int32_t levels, int32_t format = 37, bool upload = true) {
        nvn_test::Builder b(nvn_test::at(&mem_pool), int64_t(next_offset), w, h, format, 1);
        b.put(BuilderOffsets::levels, levels);
        nvn_test::GameStruct& g = nvn_test::G();
        EXPECT_EQ(nvn_test::init_texture(c, g, b), 1u);
        made.push_back(&g);
        Texture* t = nvn_test::texture_of(g);
        EXPECT_LE(next_offset + t->storage_size, storage.size);
        // Each texture's pattern starts at another point of the same sequence, 7919 for the first
        // and 15838 for the second, so mixed-up contents show in a comparison.
        const uint32_t seed = uint32_t(made.size()) * 7919u;
        for (uint64_t i = 0; i < t->storage_size; ++i)
            storage.bytes[next_offset + i] = uint8_t(((i + seed) * 2654435761u) >> 24);
        // The next texture starts at a multiple of 64 KiB: an end at 0x25540 becomes 0x30000.
        next_offset = (next_offset + t->storage_size + 0xFFFF) & ~0xFFFFull;
        // The id is the position in made plus one, so the first texture has id 1. Entries are
        // therefore nulled rather than erased, which would shift later ids.
        texture_pool_register(nvn_test::at(&tex_pool), int32_t(made.size()), nvn_test::at(&g), 0);
        // No image is requested on this path, while set_idle and read_back both go through t->gpu
        // and need one.
        if (!upload) return t;
        EXPECT_TRUE(wait_serial(submit_and_wait([t](Frame& f) {
            ensure_texture_gpu(t);
            ensure_texture_content(t, f);
        })));
        EXPECT_TRUE(t->gpu && t->gpu->content_valid);
        return t;
    }
    // With the clock at 10,000,000, an idle time of 5,000 stores a last use of 9,995,000.
    void set_idle(Texture* t, uint32_t idle_ms) { t->gpu->last_use_ms.store(now_ms() - idle_ms); }
    // Waits for the submission, so the function may capture the caller's locals by reference.
    void in_frame(const std::function<void(Frame&)>& fn) { ASSERT_TRUE(wait_serial(submit_and_wait(fn))); }

    // Every level of the image as tight rows of blocks; the image goes back to its layout.
    Levels read_back(Texture* t) {
        Levels out;
        gpu::TexGpu* g = t->gpu;
        // Lives outside the recording function because the buffers must last until the GPU has
        // finished the copies.
        std::vector<gfx::Buffer> buffers(g->level_count);
        const NvnFormatInfo* row = t->format_row;
        in_frame([&](Frame& f) {
            // Kept before the transition, so the closing barrier can return the image to it.
            // Vulkan allows no transition into the undefined layout, so the image must already
            // have been given a real one.
            const uint32_t layout = g->current_layout;
            nvn_test::to_transfer_src(f.cmd, *g);
            for (uint32_t i = 0; i < g->level_count; ++i) {
                const uint32_t w = std::max(g->width >> i, 1u), h = std::max(g->height >> i, 1u);
                // Sizes round up to whole blocks: with 4x4 blocks of 16 bytes, a 2x2 level still
                // takes (2 + 3) / 4 = 1 block each way, 16 bytes.
                const uint64_t bytes = uint64_t((w + row->block_width - 1) / row->block_width) *
                                       ((h + row->block_height - 1) / row->block_height) *
                                       row->bytes_per_block;
                EXPECT_EQ(gfx::alloc_buffer(*device, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                            gfx::BUFFER_READBACK, buffers[i], "test readback"),
                          VK_SUCCESS);
                // The zeroed row length and image height mean tightly packed rows. Only array
                // layer 0 is copied, so other layers are not compared.
                VkBufferImageCopy r{};
                r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
                r.imageExtent = {w, h, 1};
                gfx::vk_entry_points.vkCmdCopyImageToBuffer(
                    f.cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffers[i].buffer, 1, &r);
            }
            // Holds later commands back until the copies have read the image, then changes the
            // layout of all its levels and layers.
            auto b = gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
            b.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
            b.srcAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
            b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
            b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            b.newLayout = VkImageLayout(layout);
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = g->image.image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                  VK_REMAINING_ARRAY_LAYERS};
            auto dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
            dep.imageMemoryBarrierCount = 1;
            dep.pImageMemoryBarriers = &b;
            gfx::vk_entry_points.vkCmdPipelineBarrier2(f.cmd, &dep);
            // The tracked layout has to match the barrier, as later transitions start from it.
            g->current_layout = layout;
        });
        // The submission has completed by now, and the buffers are taken in level order, so out[i]
        // is mip level i.
        for (gfx::Buffer& b : buffers)
            out.push_back(nvn_test::take_readback(*device, b));
        return out;
    }

    GuestContext c{};
    // One pool storage for every test of the process (the guest arena is 1 GiB).
    static nvn_test::Storage& shared_storage() {
        // Allocated once and never deleted. Each test starts again at the same first offset and
        // overwrites what earlier tests left, so the 160 MiB limit applies to one test's textures,
        // not to their sum over the process.
        static nvn_test::Storage* s = new nvn_test::Storage(160 * kMiB);
        return *s;
    }
    nvn_test::Storage& storage = shared_storage();
    nvn_test::GameStruct& mem_pool = nvn_test::G();
    nvn_test::GameStruct& tex_pool = nvn_test::G();
    std::vector<nvn_test::GameStruct*> made;
    uint64_t next_offset = 0x10000; // the pool's descriptors come first
    bool started = false;
};

} // namespace restest
