// Buffers and images through the device on lavapipe under validation: kinds and gauges, kind
// pools, the image format pre-check against the driver's own answers, views, failure paths and
// the device-memory hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_defrag.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"
#include "platform/process.h"

using namespace zelk::gfx;

namespace {
// The gauges are compared with an earlier snapshot and not with zero, as other code in the process
// may have changed them before. The values in now() are matched to the fields by position, so both
// orders must change together.
struct Gauges {
    int64_t buffers, buffer_bytes, images, image_bytes, views, allocs;
    static Gauges now() {
        return {vktest::gauge("vk.buffers"),     vktest::gauge("vk.buffers.bytes"),
                vktest::gauge("vk.images"),      vktest::gauge("vk.images.bytes"),
                vktest::gauge("vk.image_views"), vktest::gauge("vk.memory_allocs")};
    }
    // Compares all six fields, so a test that uses it also demands equal allocation and view
    // counts.
    bool operator==(const Gauges&) const = default;
};

// Fields not set here keep the defaults of ImageDesc. Tests change layers, levels, type or flags
// on the returned copy.
ImageDesc image_2d(VkFormat format, uint32_t w, uint32_t h,
                   VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT) {
    ImageDesc d;
    d.format = format;
    d.width = w;
    d.height = h;
    d.usage = usage;
    return d;
}

// Reads the counters out of the device, so it has to run before the device is released. The first
// error's text is printed with a failure.
void expect_clean(Device& d) {
    const ValidationStats v = validation_stats(d);
    EXPECT_EQ(v.errors, 0u) << v.first_error;
}
} // namespace

// Follows buffers of each kind from allocation to release: who gets a mapping, what the gauges and
// the content map count, and that freeing brings the counts back.
TEST(VkMemory, BufferKindsMapHostVisibleMemoryAndKeepTheGauges) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    const Gauges before = Gauges::now();
    Buffer empty;
    free_buffer(d, empty);
    EXPECT_EQ(Gauges::now(), before) << "freeing an empty buffer changes nothing";

    struct Row {
        uint32_t kind;
        bool mapped;
    };
    // The last row uses a number that is none of the four named kinds. It still gets a buffer,
    // without a mapping, like the device-local one.
    const Row rows[] = {{BUFFER_DEVICE_LOCAL, false},
                        {BUFFER_UPLOAD, true},
                        {BUFFER_READBACK, true},
                        {BUFFER_STAGING, true},
                        {17, false}};
    std::vector<Buffer> made;
    for (const Row& r : rows) {
        Buffer b;
        ASSERT_EQ(alloc_buffer(d, 4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                               r.kind, b, "kind"),
                  VK_SUCCESS);
        EXPECT_EQ(b.size, 4096u);
        EXPECT_EQ(b.mapped != nullptr, r.mapped) << r.kind;
        if (b.mapped) {
            // Fills the whole buffer and reads its last byte back, so the mapping has to cover all
            // 4096 bytes. Flush and invalidate must leave the data intact; they matter on memory
            // that is not coherent.
            std::memset(b.mapped, 0x5A, 4096);
            flush_buffer(d, b);
            invalidate_buffer(d, b);
            EXPECT_EQ(static_cast<unsigned char*>(b.mapped)[4095], 0x5A);
        }
        // The copy in the vector is the one that gets freed at the end.
        made.push_back(b);
    }
    EXPECT_EQ(vktest::gauge("vk.buffers"), before.buffers + 5);
    // Every memory type of lavapipe is device-local, so every buffer counts its allocation.
    EXPECT_GE(vktest::gauge("vk.buffers.bytes"), before.buffer_bytes + 5 * 4096);
    // The content map holds one entry for each live buffer, the one of unknown kind included.
    EXPECT_EQ(d.extras->content.size(), 5u);
    Buffer untouched;
    // Size 0 is refused, with the handle left null and the gauge unchanged, so a failed call
    // leaves the caller nothing to free.
    EXPECT_EQ(alloc_buffer(d, 0, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, BUFFER_UPLOAD, untouched),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(untouched.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(vktest::gauge("vk.buffers"), before.buffers + 5);
    // free_buffer works on the caller's object and nulls both handle and mapping, which brings it
    // back to the empty state that was freed without effect above.
    for (Buffer& b : made) {
        free_buffer(d, b);
        EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(b.mapped, nullptr);
    }
    EXPECT_EQ(Gauges::now().buffers, before.buffers);
    EXPECT_EQ(Gauges::now().buffer_bytes, before.buffer_bytes);
    EXPECT_TRUE(d.extras->content.empty());
    expect_clean(d);
    vktest::release(device);
}

// With 64 MiB blocks a device-local buffer goes to the GPU-only kind pool only when twice its
// size fits a block.
TEST(VkMemory, KindPoolTakesBuffersUpToHalfABlock) {
    // Set before the device is made, because the block size is already fixed in its extras when
    // make_device returns. The log is opened before the device too, since the setup lines are
    // checked at the end.
    setenv("ZELK_GFX_VIDEO_BLOCK_MB", "64", 1);
    auto log = vktest::open_test_log();
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    ASSERT_TRUE(d.extras->kind_pools);
    ASSERT_EQ(d.extras->block_bytes, 64ull << 20);
    // Twice 40 MiB is 80 MiB and does not fit a 64 MiB block, so the first buffer leaves the pool
    // counter at 0. Twice 32 MiB is exactly 64 MiB and still fits, so the second raises it to 1.
    Buffer big, fits;
    ASSERT_EQ(alloc_buffer(d, 40ull << 20, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, BUFFER_DEVICE_LOCAL, big),
              VK_SUCCESS);
    EXPECT_EQ(d.extras->kind_pool_uses.load(), 0u);
    ASSERT_EQ(alloc_buffer(d, 32ull << 20, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, BUFFER_DEVICE_LOCAL, fits),
              VK_SUCCESS);
    EXPECT_EQ(d.extras->kind_pool_uses.load(), 1u);
    EXPECT_EQ(d.extras->kind_pool_map.size(), 1u);
    // The first part of the map key is the kind: 3 for these buffers, while the render target test
    // below finds 1.
    EXPECT_EQ(d.extras->kind_pool_map.begin()->first.first, 3);
    // Confirms through the allocator that the pooled buffer shares a 64 MiB block and did not get
    // memory of its own.
    AllocationInfo info;
    d.allocator->get_allocation_info(fits.allocation, &info);
    EXPECT_FALSE(info.dedicated);
    EXPECT_EQ(info.block_size, 64ull << 20);
    free_buffer(d, big);
    free_buffer(d, fits);
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("video memory blocks: 64 MiB ([gfx] video_block_mb = 64;"), std::string::npos)
        << text;
    EXPECT_NE(text.find("video memory kinds kept apart: on"), std::string::npos);
    EXPECT_NE(text.find("video memory: a pool of 64 MiB blocks for GPU-only buffers in memory type 0"),
              std::string::npos);
    expect_clean(d);
    vktest::release(device);
}

