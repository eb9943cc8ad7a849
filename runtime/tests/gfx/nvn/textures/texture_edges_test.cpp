// The shared answers every texture binding relies on, as tables: the image shape and creation
// flags a texture gets, the render scale and which render targets follow it, and the log-once
// key set. No device: these are decided from the texture's description alone.
#include "core/config.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_rescale.h"
#include "gfx/nvn/textures/view_support.h"
#include "platform/process.h"

#include <gtest/gtest.h>

using namespace zelk::nvn;

namespace {

// The default format for textures built below: it has a format row and is not block-compressed, so
// cases that keep it are decided by target, size, samples and flags alone.
constexpr int32_t kRgba8 = 37;

// Fills in a bare Texture by hand, with no pool, storage or device behind it. Layers and levels go
// to the texture's own counts, not into the description. The format row comes from the table
// lookup, which gives null for format 0; the render-target cases below use that.
Ref<Texture> texture_of(int32_t target, int32_t w, int32_t h, int32_t d, uint32_t layers, int32_t samples,
                        int32_t format = kRgba8, uint32_t levels = 1) {
    Ref<Texture> t = Ref<Texture>::adopt(new Texture);
    t->desc.target = target;
    t->desc.width = w;
    t->desc.height = h;
    t->desc.depth = d;
    t->desc.samples = samples;
    t->desc.format = format;
    t->format_row = nvn_format_info(format);
    t->layer_count = layers;
    t->level_count = levels;
    return t;
}

// A null value removes the variable. The order matters: the variable changes first, then the
// settings cache is dropped, then the decided scale is reset. Without the last two steps
// render_scale() could still answer from an earlier value.
void set_scale(const char* value) {
    if (value)
        zelk::platform::set_env("ZELK_GFX_RENDER_SCALE", value);
    else
        zelk::platform::unset_env("ZELK_GFX_RENDER_SCALE");
    zelk::invalidate_setting_cache();
    reset_render_scale();
}

} // namespace

