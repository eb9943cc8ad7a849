// Defragmentation on lavapipe with real images in 16 MiB movable-texture blocks, the validation
// layer with synchronization validation silent (no image destroyed while a submission uses it):
// textures freed from full blocks leave them sparse, loading-screen passes move the rest into
// one block and give the others back (the allocator's and the gauges' figures agree), and every
// moved texture reads back as it was; the test driver's moves read back unchanged too.
#include "residency_support.h"

#include "support/text_count.h"

#include "gfx/nvn/replay/loading_state.h"
#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"

#include <map>
#include <string>

namespace {

using namespace restest;

constexpr int32_t kBc7 = 77; // BPTC_UNORM: sampled and copied only, so it may move

class Defrag : public ResidencyTest {
  protected:
    void TearDown() override {
        nvn::set_pacing_off_for_loading(false);
        ResidencyTest::TearDown();
    }
    // The movable-texture pools' blocks as the allocator counts them.
    uint32_t pool_blocks() {
        uint32_t n = 0;
        std::lock_guard lock(device->extras->kind_pool_mutex);
        for (const auto& [key, pool] : device->extras->kind_pool_map) {
            if (key.first != 0) continue;
            gfx::Statistics s;
            device->allocator->get_pool_statistics(pool, &s);
            n += s.block_count;
        }
        return n;
    }
    void free_texture(size_t i) {
        nvn_test::finalize_texture(c, *made[i]);
        texture_pool_register(nvn_test::at(&tex_pool), int32_t(i + 1), 0, 0);
        made[i] = nullptr;
    }
    void present(bool loading, uint32_t ms = 16) {
        set_residency_clock(now_ms() + ms);
        nvn::set_pacing_off_for_loading(loading);
        count_present();
        in_frame([](Frame& f) { per_present_texture_work(f); });
    }
};

TEST_F(Defrag, LoadingScreenPassesGiveSparseBlocksBackAndMovedTexturesReadBackUnchanged) {
    start({{"gfx", "video_block_mb", "16"},
           {"gfx", "kind_pools", "1"},
           {"gfx", "defrag", "1"},
           {"gfx", "defrag_high_mb", "16"},
           {"gfx", "residency", "0"}});
    ASSERT_TRUE(device->extras->defrag);
    // 48 textures of 1 MiB fill three blocks; three of every four go, the rest are spread thin.
    for (int i = 0; i < 48; ++i)
        texture(1024, 1024, 1, kBc7);
    ASSERT_EQ(pool_blocks(), 3u);
    for (size_t i = 0; i < made.size(); ++i)
        if (i % 4) free_texture(i);
    drain_render_jobs();
    finish();
    std::map<Texture*, Levels> before;
    for (nvn_test::GameStruct* g : made)
        if (g) before[nvn_test::texture_of(*g)] = read_back(nvn_test::texture_of(*g));
    ASSERT_EQ(before.size(), 12u);
    uint64_t total = 0;
    EXPECT_EQ(defrag_measure(&total), 16 * kMiB);
    EXPECT_EQ(total, 48 * kMiB);
    const int64_t memory_before = vktest::gauge("vk.memory_bytes");

    for (int i = 0; i < 6; ++i)
        present(true);
    const DefragRunFacts r = defrag_run_facts();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.reason, "under the low mark");
    EXPECT_EQ(defrag_measure(&total), 0u);
    EXPECT_EQ(pool_blocks(), 1u);
    EXPECT_EQ(total, 16 * kMiB);
    EXPECT_EQ(memory_before - vktest::gauge("vk.memory_bytes"), int64_t(32 * kMiB))
        << "two blocks given back";
    for (auto& [t, levels] : before)
        EXPECT_TRUE(read_back(t) == levels) << "texture " << t->id;
    // Ended 1.5 s after the loading screen, with its report.
    present(false, 1000);
    present(false, 600);
    EXPECT_FALSE(defrag_run_facts().active);
    const std::string text = log_text();
    EXPECT_NE(text.find("defrag (loading screen 1): 8 textures moved (8 MiB) in "), std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "2 blocks (32 MiB) given back to the driver; could give back 16 of 48 MiB of texture blocks "
            "before, 0 of 16 after (under the low mark) ([gfx] defrag)"),
        std::string::npos)
        << text;
}