TEST(VkMemory, VideoBlockSettingRules) {
    struct Case {
        const char* value;
        const char* line;
        bool kind_pools;
    };
    // 8 is raised to 16 and 5000 is cut to 1024, so the setting is held between those two. Kind
    // pools are on with the 16 and 32 MiB blocks and off with 256 and 1024, on the 2 GiB heap
    // noted below.
    const Case cases[] = {
        {"8", "video memory blocks: 16 MiB", true},
        {"5000", "video memory blocks: 1024 MiB", false},
        {"0", "video memory blocks: 256 MiB (the allocator's default)", false},
        {"auto", "video memory blocks: 32 MiB", true}, // lavapipe's heap is 2 GiB
    };
    // Every round makes a new log and a new device, because the setting takes effect at device
    // creation and the line must come from this round.
    for (const Case& c : cases) {
        zelk::platform::set_env("ZELK_GFX_VIDEO_BLOCK_MB", c.value);
        auto log = vktest::open_test_log();
        auto device = vktest::make_device();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->extras->kind_pools, c.kind_pools) << c.value;
        EXPECT_NE(vktest::log_text(log).find(c.line), std::string::npos) << c.value;
        vktest::release(device);
    }
}

// Block size 0 leaves the kind pools off, and defragmentation depends on them. The explicit
// request is therefore turned down, and the log has to name the missing condition so a player can
// see why.
TEST(VkMemory, DefragWithoutKindPoolsIsOffAndSaysWhy) {
    setenv("ZELK_GFX_VIDEO_BLOCK_MB", "0", 1);
    setenv("ZELK_GFX_DEFRAG", "true", 1);
    auto log = vktest::open_test_log();
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->extras->defrag);
    EXPECT_NE(vktest::log_text(log).find(
                  "video memory defragmentation at loading screens: off (needs [gfx] kind_pools)"),
              std::string::npos);
    vktest::release(device);
}

