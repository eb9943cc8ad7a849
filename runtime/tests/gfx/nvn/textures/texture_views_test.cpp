// Image views of texture images on lavapipe under the validation layer: the request table
// (layers, levels of an image lacking its top level, formats of transcoded and sRGB images,
// numeric kinds, depth comparison), the cached hit, the present view, and the binding memo.
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/support/vk_test_support.h"

using namespace zelk::nvn;
using namespace nvn_test;

namespace {

// Each test gets its own device, memory pool and list of textures. The process-wide render device
// points at that device only between SetUp and TearDown.
class TextureViews : public ::testing::Test {
  protected:
    gputest::AstcAsBc7 astc_as_bc7;
    static void SetUpTestSuite() { nvn_test::install_procs(); }
    void SetUp() override {
        device = vktest::make_device();
        ASSERT_TRUE(device);
        set_render_device(device.get());
        ASSERT_EQ(make_pool(c, pool, storage, kUncached), 1u);
    }
    void TearDown() override {
        // The textures go first, while the render device is still set, then the queued render jobs
        // are drained. Only after that is the device pointer cleared and the pool finalized.
        for (GameStruct* t : made)
            finalize_texture(c, *t);
        drain_render_jobs();
        set_render_device(nullptr);
        call(c, "nvnMemoryPoolFinalize", {at(&pool)});
        // Read after the teardown steps so that validation messages from destroying images and
        // views count too. Warnings fail the test as well as errors.
        const zelk::gfx::ValidationStats v = zelk::gfx::validation_stats(*device);
        EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
        vktest::release(device);
    }
    // Makes a 32x32 texture at offset made.size() << 20 of the pool, so the third one starts at 2
    // << 20. The storage is 16 << 20, which leaves room for sixteen per test.
    Texture* texture(int32_t format, int32_t target, int32_t depth, int32_t levels) {
        GameStruct& t = G();
        Builder b(at(&pool), int64_t(made.size()) << 20, 32, 32, format, target);
        b.put(BuilderOffsets::depth, depth).put(BuilderOffsets::levels, levels);
        EXPECT_EQ(init_texture(c, t, b), 1u);
        made.push_back(&t);
        return texture_of(t);
    }
    std::unique_ptr<zelk::gfx::Device> device;
    GuestContext c{};
    Storage storage{16 << 20};
    GameStruct& pool = G();
    std::vector<GameStruct*> made;
};

TEST_F(TextureViews, RequestsAgainstWhatTheImageOffers) {
    Texture* cubes = texture(37, kTargetCubeMapArray, 12, 1);
    Texture* mips = texture(37, kTarget2D, 1, 3);
    Texture* astc = texture(121, kTarget2D, 1, 1);
    Texture* rgba = texture(37, kTarget2D, 1, 1);
    // The GPU image has to exist before its dropped_levels can be set by hand.
    ASSERT_NE(ensure_texture_gpu(mips), nullptr);
    mips->gpu->dropped_levels = 1; // the image lacks the texture's largest level
    struct Row {
        const char* what;
        Texture* texture;
        ViewRequest request;
        // Searched for as a substring of the log. The three numbers below are compared only in
        // rows without a refusal.
        const char* refusal; // null: a view is made
        uint32_t format = 0, base_level = 0, layer_count = 0;
    };
    // A layer count of 0 leaves the number to the view type: 6 for a cube, 1 for a 2D view, and
    // what remains for a cube array, which from layer 6 of 12 is 6.
    auto req = [](VkImageViewType type, uint32_t base_layer = 0, uint32_t layers = 0) {
        ViewRequest r;
        r.type = type;
        r.base_layer = base_layer;
        r.layer_count = layers;
        return r;
    };
    // Level 2 of the texture is level 1 of the image once one level is dropped, hence the expected
    // base level of 1.
    ViewRequest level2 = req(VK_IMAGE_VIEW_TYPE_2D);
    level2.base_level = 2;
    ViewRequest astc_srgb = req(VK_IMAGE_VIEW_TYPE_2D), astc_unorm = astc_srgb;
    astc_srgb.format = VK_FORMAT_ASTC_4x4_SRGB_BLOCK;
    astc_unorm.format = VK_FORMAT_ASTC_4x4_UNORM_BLOCK;
    ViewRequest integer = req(VK_IMAGE_VIEW_TYPE_2D);
    integer.expected_kind = kSampleUint;
    ViewRequest compare = req(VK_IMAGE_VIEW_TYPE_2D);
    compare.depth_compare = true;
    ViewRequest other = req(VK_IMAGE_VIEW_TYPE_2D);
    // R32_UINT has the same 32-bit texel size as RGBA8, yet the request is refused.
    other.format = VK_FORMAT_R32_UINT;
    const Row rows[] = {
        {"cube at layer 6 of 12", cubes, req(VK_IMAGE_VIEW_TYPE_CUBE, 6), nullptr, VK_FORMAT_R8G8B8A8_UNORM,
         0, 6},
        {"cube at layer 3", cubes, req(VK_IMAGE_VIEW_TYPE_CUBE, 3),
         "cube needs a cube-compatible image of 6 layers"},
        {"cube array of the remaining layers from 6", cubes, req(VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 6), nullptr,
         VK_FORMAT_R8G8B8A8_UNORM, 0, 6},
        {"2D array past the end", cubes, req(VK_IMAGE_VIEW_TYPE_2D_ARRAY, 10, 4),
         "2D array layer range out of range"},
        {"3D view of a 2D image", rgba, req(VK_IMAGE_VIEW_TYPE_3D), "3D view of an image that is not 3D"},
        {"1D view", rgba, req(VK_IMAGE_VIEW_TYPE_1D), "1D views are not supported"},
        {"base level 2 of an image without its top level", mips, level2, nullptr, VK_FORMAT_R8G8B8A8_UNORM, 1,
         1},
        {"sRGB ASTC view of a BC7 image", astc, astc_srgb, nullptr, VK_FORMAT_BC7_SRGB_BLOCK, 0, 1},
        {"UNORM ASTC view of a BC7 image", astc, astc_unorm, nullptr, VK_FORMAT_BC7_UNORM_BLOCK, 0, 1},
        {"integer sampler on a float view", rgba, integer, "sampled numeric type does not match the shader"},
        {"depth comparison on colour", rgba, compare, "depth comparison needs a depth aspect"},
        {"another format family", rgba, other, "view format 98 is not compatible with the image's 37"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Opened anew for each row, before the request, so that the refusal is looked for in this
        // row's log.
        auto log_path = vktest::open_test_log();
        VkImageView v = view_for(r.texture, r.request);
        if (r.refusal) {
            EXPECT_EQ(v, VK_NULL_HANDLE);
            EXPECT_NE(vktest::log_text(log_path).find(r.refusal), std::string::npos);
            continue;
        }
        ASSERT_NE(v, VK_NULL_HANDLE);
        // The key of the view just made: element 1 is the base level, 4 the layer count and 5 the
        // Vulkan format.
        const gpu::ViewKey& k = r.texture->gpu->last_key;
        EXPECT_EQ(k[5], r.format);
        EXPECT_EQ(k[1], r.base_level);
        EXPECT_EQ(k[4], r.layer_count);
        EXPECT_EQ(view_for(r.texture, r.request), v) << "the same request hits the cached view";
    }
    // One view for the sRGB row and one for the UNORM row; the repeated requests added none.
    EXPECT_EQ(astc->gpu->views.size(), 2u);
}

TEST_F(TextureViews, PresentingAnSrgbImageViewsItsUnormTwin) {
    Texture* t = texture(56, kTarget2D, 1, 1); // RGBA8 sRGB
    VkImageView v = present_view(t);
    ASSERT_NE(v, VK_NULL_HANDLE);
    EXPECT_TRUE(t->gpu->presented);
    // A UNORM view hands the shader the stored values without the sRGB decoding that the image's
    // own format would apply.
    EXPECT_EQ(t->gpu->last_key[5], uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_EQ(present_view(t), v);
}

TEST(BindingMemo, LivesForOneSubmissionAndGrowsPastHalfFull) {
    // The memo outlives a single test, so a new submission is started to leave earlier entries
    // behind.
    binding_memo_next_submission();
    // Only the addresses matter, as three distinct pointers; the integers are never read.
    int values[3];
    binding_memo_put(7, &values[0]);
    // A second put under the same key replaces the first.
    binding_memo_put(7, &values[1]);
    EXPECT_EQ(binding_memo_get(7), &values[1]);
    EXPECT_EQ(binding_memo_get(8), nullptr);
    const size_t slots = binding_memo_slots();
    // With key 7 already in, slots / 2 + 1 more keys pass half full: for 64 slots, keys 100 to 132
    // make 34 entries. The table must double exactly once.
    for (uint64_t k = 100; k < 100 + slots / 2 + 1; ++k)
        binding_memo_put(k, &values[2]);
    EXPECT_EQ(binding_memo_slots(), slots * 2);
    EXPECT_EQ(binding_memo_get(7), &values[1]) << "live entries move to the larger table";
    binding_memo_next_submission();
    EXPECT_EQ(binding_memo_get(7), nullptr);
    EXPECT_EQ(binding_memo_get(150), nullptr);
}

} // namespace