TEST(TextureEdges, ImageShapes) {
    struct Case {
        const char* what;
        int32_t target, w, h, d;
        uint32_t layers;
        int32_t samples;
        uint32_t levels;
        // Listed in the order type, width, height, depth, levels, layers, cube, samples. The cube
        // mark needs square, single-sampled layers that make up whole cubes: 12 layers of 256x256
        // get it, while 10 layers, 256x128 layers or 4 samples do not. Multisampling leaves one
        // level, as Vulkan requires, and target 5 does so even with a sample count of 0.
        gpu::ImageShape want;
    } cases[] = {
        {"2D array of 12 square layers",
         4,
         256,
         256,
         1,
         12,
         1,
         1,
         {VK_IMAGE_TYPE_2D, 256, 256, 1, 1, 12, 1, 1}},
        {"2D array of 12 oblong layers",
         4,
         256,
         128,
         1,
         12,
         1,
         1,
         {VK_IMAGE_TYPE_2D, 256, 128, 1, 1, 12, 0, 1}},
        {"2D array of 10 layers", 4, 256, 256, 1, 10, 1, 1, {VK_IMAGE_TYPE_2D, 256, 256, 1, 1, 10, 0, 1}},
        {"2D array of 6 multisampled layers",
         4,
         256,
         256,
         1,
         6,
         4,
         1,
         {VK_IMAGE_TYPE_2D, 256, 256, 1, 1, 6, 0, 4}},
        {"cube", 8, 64, 64, 1, 6, 0, 7, {VK_IMAGE_TYPE_2D, 64, 64, 1, 7, 6, 1, 1}},
        {"multisample target with sample count 0",
         5,
         128,
         64,
         1,
         1,
         0,
         5,
         {VK_IMAGE_TYPE_2D, 128, 64, 1, 1, 1, 0, 1}},
        {"multisample array of 8 samples",
         6,
         128,
         64,
         1,
         2,
         8,
         3,
         {VK_IMAGE_TYPE_2D, 128, 64, 1, 1, 2, 0, 8}},
        {"2D with 4 samples keeps one level",
         1,
         128,
         64,
         1,
         1,
         4,
         3,
         {VK_IMAGE_TYPE_2D, 128, 64, 1, 1, 1, 0, 4}},
        {"1D as 2D one texel high", 0, 300, 9, 1, 1, 0, 1, {VK_IMAGE_TYPE_2D, 300, 1, 1, 1, 1, 0, 1}},
        {"1D array", 3, 300, 9, 1, 4, 0, 1, {VK_IMAGE_TYPE_2D, 300, 1, 1, 1, 4, 0, 1}},
        {"3D keeps its depth", 2, 32, 16, 8, 1, 0, 2, {VK_IMAGE_TYPE_3D, 32, 16, 8, 2, 1, 0, 1}},
        {"2D drops a depth", 1, 32, 16, 8, 1, 0, 1, {VK_IMAGE_TYPE_2D, 32, 16, 1, 1, 1, 0, 1}},
        {"zero sizes and counts count as 1", 1, 0, 0, 0, 0, 0, 0, {VK_IMAGE_TYPE_2D, 1, 1, 1, 1, 1, 0, 1}},
        {"unknown target as 2D", 11, 32, 16, 4, 1, 0, 1, {VK_IMAGE_TYPE_2D, 32, 16, 1, 1, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        // The temporary Ref lives until the end of this statement, and the shape is held by value,
        // so nothing here refers to the texture afterwards.
        const gpu::ImageShape s =
            gpu::image_shape_for(*texture_of(c.target, c.w, c.h, c.d, c.layers, c.samples, kRgba8, c.levels));
        EXPECT_EQ(s.type, c.want.type) << c.what;
        EXPECT_EQ(s.width, c.want.width) << c.what;
        EXPECT_EQ(s.height, c.want.height) << c.what;
        EXPECT_EQ(s.depth, c.want.depth) << c.what;
        EXPECT_EQ(s.levels, c.want.levels) << c.what;
        EXPECT_EQ(s.layers, c.want.layers) << c.what;
        EXPECT_EQ(s.cube, c.want.cube) << c.what;
        EXPECT_EQ(s.samples, c.want.samples) << c.what;
    }
}

TEST(TextureEdges, UnknownTargetsAndSampleCountsAreCountedNotFatal) {
    struct Case {
        // An unknown target and an unusable sample count are counted separately: target 200 with 3
        // samples adds two errors and still yields a shape with 1 sample. A count of 0 becomes 1
        // without an error, and 16 is kept.
        int32_t target, samples;
        uint32_t errors, want_samples;
    } cases[] = {{11, 0, 1, 1}, {5, 3, 1, 1}, {5, 16, 0, 16}, {1, 2, 0, 2}, {1, 1, 0, 1}, {200, 3, 2, 1}};
    for (const Case& c : cases) {
        // The counter is a running total, so each case compares the difference and not the
        // absolute value.
        const uint64_t before = gpu::conversion_errors();
        const gpu::ImageShape s = gpu::image_shape_for(*texture_of(c.target, 64, 64, 1, 1, c.samples));
        EXPECT_EQ(gpu::conversion_errors() - before, c.errors) << c.target << " " << c.samples;
        EXPECT_EQ(s.samples, c.want_samples) << c.target << " " << c.samples;
    }
}

TEST(TextureEdges, CreationFlags) {
    struct Case {
        uint32_t type;
        bool cube;
        // Mutable format lets a view use another compatible format, which the two 32-bit-channel
        // rows get although they have no sRGB twin. The 3D row instead gets the flag that allows
        // 2D views of its slices, and the 16-bit UNORM and depth rows get none.
        uint32_t format, want;
    } cases[] = {
        {VK_IMAGE_TYPE_2D, false, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT},
        {VK_IMAGE_TYPE_2D, true, VK_FORMAT_BC7_SRGB_BLOCK,
         VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
        {VK_IMAGE_TYPE_3D, false, VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT},
        {VK_IMAGE_TYPE_2D, false, VK_FORMAT_R32G32_UINT, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT},
        {VK_IMAGE_TYPE_2D, false, VK_FORMAT_R32G32B32A32_SFLOAT, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT},
        {VK_IMAGE_TYPE_2D, false, VK_FORMAT_R16_UNORM, 0},
        {VK_IMAGE_TYPE_2D, false, VK_FORMAT_D32_SFLOAT, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gpu::image_create_flags_for(c.type, c.cube, c.format), c.want) << c.format;
}

TEST(TextureEdges, RenderScaleFromTheSetting) {
    struct Case {
        const char* value;
        // Expected scales are whole line counts out of 1080: 0.7 gives 756 lines, and 0.333 gives
        // 359.64, which becomes 360. The range is 0.25 to 4, so 0.1 rises and 5 falls to a limit.
        // Zero and negative values mean no scaling instead of the lower limit, and 0.995 is close
        // enough to 1 to become 1.
        float want;
    } cases[] = {
        {"0.7", 756.0f / 1080.0f},
        {"5", 4.0f},
        {"0.995", 1.0f},
        {"0.1", 0.25f},
        {"0", 1.0f},
        {"-2", 1.0f},
        {"1.5", 1.5f},
        {"0.333", 360.0f / 1080.0f},
    };
    for (const Case& c : cases) {
        set_scale(c.value);
        EXPECT_FLOAT_EQ(render_scale(), c.want) << c.value;
    }
    // Decided once: a later change of the setting does not move it.
    set_scale("0.5");
    EXPECT_FLOAT_EQ(render_scale(), 0.5f);
    zelk::platform::set_env("ZELK_GFX_RENDER_SCALE", "2");
    // Dropping the settings cache makes the new value readable, so the unchanged 0.5 below can
    // only come from the scale's own stored decision.
    zelk::invalidate_setting_cache();
    EXPECT_FLOAT_EQ(render_scale(), 0.5f);
    // The variable and the decided scale belong to the whole process; clearing them keeps later
    // tests from inheriting this one's value.
    set_scale(nullptr);
}

TEST(TextureEdges, WhichTargetsFollowTheRenderScale) {
    set_scale("0.7");
    const float s = render_scale();
    struct Case {
        const char* what;
        Ref<Texture> texture;
        uint32_t flags;
        // Either the current scale or 1. A square power-of-two target stays at full size, but
        // 256x128 and 300x300 each miss one half of that condition and scale. A side of 31 is
        // enough to exclude a target, whichever side it is.
        float want;
    } cases[] = {
        {"256x256 square power of two", texture_of(1, 256, 256, 1, 1, 0), 0, 1.0f},
        {"1280x720", texture_of(1, 1280, 720, 1, 1, 0), 0, s},
        {"31x720", texture_of(1, 31, 720, 1, 1, 0), 0, 1.0f},
        {"720x31", texture_of(1, 720, 31, 1, 1, 0), 0, 1.0f},
        {"256x128 power-of-two oblong", texture_of(1, 256, 128, 1, 1, 0), 0, s},
        {"300x300 square, not a power of two", texture_of(1, 300, 300, 1, 1, 0), 0, s},
        {"2D array", texture_of(4, 1280, 720, 1, 2, 0), 0, s},
        {"multisample", texture_of(5, 1280, 720, 1, 1, 4), 0, s},
        {"rectangle", texture_of(7, 1280, 720, 1, 1, 0), 0, s},
        {"3D", texture_of(2, 1280, 720, 4, 1, 0), 0, 1.0f},
        {"cube", texture_of(8, 1280, 720, 1, 6, 0), 0, 1.0f},
        {"linear layout", texture_of(1, 1280, 720, 1, 1, 0), kTexLinear, 1.0f},
        {"video decode", texture_of(1, 1280, 720, 1, 1, 0), kTexVideoDecode, 1.0f},
        {"BC1 is compressed", texture_of(1, 1280, 720, 1, 1, 0, 66), 0, 1.0f},
        {"no format row", texture_of(1, 1280, 720, 1, 1, 0, 0), 0, 1.0f},
    };
    for (Case& c : cases) {
        // Set here because texture_of takes no flags.
        c.texture->desc.flags = c.flags;
        EXPECT_FLOAT_EQ(rt_scale_for(c.texture.get()), c.want) << c.what;
    }
    // No texture counts as unscaled, so a caller may ask without checking for null.
    EXPECT_FLOAT_EQ(rt_scale_for(nullptr), 1.0f);
    set_scale("1");
    EXPECT_FLOAT_EQ(rt_scale_for(texture_of(1, 1280, 720, 1, 1, 0).get()), 1.0f)
        << "no scale, no scaled targets";
    set_scale(nullptr);
}

TEST(TextureEdges, FirstSightingHoldsAtMost4096Keys) {
    EXPECT_TRUE(first_sighting(1, 2, 3, 4));
    EXPECT_FALSE(first_sighting(1, 2, 3, 4));
    EXPECT_TRUE(first_sighting(2, 2, 3, 4)) << "the kind is part of the key";
    // Starts at 2 for the two keys accepted above. The loop adds one per newly accepted key, so it
    // ends after 4094 more, and it relies on the set being empty when the test begins.
    uint32_t fresh = 2;
    for (uint64_t i = 0; fresh < 4096; ++i)
        fresh += first_sighting(3, i, 0, 0);
    // This key was never offered before, yet a full set answers as if it had been seen, so what is
    // logged once stays quiet instead of the set growing.
    EXPECT_FALSE(first_sighting(3, 1u << 30, 0, 0)) << "the 4097th key";
    // A kind not used before is refused too: the limit covers all kinds together.
    EXPECT_FALSE(first_sighting(9, 9, 9, 9));
}