// Each refusal must carry its own reason text, and an accepted image must leave the reason empty.
// The descriptions are built so that a single rule decides each case, except the first, which
// breaks two rules to show which comes first.
TEST(VkMemory, ImageRefusalsNameTheReason) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    const std::string gpu = d.properties.deviceName;
    struct Case {
        const char* what;
        ImageDesc desc;
        std::string reason; // empty: accepted
    };
    // Both the format and the layer count are wrong here. The answer must name the format.
    ImageDesc zero_layers = image_2d(VK_FORMAT_UNDEFINED, 4, 4);
    zero_layers.layers = 0;
    ImageDesc layers0 = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 4, 4);
    layers0.layers = 0;
    // A full chain for 1024x512 halves the longer side down to 1: 1024, 512 and so on to 1 is 11
    // levels, so 12 is one too many.
    ImageDesc twelve = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 1024, 512);
    twelve.levels = 12;
    ImageDesc eleven = twelve;
    eleven.levels = 11;
    // The longest side is the depth of 64, which gives 7 levels. Counting only the width of 16
    // would give 5 and refuse a valid image.
    ImageDesc cube3d = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 16, 4);
    cube3d.type = VK_IMAGE_TYPE_3D;
    cube3d.depth = 64;
    cube3d.levels = 7; // the chain of a 3D image counts its depth
    ImageDesc samples = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    samples.samples = VK_SAMPLE_COUNT_64_BIT;
    ImageDesc layers_over = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 4, 4);
    layers_over.layers = 1u << 20;
    // The number after "format" is the VkFormat value, for example 37 for
    // VK_FORMAT_R8G8B8A8_UNORM. The last case passes the runtime's own rules and is turned down by
    // the driver, whose -11 is VK_ERROR_FORMAT_NOT_SUPPORTED. ETC2 has two possible answers
    // because not every driver build offers it.
    const Case cases[] = {
        {"format 0 comes before anything else", zero_layers, "VK_FORMAT_UNDEFINED"},
        {"a zero dimension has no format prefix", layers0, "a zero image dimension"},
        {"ASTC on a GPU without it", image_2d(VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 16, 16),
         "format 157: ASTC, textureCompressionASTC_LDR is not available on " + gpu},
        {"ETC2 on a GPU without it", image_2d(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 16, 16),
         d.texture_compression_etc2 ? ""
                                    : "format 147: ETC2, textureCompressionETC2 is not available on " + gpu},
        {"1024x512 has 11 levels", twelve, "format 37: more mip levels than the image has"},
        {"11 levels fit", eleven, ""},
        {"3D depth counts", cube3d, ""},
        {"extent", image_2d(VK_FORMAT_R8G8B8A8_UNORM, 1u << 20, 4),
         "format 37: extent exceeds the device maximum"},
        {"layers", layers_over, "format 37: more array layers than the device allows"},
        {"samples", samples, "format 37: sample count not supported"},
        {"the driver's own refusal",
         image_2d(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 4, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
         "format 133: vkGetPhysicalDeviceImageFormatProperties2 says -11 for this type/tiling/usage/flags"},
    };
    // An empty expected reason doubles as the expected verdict, so the two can never disagree in
    // the table.
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(image_format_ok(d, c.desc, &reason), c.reason.empty()) << c.what << ": " << reason;
        EXPECT_EQ(reason, c.reason) << c.what;
    }
    // BC is present on lavapipe; a device without it refuses the format before asking the driver.
    d.texture_compression_bc = false;
    std::string reason;
    EXPECT_FALSE(image_format_ok(d, image_2d(VK_FORMAT_BC3_UNORM_BLOCK, 16, 16), &reason));
    EXPECT_EQ(reason, "format 137: BC, textureCompressionBC is not available on " + gpu);
    // Put back so the device describes its real features again for the rest of the test.
    d.texture_compression_bc = true;

    auto log = vktest::open_test_log();
    // The same refusal through alloc_image: the rule stops the image before creation, so the
    // counter goes up by one, the handle stays null, and the log line carries the name given in
    // the description.
    ImageDesc refused = twelve;
    refused.name = "shadow map";
    Image img;
    std::string error;
    const uint64_t refused_before = d.extras->images_refused;
    EXPECT_EQ(alloc_image(d, refused, img, &error), VK_ERROR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(error, "format 37: more mip levels than the image has");
    EXPECT_EQ(d.extras->images_refused, refused_before + 1);
    EXPECT_EQ(img.image, VK_NULL_HANDLE);
    EXPECT_NE(
        vktest::log_text(log).find(
            "image 'shadow map' refused before creation: format 37: more mip levels than the image has"),
        std::string::npos);
    expect_clean(d);
    vktest::release(device);
}