// The run ends while a pass waits for its copies: the back end's tear-down lets the pass's old
// images and views go and hands its places over, so the textures it moved (their images freed
// by the tear-down too) take their allocations along, and the device goes last with nothing left.
TEST_F(Defrag, APassStillPendingAtTheEndLeavesNothingPastTheDevice) {
    start({{"gfx", "video_block_mb", "16"},
           {"gfx", "kind_pools", "1"},
           {"gfx", "defrag", "1"},
           {"gfx", "defrag_high_mb", "16"},
           {"gfx", "residency", "0"}});
    for (int i = 0; i < 48; ++i)
        texture(1024, 1024, 1, kBc7);
    for (size_t i = 0; i < made.size(); ++i)
        if (i % 4) free_texture(i);
    drain_render_jobs();
    finish();
    present(true);
    ASSERT_TRUE(defrag_run_facts().pending);
    // One texture the pass moves is finalized meanwhile: its image's free waits for the pass.
    Texture* moving = nullptr;
    size_t moving_at = 0;
    for (size_t i = 0; i < made.size() && !moving; ++i)
        if (made[i] &&
            device->extras->defrag_moving.count(nvn_test::texture_of(*made[i])->gpu->image.allocation))
            moving = nvn_test::texture_of(*made[i]), moving_at = i;
    ASSERT_TRUE(moving);
    free_texture(moving_at);
    drain_render_jobs();
    finish();
    reaper_drain();
    ASSERT_EQ(device->extras->defrag_deferred.size(), 1u);

    tear_down_gpu_context(); // the end of a run: the back end, then the device
    EXPECT_FALSE(defrag_run_facts().pending);
    EXPECT_TRUE(device->extras->defrag_deferred.empty());
    set_render_device(nullptr);
    vktest::release(device);
    const std::string text = log_text();
    EXPECT_EQ(text.find("allocation(s) still live"), std::string::npos) << text;
    EXPECT_EQ(text.find("VUID-vkDestroyDevice-device-00378"), std::string::npos) << text;
}

// The test driver moves four textures a present, in texture-id order, into fresh allocations;
// each reads back unchanged; it says so at its first moves and then every 10 s.
TEST_F(Defrag, TestDriverMovesTexturesEveryPresent) {
    start({{"gfx", "defrag_test_moves", "4"}, {"gfx", "residency", "0"}});
    std::vector<Texture*> ts;
    for (int i = 0; i < 3; ++i)
        ts.push_back(texture(256, 256, 3, kBc7));
    Texture* rendered = texture(64, 64, 1); // RGBA8 may be drawn to: never moved
    std::map<Texture*, Levels> before;
    for (Texture* t : ts)
        before[t] = read_back(t);
    std::map<Texture*, VkImage> image;
    for (Texture* t : ts)
        image[t] = t->gpu->image.image;
    const VkImage rendered_image = rendered->gpu->image.image;
    present(false);
    for (Texture* t : ts)
        EXPECT_NE(t->gpu->image.image, image[t]);
    EXPECT_EQ(rendered->gpu->image.image, rendered_image);
    for (int i = 0; i < 5; ++i)
        present(false, 2000);
    for (Texture* t : ts)
        EXPECT_TRUE(read_back(t) == before[t]);
    EXPECT_EQ(qorn_test::count_of(log_text(),
                                  "defrag test: 4 textures moved so far (0 MiB), 3 can move now, 1 presents "
                                  "([gfx] defrag_test_moves = 4)"),
              1u)
        << log_text();
    EXPECT_EQ(qorn_test::count_of(log_text(), "defrag test: "), 2u) << "the first moves, then 10 s later";
    EXPECT_EQ(qorn_test::count_of(log_text(),
                                  "defrag test: 24 textures moved so far (2 MiB), 3 can move now, 6 presents "
                                  "([gfx] defrag_test_moves = 4)"),
              1u)
        << log_text();
}

} // namespace
