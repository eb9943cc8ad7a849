// The region an evaluation reads of each input (view level and layer, clipping, the GPU image's
// scale and level extent) and the start values of a network's cache; no device.
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/upscale/dlss_evaluate.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace zelk;
using namespace zelk::gfx::upscale;
using nvn::Texture;
using nvn::TextureViewDesc;

// One call of upscaler_input_region: the view and rectangle that go in, and the region that must
// come out. INT_MIN serves as the unset mark because negative levels and layers are themselves
// test values.
struct RegionRow {
    const char* what;
    int32_t base_level, min_layer; // INT_MIN: the view does not set it
    bool has_view;
    // The rectangle asked for, in texels of the chosen level before any GPU scale.
    int32_t x, y, w, h;
    float gpu_scale; // 0: no GPU image
    Region want;
};

// Clipping at level 0 turns x -10 into 0 and leaves 1080 - 20 = 1060 rows. Level 2 measures 1920 /
// 4 by 1080 / 4, and level 40 stops at 1x1 while keeping its number. In the scaled row the clip
// uses the unscaled level 1, 960x540, hence 960 - 100 = 860 wide, but the image size is that of
// the scaled level, 480x270.
TEST(UpscalerInputRegion, LevelsLayersClippingAndScale) {
    const RegionRow rows[] = {
        {"clipped to the level",
         INT_MIN,
         INT_MIN,
         false,
         -10,
         20,
         5000,
         5000,
         0,
         {0, 20, 1920, 1060, 0, 0, 1.0f, 1920, 1080}},
        {"base level 2", 2, INT_MIN, true, 0, 0, INT_MAX, INT_MAX, 0, {0, 0, 480, 270, 2, 0, 1.0f, 480, 270}},
        {"view ignored without its flag",
         2,
         3,
         false,
         0,
         0,
         100,
         50,
         0,
         {0, 0, 100, 50, 0, 0, 1.0f, 1920, 1080}},
        {"negative level and layer", -3, -1, true, 5, 5, 10, 10, 0, {5, 5, 10, 10, 0, 0, 1.0f, 1920, 1080}},
        {"layer 4", INT_MIN, 4, true, 0, 0, 64, 64, 0, {0, 0, 64, 64, 0, 4, 1.0f, 1920, 1080}},
        {"origin past the edge",
         INT_MIN,
         INT_MIN,
         false,
         3000,
         2000,
         8,
         8,
         0,
         {1920, 1080, 0, 0, 0, 0, 1.0f, 1920, 1080}},
        {"level 40", 40, INT_MIN, true, 0, 0, 8, 8, 0, {0, 0, 1, 1, 40, 0, 1.0f, 1, 1}},
        {"scaled GPU image",
         1,
         INT_MIN,
         true,
         100,
         100,
         2000,
         2000,
         0.5f,
         {100, 100, 860, 440, 1, 0, 0.5f, 480, 270}},
    };
    for (const RegionRow& row : rows) {
        Texture t;
        t.desc.width = 1920;
        t.desc.height = 1080;
        nvn::gpu::TexGpu g;
        // The handle only has to be non-null. Width and height are those of level 0 after scaling,
        // 960x540 for 0.5; the function derives the level's size from them.
        if (row.gpu_scale > 0) {
            g.image.image = reinterpret_cast<VkImage>(uintptr_t(0x1000));
            g.render_scale = row.gpu_scale;
            g.width = uint32_t(1920 * row.gpu_scale);
            g.height = uint32_t(1080 * row.gpu_scale);
            t.gpu = &g;
        }
        // The flags are set only for values the row gives, so an unset level or layer is tested as
        // absent and not as zero.
        TextureViewDesc v = nvn::default_view();
        if (row.base_level != INT_MIN) {
            v.has_levels = 1;
            v.base_level = row.base_level;
        }
        if (row.min_layer != INT_MIN) {
            v.has_layers = 1;
            v.min_layer = row.min_layer;
        }
        Region r;
        r.width = -99; // every field is written
        upscaler_input_region(r, &t, v, row.has_view, row.x, row.y, row.w, row.h);
        // The image record is a local that is destroyed before the texture, so the texture must
        // not still point at it.
        t.gpu = nullptr;
        const Region& w = row.want;
        // Comparing the values as lists prints all eight at once on a failure. The scale is a
        // float and is compared on its own.
        EXPECT_EQ(std::vector<int32_t>(
                      {r.x, r.y, r.width, r.height, r.level, r.layer, r.image_width, r.image_height}),
                  std::vector<int32_t>(
                      {w.x, w.y, w.width, w.height, w.level, w.layer, w.image_width, w.image_height}))
            << row.what;
        EXPECT_EQ(r.scale, w.scale) << row.what;
    }
}

// Every value set here differs from its start value, so a field the reset skipped would show. The
// device is a made-up address that is compared and not used.
TEST(UpscalerInputRegion, CacheStartValuesLeaveTheNetworkItsDevice) {
    NetGpu g;
    g.device = reinterpret_cast<gfx::Device*>(uintptr_t(0x10));
    g.first_logged = true;
    g.history_valid = g.sdk_valid = true;
    g.history_index = 1;
    g.history_width = 640;
    g.sdk_kind = 2;
    g.sdk_out_height = 720;
    g.evaluations = 9;
    g.history[1].width = 640;
    reset_upscaler_cache(g);
    EXPECT_EQ(g.device, reinterpret_cast<gfx::Device*>(uintptr_t(0x10)));
    EXPECT_TRUE(g.first_logged) << "the first-evaluation line stays once per network";
    EXPECT_FALSE(g.history_valid || g.sdk_valid);
    EXPECT_EQ(g.history_index, 0u);
    EXPECT_EQ(g.sdk_kind, -1);
    // Sizes start at 1 and not 0, including those this test never set. The history entry's own
    // width, checked last, does go back to 0.
    for (uint32_t v : {g.history_width, g.history_height, g.sdk_in_width, g.sdk_in_height, g.sdk_out_width,
                       g.sdk_out_height})
        EXPECT_EQ(v, 1u);
    EXPECT_EQ(g.evaluations, 0u);
    EXPECT_EQ(g.history[1].width, 0u);
}

} // namespace