// The pre-check says yes exactly when the driver does, asking it once per combination.
TEST(VkMemory, FormatPreCheckAgreesWithTheDriverAndAsksOnce) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    // 9 formats, 3 types, 2 tilings and 4 usages make 216 combinations. The list mixes color,
    // depth, compressed and integer formats so that both answers occur.
    const VkFormat formats[] = {
        VK_FORMAT_R8G8B8A8_UNORM,       VK_FORMAT_B8G8R8A8_SRGB,  VK_FORMAT_R16G16B16A16_SFLOAT,
        VK_FORMAT_R32G32B32_SFLOAT,     VK_FORMAT_D32_SFLOAT,     VK_FORMAT_D24_UNORM_S8_UINT,
        VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK, VK_FORMAT_R8_UINT};
    const VkImageType types[] = {VK_IMAGE_TYPE_1D, VK_IMAGE_TYPE_2D, VK_IMAGE_TYPE_3D};
    const VkImageTiling tilings[] = {VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_TILING_LINEAR};
    const VkImageUsageFlags usages[] = {VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_USAGE_STORAGE_BIT,
                                        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT};
    size_t combinations = 0, yes = 0;
    // The first round fills the cache with one query per combination. The second asks the same
    // again and must be answered from the cache, so the query count stays at 216.
    for (int round = 0; round < 2; ++round) {
        for (VkFormat f : formats)
            for (VkImageType t : types)
                for (VkImageTiling tiling : tilings)
                    for (VkImageUsageFlags u : usages) {
                        // A 1D image must have height 1. The 4x4 size is one whole BC block and
                        // far below the limits, so the combination itself decides the answer and
                        // not the size.
                        ImageDesc desc = image_2d(f, 4, t == VK_IMAGE_TYPE_1D ? 1 : 4, u);
                        desc.type = t;
                        desc.tiling = tiling;
                        VkPhysicalDeviceImageFormatInfo2 fi = vk_struct<VkPhysicalDeviceImageFormatInfo2>(
                            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2);
                        fi.format = f;
                        fi.type = t;
                        fi.tiling = tiling;
                        fi.usage = u;
                        VkImageFormatProperties2 fp =
                            vk_struct<VkImageFormatProperties2>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2);
                        // Asks the driver directly for the same combination. This call goes around
                        // the cache and does not raise format_queries.
                        const VkResult driver = vk_entry_points.vkGetPhysicalDeviceImageFormatProperties2(
                            d.physical_device, &fi, &fp);
                        std::string reason;
                        const bool ours = image_format_ok(d, desc, &reason);
                        EXPECT_EQ(ours, driver == VK_SUCCESS)
                            << f << "/" << t << "/" << tiling << "/" << u << ": " << reason;
                        // When the driver says no, the reason must quote the driver's own result
                        // code, in the second round as well, so the cache has to keep the code and
                        // not just a yes or no.
                        if (driver != VK_SUCCESS) {
                            EXPECT_EQ(reason, "format " + std::to_string(f) +
                                                  ": vkGetPhysicalDeviceImageFormatProperties2 says " +
                                                  std::to_string(driver) +
                                                  " for this type/tiling/usage/flags");
                        }
                        // Counted in the first round only, since the second repeats the same
                        // combinations.
                        if (round == 0) {
                            ++combinations;
                            yes += ours;
                        }
                    }
        EXPECT_EQ(d.extras->format_queries.load(), combinations) << "one driver query per combination";
    }
    // Every hit comes from the second round. The two checks after it make sure that the driver
    // accepted some combinations and refused others, as agreement would prove little if all
    // answers were the same.
    EXPECT_EQ(d.extras->format_hits.load(), combinations);
    EXPECT_GT(yes, 0u);
    EXPECT_LT(yes, combinations);
    expect_clean(d);
    vktest::release(device);
}

// Pure functions, tested without a device. More than one layer turns a 1D or 2D view into an array
// view. With the cube flag, 6 layers give a cube and 12 a cube array, while 6 layers without the
// flag are a plain 2D array.
TEST(VkMemory, ViewTypeAndAspectRules) {
    struct Case {
        VkImageType type;
        uint32_t layers;
        VkImageCreateFlags flags;
        VkImageViewType view;
    };
    const VkImageCreateFlags cube = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    const Case cases[] = {
        {VK_IMAGE_TYPE_3D, 1, 0, VK_IMAGE_VIEW_TYPE_3D},
        {VK_IMAGE_TYPE_1D, 1, 0, VK_IMAGE_VIEW_TYPE_1D},
        {VK_IMAGE_TYPE_1D, 2, 0, VK_IMAGE_VIEW_TYPE_1D_ARRAY},
        {VK_IMAGE_TYPE_2D, 6, cube, VK_IMAGE_VIEW_TYPE_CUBE},
        {VK_IMAGE_TYPE_2D, 12, cube, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY},
        {VK_IMAGE_TYPE_2D, 1, 0, VK_IMAGE_VIEW_TYPE_2D},
        {VK_IMAGE_TYPE_2D, 6, 0, VK_IMAGE_VIEW_TYPE_2D_ARRAY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(view_type_for(c.type, c.layers, c.flags), c.view) << c.type << "/" << c.layers;
    // A format with both depth and stencil must give both aspects, and compressed color formats
    // count as color.
    EXPECT_EQ(aspect_for_format(VK_FORMAT_D16_UNORM), VK_IMAGE_ASPECT_DEPTH_BIT);
    EXPECT_EQ(aspect_for_format(VK_FORMAT_S8_UINT), VK_IMAGE_ASPECT_STENCIL_BIT);
    EXPECT_EQ(aspect_for_format(VK_FORMAT_D32_SFLOAT_S8_UINT),
              VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    EXPECT_EQ(aspect_for_format(VK_FORMAT_BC1_RGB_UNORM_BLOCK), VK_IMAGE_ASPECT_COLOR_BIT);
}

// Real images with views of each kind, counted and released; the driver's validation checks the
// view types and aspects.
TEST(VkMemory, ImagesWithViewsAreCountedAndReleased) {
    // Makes one image for each interesting path: a cube array, a depth target, a 3D storage image
    // and a texture that can be viewed in two formats. Together they touch the view rules, the
    // small texture pool and the content kinds.
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    const Gauges before = Gauges::now();
    std::vector<ImageDesc> descs;
    // 12 layers with the cube flag are two cubes, so the view has to be a cube array.
    ImageDesc cube = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 32, 32);
    cube.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    cube.layers = 12;
    descs.push_back(cube);
    descs.push_back(
        image_2d(VK_FORMAT_D24_UNORM_S8_UINT, 64, 64, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT));
    // A 16x16x16 volume has the levels 16, 8, 4, 2 and 1, so 5 is the full chain.
    ImageDesc volume = image_2d(VK_FORMAT_R16G16B16A16_SFLOAT, 16, 16, VK_IMAGE_USAGE_STORAGE_BIT);
    volume.type = VK_IMAGE_TYPE_3D;
    volume.depth = 16;
    volume.levels = 5;
    descs.push_back(volume);
    // An image with the mutable flag lists the formats its views may use, here the same texels
    // read as linear and as sRGB. It is also the only one that asks for the small texture pool,
    // which explains the single pool expected below.
    ImageDesc mutable_format = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, VK_IMAGE_USAGE_SAMPLED_BIT);
    mutable_format.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    mutable_format.view_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    mutable_format.view_formats[1] = VK_FORMAT_R8G8B8A8_SRGB;
    mutable_format.view_format_count = 2;
    mutable_format.small_texture_pool = 1;
    descs.push_back(mutable_format);
    std::vector<Image> images;
    for (ImageDesc& desc : descs) {
        desc.make_view = 1;
        Image img;
        std::string error;
        ASSERT_EQ(alloc_image(d, desc, img, &error), VK_SUCCESS) << error;
        EXPECT_NE(img.view, VK_NULL_HANDLE);
        EXPECT_EQ(img.levels, desc.levels);
        EXPECT_EQ(img.layers, desc.layers);
        images.push_back(img);
    }
    EXPECT_EQ(vktest::gauge("vk.images"), before.images + 4);
    EXPECT_EQ(vktest::gauge("vk.image_views"), before.views + 4);
    EXPECT_EQ(d.extras->small_pools.size(), 1u);
    // Only the depth image counts as a render target here. The storage image falls under the other
    // three, even though its content kind is separate from that of the textures.
    EXPECT_EQ(d.extras->rt_made.load(), 1u);
    EXPECT_EQ(d.extras->other_made.load(), 3u);
    {
        // The content map is read under its mutex, as every direct user of the map must do while
        // other threads may allocate. A multiset is used because the order of the entries does not
        // matter, only how often each kind occurs.
        std::lock_guard<std::mutex> lock(d.extras->content_mutex);
        std::multiset<uint8_t> kinds;
        for (auto& [a, k] : d.extras->content)
            kinds.insert(k);
        EXPECT_EQ(kinds, (std::multiset<uint8_t>{CONTENT_TEXTURE, CONTENT_TEXTURE, CONTENT_RENDER_TARGET,
                                                 CONTENT_STORAGE_IMAGE}));
    }
    for (Image& img : images) {
        // Freeing resets the caller's image to the state of an empty one, including one level and
        // one layer, so old sizes cannot be taken for those of a live image.
        free_image(d, img);
        EXPECT_EQ(img.image, VK_NULL_HANDLE);
        EXPECT_EQ(img.levels, 1u);
        EXPECT_EQ(img.layers, 1u);
    }
    EXPECT_EQ(Gauges::now().images, before.images);
    EXPECT_EQ(Gauges::now().image_bytes, before.image_bytes);
    EXPECT_EQ(Gauges::now().views, before.views);
    expect_clean(d);
    vktest::release(device);
}

namespace {
// Holds the real entry point while the failing one is installed.
PFN_vkCreateImageView real_create_view;
VKAPI_ATTR VkResult VKAPI_CALL failing_create_view(VkDevice, const VkImageViewCreateInfo*,
                                                   const VkAllocationCallbacks*, VkImageView*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
} // namespace

// The view is made after the image, so this failure comes when image, memory and counts already
// exist. alloc_image has to undo all of that itself, because the caller gets back a null handle
// and could not free anything.
TEST(VkMemory, AFailedViewLeavesNoTrace) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    const Gauges before = Gauges::now();
    // The table is global, so the real function goes back right after the one call and before any
    // check.
    real_create_view = vk_entry_points.vkCreateImageView;
    vk_entry_points.vkCreateImageView = failing_create_view;
    ImageDesc desc = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    desc.make_view = 1;
    Image img;
    std::string error;
    EXPECT_EQ(alloc_image(d, desc, img, &error), VK_ERROR_OUT_OF_HOST_MEMORY);
    vk_entry_points.vkCreateImageView = real_create_view;
    // The text names the Vulkan call that failed and its code, -1 for VK_ERROR_OUT_OF_HOST_MEMORY.
    EXPECT_EQ(error, "vkCreateImageView failed (-1)");
    EXPECT_EQ(img.image, VK_NULL_HANDLE);
    const Gauges after = Gauges::now();
    EXPECT_EQ(after.images, before.images);
    EXPECT_EQ(after.image_bytes, before.image_bytes);
    EXPECT_EQ(after.views, before.views);
    EXPECT_TRUE(d.extras->content.empty());
    expect_clean(d);
    vktest::release(device);
}

// Destroying an image while its memory is being copied elsewhere would pull it away from the
// running pass. free_image must therefore queue such an image and leave the real release for
// later.
TEST(VkMemory, ImageTheDefragmenterIsMovingWaitsForIt) {
    setenv("ZELK_GFX_DEFRAG", "true", 1);
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    ASSERT_TRUE(d.extras->defrag);
    ImageDesc desc = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    desc.movable = 1;
    Image img;
    ASSERT_EQ(alloc_image(d, desc, img), VK_SUCCESS);
    const int64_t images = vktest::gauge("vk.images");
    // The test plays the part of a running pass by marking the allocation as moving by hand.
    d.extras->defrag_moving.insert(img.allocation);
    // free_image clears the handle in img, so a copy is kept to compare with the queued entry.
    Image copy = img;
    free_image(d, img);
    EXPECT_EQ(img.image, VK_NULL_HANDLE);
    // The caller's handle is gone but the gauge has not moved: the image still exists and still
    // counts as live.
    EXPECT_EQ(vktest::gauge("vk.images"), images);
    ASSERT_EQ(d.extras->defrag_deferred.size(), 1u);
    EXPECT_EQ(d.extras->defrag_deferred[0].image, copy.image);
    // With the mark gone, the same call releases the image for real and the gauge drops by one. It
    // is given the queue's own entry, so the handle that gets cleared is the one in the queue.
    d.extras->defrag_moving.clear();
    free_image(d, d.extras->defrag_deferred[0]);
    EXPECT_EQ(vktest::gauge("vk.images"), images - 1);
    vktest::release(device);
}

// A defragmentation pass the device began is still open when the device goes: the images freed
// while it moved them, whose free waited for its end, go before the device does.
TEST(VkMemory, ImagesWhoseFreeWaitsForAPassGoBeforeTheDevice) {
    // Both settings go in before the device is made. The small blocks let a modest number of
    // images fill several of them.
    setenv("ZELK_GFX_VIDEO_BLOCK_MB", "16", 1);
    setenv("ZELK_GFX_DEFRAG", "true", 1);
    auto log = vktest::open_test_log();
    // Taken before the device exists, so the comparison at the end also covers whatever the device
    // itself allocates.
    const Gauges before = Gauges::now();
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    ASSERT_TRUE(d.extras->defrag);
    // 48 images of 1 MiB fill three blocks; three of every four go, the rest are spread thin.
    ImageDesc desc = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 512, 512);
    desc.movable = 1;
    desc.make_view = 1;
    std::vector<Image> images(48);
    for (Image& img : images)
        ASSERT_EQ(alloc_image(d, desc, img), VK_SUCCESS);
    // Keeps the indices 0, 4, 8 and so on: 12 images stay and 36 go, which leaves every block
    // mostly empty and gives the pass something to move.
    for (size_t i = 0; i < images.size(); ++i)
        if (i % 4) free_image(d, images[i]);
    std::vector<DeviceDefragMove> moves;
    // The pass is begun and deliberately never ended, so its moves are still open when the device
    // is released.
    ASSERT_TRUE(defrag_begin_pass(d, 64ull << 20, 256, moves));
    ASSERT_FALSE(moves.empty());
    // The images freed earlier have a null handle and are skipped. Of the remaining 12, only those
    // in the pass are queued and the others go at once, so the queue must be as long as the move
    // list.
    for (Image& img : images)
        if (img.image) free_image(d, img);
    EXPECT_EQ(d.extras->defrag_deferred.size(), moves.size());
    expect_clean(d);
    vktest::release(device);
    EXPECT_EQ(Gauges::now(), before);
    // Errors raised while the device is destroyed come after expect_clean and can no longer be
    // read from it, so the log is searched instead: for the line about live allocations and for
    // the validation message about objects left at vkDestroyDevice.
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(text.find("allocation(s) still live"), std::string::npos) << text;
    EXPECT_EQ(text.find("VUID-vkDestroyDevice-device-00378"), std::string::npos) << text;
}

TEST(VkMemory, LargeImagesAreLogged) {
    auto log = vktest::open_test_log();
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    // 8192 x 8192 pixels at 4 bytes each are 268,435,456 bytes, which is the 256 MB in the
    // expected line.
    ImageDesc desc = image_2d(VK_FORMAT_R8G8B8A8_UNORM, 8192, 8192);
    desc.name = "big";
    Image img;
    ASSERT_EQ(alloc_image(*device, desc, img), VK_SUCCESS);
    free_image(*device, img);
    EXPECT_NE(
        vktest::log_text(log).find("large image 'big': 8192x8192x1, 1 levels, 1 layers, format 37, 256 MB"),
        std::string::npos);
    vktest::release(device);
}

// With [diag] fail_small_vk_allocation the first plain small allocation fails once.
TEST(VkMemory, InjectedSmallAllocationFailureHappensOnce) {
    setenv("ZELK_DIAG_FAIL_SMALL_VK_ALLOCATION", "1", 1);
    auto log = vktest::open_test_log();
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    // Calls vkAllocateMemory through the entry point table, where the device's hooks sit, and
    // frees a successful allocation at once.
    auto allocate = [&](VkDeviceSize size, const void* next) {
        VkMemoryAllocateInfo ai =
            vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, const_cast<void*>(next));
        ai.allocationSize = size;
        ai.memoryTypeIndex = 0;
        // Starts as a non-null dummy, so the null check after a failure shows that the failing
        // call really wrote the output.
        VkDeviceMemory m = reinterpret_cast<VkDeviceMemory>(uintptr_t{1});
        const VkResult r = vk_entry_points.vkAllocateMemory(d.device, &ai, nullptr, &m);
        if (r == VK_SUCCESS)
            vk_entry_points.vkFreeMemory(d.device, m, nullptr);
        else
            EXPECT_EQ(m, VK_NULL_HANDLE);
        return r;
    };
    // Names neither an image nor a buffer. It only serves to make the pNext chain non-empty.
    VkMemoryDedicatedAllocateInfo dedicated =
        vk_struct<VkMemoryDedicatedAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    // The order of the four calls matters. The first two do not qualify and must not use up the
    // failure, the third is the first small plain request and gets it, and the fourth is identical
    // but succeeds.
    EXPECT_EQ(allocate(1u << 20, nullptr), VK_SUCCESS) << "1 MiB is not small";
    EXPECT_EQ(allocate(4096, &dedicated), VK_SUCCESS) << "a chained request is not failed";
    EXPECT_EQ(allocate(4096, nullptr), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(allocate(4096, nullptr), VK_SUCCESS);
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("diagnostic small allocation failure injected"), std::string::npos);
    // The failure line gives code -2, VK_ERROR_OUT_OF_DEVICE_MEMORY, and the size of the third
    // request. An injected failure is thus counted and logged like a real one.
    EXPECT_NE(text.find("allocation failed (-2), bytes 4096, live "), std::string::npos) << text;
    EXPECT_NE(text.find("(1 failures since the last line, 1 in all)"), std::string::npos);
    vktest::release(device);
}

// At most six host-visible buffer lines of any size, then only big buffers, 40 in all.
TEST(VkMemory, HostVisibleBufferLinesAreCapped) {
    setenv("ZELK_LOG_REPEAT_LIMIT", "1000", 1); // the logger's own limiter would cut at 30
    // Opened at debug level, so that the lines counted below reach the log.
    auto log = vktest::open_test_log(zelk::LOG_DEBUG);
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    std::vector<Buffer> made;
    auto make = [&](uint64_t size) {
        Buffer b;
        ASSERT_EQ(alloc_buffer(*device, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, BUFFER_STAGING, b, "ring"),
                  VK_SUCCESS);
        made.push_back(b);
    };
    // Of the seven small buffers six are written. The 16 MiB one makes seven lines, and 33 of the
    // forty 8 MiB buffers fill the rest up to 40, after which nothing more is written.
    for (int i = 0; i < 7; ++i)
        make(4096);
    make(16u << 20);
    for (int i = 0; i < 40; ++i)
        make(8u << 20);
    const std::string text = vktest::log_text(log);
    size_t lines = 0, big = 0;
    for (size_t p = text.find("host-visible buffer ring: "); p != std::string::npos;
         p = text.find("host-visible buffer ring: ", p + 1)) {
        ++lines;
        // 26 is the length of the search text, so this compares the size printed right after it.
        // 16 MiB appears as 16384 KiB.
        big += text.compare(p + 26, 10, "16384 KiB ") == 0;
    }
    EXPECT_EQ(lines, 40u);
    EXPECT_EQ(big, 1u) << "the 16 MiB buffer after six small ones is written";
    // The line of the first buffer. Its running total reads 0 MiB because 4 KiB is rounded down.
    EXPECT_NE(text.find("host-visible buffer ring: 4 KiB in device-local memory (flags 0xf); so far 1 in "
                        "device-local (0 MiB), 0 in system memory (0 MiB)"),
              std::string::npos)
        << text.substr(0, 3000);
    for (Buffer& b : made)
        free_buffer(*device, b);
    vktest::release(device);
}

// Render targets and storage images go to their kind pool when they fit half a block; textures
// stay in the default blocks.
TEST(VkMemory, RenderTargetsGoToTheirKindPool) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    ASSERT_TRUE(d.extras->kind_pools); // lavapipe's 2 GiB heap gives 32 MiB blocks under auto
    Image rt, storage, texture;
    // Each image is 256 x 256 x 4 bytes, or 256 KiB, far below half of a 32 MiB block. Size
    // therefore plays no part, and only the usage decides where an image goes.
    ASSERT_EQ(
        alloc_image(d, image_2d(VK_FORMAT_R8G8B8A8_UNORM, 256, 256, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT), rt),
        VK_SUCCESS);
    ASSERT_EQ(
        alloc_image(d, image_2d(VK_FORMAT_R8G8B8A8_UNORM, 256, 256, VK_IMAGE_USAGE_STORAGE_BIT), storage),
        VK_SUCCESS);
    ASSERT_EQ(alloc_image(d, image_2d(VK_FORMAT_R8G8B8A8_UNORM, 256, 256), texture), VK_SUCCESS);
    // The target and the storage image each count as one use, but they share a single pool under
    // kind 1.
    EXPECT_EQ(d.extras->kind_pool_uses.load(), 2u);
    ASSERT_EQ(d.extras->kind_pool_map.size(), 1u);
    EXPECT_EQ(d.extras->kind_pool_map.begin()->first.first, 1);
    Statistics s;
    // The pool itself holds two allocations, which shows that the texture went elsewhere.
    d.allocator->get_pool_statistics(d.extras->kind_pool_map.begin()->second, &s);
    EXPECT_EQ(s.allocation_count, 2u);
    for (Image* img : {&rt, &storage, &texture})
        free_image(d, *img);
    expect_clean(d);
    vktest::release(device);
}
