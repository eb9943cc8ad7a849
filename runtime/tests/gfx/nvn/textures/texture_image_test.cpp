// Texture images on lavapipe under the validation layer (synchronization validation on): the
// format, usage, flags and aspect each kind of texture gets, out-of-memory failures with their
// log rule and retry schedule, and shared images through finalize, borrow and the last owner.
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/residency_passes.h"
#include "gfx/nvn/textures/texture_dummies.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_stats.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_ext_defs.h"

#include "gfx/nvn/memory/census_lines.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_stats.h"

#include <bit>
#include <map>
#include <regex>

using namespace zelk::nvn;
using namespace nvn_test;

namespace {

class TextureImages : public ::testing::Test {
  protected:
    gputest::AstcAsBc7 astc_as_bc7;
    static void SetUpTestSuite() {
        nvn_test::install_procs();
        device_ = vktest::make_device().release();
    }
    static void TearDownTestSuite() {
        std::unique_ptr<zelk::gfx::Device> d(device_);
        vktest::release(d);
        device_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(device_);
        set_render_device(device_);
        set_render_jobs_running(true);
        ASSERT_EQ(make_pool(c, pool, storage, kUncached), 1u);
    }
    void TearDown() override {
        drain_render_jobs();
        set_render_jobs_running(false);
        set_render_device(nullptr);
        call(c, "nvnMemoryPoolFinalize", {at(&pool)});
        const zelk::gfx::ValidationStats v = zelk::gfx::validation_stats(*device_);
        EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
    }
    GameStruct& texture(Builder b) {
        GameStruct& t = G();
        EXPECT_EQ(init_texture(c, t, b), 1u);
        return t;
    }
    static zelk::gfx::Device* device_;
    GuestContext c{};
    Storage storage{48 << 20};
    GameStruct& pool = G();
};
zelk::gfx::Device* TextureImages::device_ = nullptr;

// Over the pressure-detail mark, textures stored transcoded that are large enough (2D, more
// than one level, a side of 512 or more) are made without their largest level; a restore asks
// for every level; textures kept in their own format and small ones are made whole.
TEST_F(TextureImages, UnderPressureDetailLargeTranscodedTexturesLeaveOutTheirTopLevel) {
    struct Case {
        const char* name;
        int32_t format, width, height, levels;
        bool over, whole;
        uint32_t dropped, made_width, made_levels;
    };
    const Case cases[] = {
        {"ASTC 1024x1024 over the mark", 121, 1024, 1024, 3, true, false, 1, 512, 2},
        {"ASTC 512x256", 121, 512, 256, 3, true, false, 1, 256, 2},
        {"ASTC 511x511", 121, 511, 511, 3, true, false, 0, 511, 3},
        {"ASTC of one level", 121, 1024, 1024, 1, true, false, 0, 1024, 1},
        {"ASTC under the mark", 121, 1024, 1024, 3, false, false, 0, 1024, 3},
        {"ASTC restored whole", 121, 1024, 1024, 3, true, true, 0, 1024, 3},
        {"RGBA8 in its own format", 37, 1024, 1024, 3, true, false, 0, 1024, 3},
    };
    int64_t offset = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        set_pressure_detail_source(
            true, k.over ? +[] { return PressureDetailFigures{true, 95, 100}; } : +[] {
                return PressureDetailFigures{true, 50, 100};
            });
        Builder b(at(&pool), offset, k.width, k.height, k.format, kTarget2D);
        b.put(BuilderOffsets::levels, k.levels);
        offset += 6 << 20;
        GameStruct& t = texture(b);
        Texture* tex = texture_of(t);
        gpu::TexGpu* g = k.whole ? gpu::create_image(*tex, 1.0f, true) : ensure_texture_gpu(tex);
        ASSERT_NE(g, nullptr);
        ASSERT_NE(g->image.image, VK_NULL_HANDLE);
        EXPECT_EQ(g->dropped_levels, k.dropped);
        EXPECT_EQ(g->width, k.made_width);
        EXPECT_EQ(g->level_count, k.made_levels);
        finalize_texture(c, t);
        drain_render_jobs();
    }
    reset_residency_for_tests();
}

TEST_F(TextureImages, FormatsUsageFlagsAndAspects) {
    struct Row {
        const char* name;
        int32_t format, target, depth, levels;
        uint32_t vk_format, usage, flags, aspect;
        bool transcoded;
    };
    constexpr uint32_t kAll = 0x1F; // sampled, transfer both ways, colour attachment, storage
    constexpr uint32_t kCopy =
        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const Row rows[] = {
        {"RGBA8 2D", 37, kTarget2D, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, kAll, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT,
         1, false},
        {"BC1", 66, kTarget2D, 1, 3, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, kCopy,
         VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, 1, false},
        {"BC7", 77, kTarget2D, 1, 1, VK_FORMAT_BC7_UNORM_BLOCK, kCopy, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, 1,
         false},
        {"ASTC stored as BC7", 121, kTarget2D, 1, 1, VK_FORMAT_BC7_UNORM_BLOCK, kCopy,
         VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, 1, true},
        {"depth 16", 50, kTarget2D, 1, 1, VK_FORMAT_D16_UNORM,
         kCopy | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0, 2, false},
        {"depth 32F stencil 8", 54, kTarget2D, 1, 1, VK_FORMAT_D32_SFLOAT_S8_UINT,
         kCopy | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0, 6, false},
        {"RGBA32F: channel siblings", 46, kTarget2D, 1, 1, VK_FORMAT_R32G32B32A32_SFLOAT, kAll,
         VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, 1, false},
        {"RG8: no twin", 13, kTarget2D, 1, 1, VK_FORMAT_R8G8_UNORM, kAll, 0, 1, false},
        {"cube map", 37, kTargetCubeMap, 1, 2, VK_FORMAT_R8G8B8A8_UNORM, kAll,
         VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, 1, false},
        {"3D", 1, kTarget3D, 4, 1, VK_FORMAT_R8_UNORM, kAll, VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT, 1,
         false},
    };
    const bool bc = device_->texture_compression_bc, astc = device_->texture_compression_astc_ldr;
    ASSERT_TRUE(bc) << "lavapipe samples BC formats";
    ASSERT_FALSE(astc) << "the ASTC row expects a device without ASTC";
    int64_t offset = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Builder b(at(&pool), offset, 32, 32, r.format, r.target);
        b.put(BuilderOffsets::depth, r.depth).put(BuilderOffsets::levels, r.levels);
        offset += 1 << 20;
        GameStruct& t = texture(b);
        Texture* tex = texture_of(t);
        gpu::TexGpu* g = ensure_texture_gpu(tex);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->format, r.vk_format);
        EXPECT_EQ(g->usage, r.usage);
        EXPECT_EQ(g->create_flags, r.flags);
        EXPECT_EQ(g->aspect, r.aspect);
        EXPECT_EQ(g->transcoded, r.transcoded);
        EXPECT_EQ(tex->image_format.load(), r.vk_format);
        EXPECT_NE(g->image.image, VK_NULL_HANDLE);
        EXPECT_GT(g->byte_size, 0u);
        finalize_texture(c, t);
        drain_render_jobs();
    }
    EXPECT_EQ(gpu::srgb_twin_format(VK_FORMAT_ASTC_4x4_UNORM_BLOCK), uint32_t(VK_FORMAT_ASTC_4x4_SRGB_BLOCK));
    EXPECT_EQ(gpu::srgb_twin_format(VK_FORMAT_ASTC_12x12_SRGB_BLOCK),
              uint32_t(VK_FORMAT_ASTC_12x12_UNORM_BLOCK));
    EXPECT_EQ(gpu::srgb_twin_format(VK_FORMAT_R32G32B32_SFLOAT), 0u);
}

// Every row of the format table makes a 32x32 image in its VkFormat, or in its fallback when
// the device refuses that, or no image when the device refuses both, as the device's own
// format query predicts; ASTC without ASTC sampling is stored as BC7 of the same encoding.
TEST_F(TextureImages, EveryFormatRowMakesTheImageTheDevicePredicts) {
    auto& vk = zelk::gfx::vk_entry_points;
    auto supported = [&](uint32_t f) {
        if (!f || f == uint32_t(kVkFormatA1B5G5R5UnormPack16)) return false; // not enabled: not to be asked

        auto info = zelk::gfx::vk_struct<VkPhysicalDeviceImageFormatInfo2>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2);
        info.format = VkFormat(f);
        info.type = VK_IMAGE_TYPE_2D;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        auto props =
            zelk::gfx::vk_struct<VkImageFormatProperties2>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2);
        return vk.vkGetPhysicalDeviceImageFormatProperties2(device_->physical_device, &info, &props) ==
               VK_SUCCESS;
    };
    std::string refused;
    int made = 0;
    for (int32_t n = 1; n <= int32_t(kNvnFormatCount); ++n) {
        const NvnFormatInfo* row = nvn_format_info(n);
        ASSERT_NE(row, nullptr);
        SCOPED_TRACE(row->name);
        uint32_t want = 0;
        if (row->astc)
            want = row->srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
        else if (supported(row->vk_format))
            want = row->vk_format;
        else if (supported(row->fallback_vk_format))
            want = row->fallback_vk_format;
        // Block-linear storage holds power-of-two texels only: 3, 6 and 12-byte rows are linear.
        Builder b(at(&pool), 0, 32, 32, n, kTarget2D);
        if (!std::has_single_bit(uint32_t(row->bytes_per_block)))
            b.put(BuilderOffsets::flags, int32_t(kTexLinear));
        GameStruct& t = texture(b);
        gpu::TexGpu* g = ensure_texture_gpu(texture_of(t));
        if (want) {
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->format, want);
            EXPECT_NE(g->image.image, VK_NULL_HANDLE);
            EXPECT_EQ(g->transcoded, bool(row->astc));
            ++made;
        } else {
            EXPECT_EQ(g, nullptr);
            ASSERT_NE(texture_of(t)->gpu, nullptr);
            EXPECT_TRUE(texture_of(t)->gpu->no_image);
            refused += std::string(refused.empty() ? "" : " ") + row->name;
        }
        finalize_texture(c, t);
        drain_render_jobs();
    }
    // Rows lavapipe here cannot make: the six 32-bit scaled formats with no VkFormat at all, and
    // formats it does not sample. Listed so a change of the device shows.
    std::printf("[ rows without an image ] %s (%d of %u made)\n", refused.c_str(), made, kNvnFormatCount);
    for (const char* none : {"R32_UI2F", "R32_I2F", "RG32_UI2F", "RG32_I2F", "RGBA32_UI2F", "RGBA32_I2F"})
        EXPECT_NE((" " + refused + " ").find(std::string(" ") + none + " "), std::string::npos) << none;
    // A1B5G5R5 is not enabled: those rows stand in with A1R5G5B5 (views swap red and blue).
    {
        for (int32_t n : {58, 59, 152}) {
            GameStruct& t = texture(Builder(at(&pool), 0, 32, 32, n, kTarget2D));
            gpu::TexGpu* g = ensure_texture_gpu(texture_of(t));
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->format, uint32_t(VK_FORMAT_A1R5G5B5_UNORM_PACK16)) << n;
            finalize_texture(c, t);
            drain_render_jobs();
        }
    }
    EXPECT_EQ(nvn_format_info(0), nullptr);
    EXPECT_EQ(nvn_format_info(157), nullptr);
    EXPECT_STREQ(nvn_format_info(1)->name, "R8");
    EXPECT_STREQ(nvn_format_info(156)->name, "BGRA8_SRGB");
    EXPECT_STREQ(nvn_format_info(139)->name, "RGBA_ASTC_6x6_SRGB");
}

VKAPI_ATTR VkResult VKAPI_CALL no_memory(VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
                                         VkDeviceMemory* memory) {
    *memory = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// Device memory runs out: the failure is logged by the rule (the 16th and the 272nd, not those
// between) and retried after 300, 600, 1200, 2400 and then 4800 presents.
TEST_F(TextureImages, OutOfMemoryIsLoggedByTheRuleAndRetriedLater) {
    // Every device-memory allocation of the process passes through the memory hook to this.
    PFN_vkAllocateMemory& driver = zelk::gfx::real_vk_allocate_memory;
    const PFN_vkAllocateMemory real = driver;
    driver = no_memory;
    auto log_path = vktest::open_test_log();
    // A texture too large for any block the allocator holds already (host-backed: placed past
    // the end of a no-access pool).
    GameStruct& dark = G();
    Storage small(1 << 16);
    ASSERT_EQ(make_pool(c, dark, small, kNoAccess), 1u);
    GameStruct& t = texture(Builder(at(&dark), 1 << 16, 8192, 4096));
    Texture* tex = texture_of(t);
    EXPECT_EQ(ensure_texture_gpu(tex), nullptr);
    ASSERT_NE(tex->gpu, nullptr);
    EXPECT_TRUE(tex->gpu->no_image);
    const int64_t without = textures_without_image();
    uint32_t due = present_count() + 300;
    EXPECT_EQ(tex->gpu->retry_present, due);
    for (uint32_t wait : {600u, 1200u, 2400u, 4800u, 4800u}) {
        while (present_count() + 1 != due)
            count_present();
        EXPECT_EQ(ensure_texture_gpu(tex), nullptr);
        const uint32_t retries = tex->gpu->retry_count;
        count_present(); // the due present
        EXPECT_EQ(ensure_texture_gpu(tex), nullptr);
        EXPECT_EQ(tex->gpu->retry_count, retries + 1);
        due = present_count() + wait;
        EXPECT_EQ(tex->gpu->retry_present, due) << "wait " << wait;
    }
    EXPECT_EQ(textures_without_image(), without);
    // Failures 7 to 272 in all: the 16th and the 272nd are logged, those between are not.
    for (int i = 7; i <= 272; ++i) {
        tex->gpu->retry_present = present_count();
        ensure_texture_gpu(tex);
    }
    const std::string text = vktest::log_text(log_path);
    EXPECT_NE(text.find("until a retry (16 such failures)"), std::string::npos);
    EXPECT_EQ(text.find("until a retry (17 such failures)"), std::string::npos);
    EXPECT_EQ(text.find("until a retry (271 such failures)"), std::string::npos);
    EXPECT_NE(text.find("until a retry (272 such failures)"), std::string::npos);
    // Memory back: the next retry makes the image.
    driver = real;
    tex->gpu->retry_present = present_count();
    gpu::TexGpu* g = ensure_texture_gpu(tex);
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(g->no_image);
    EXPECT_NE(vktest::log_text(log_path).find("image made on retry"), std::string::npos);
    finalize_texture(c, t);
    drain_render_jobs();
    call(c, "nvnMemoryPoolFinalize", {at(&dark)});
}

TEST_F(TextureImages, ShareFinalizeBorrowAndTheLastOwnerGoes) {
    const size_t live = gpu::live_tex_gpu_count();
    auto log_path = vktest::open_test_log();
    Builder b(at(&pool), 0x40000, 64, 64);
    GameStruct& first = texture(b);
    GameStruct& second = texture(b);
    Builder other_format(at(&pool), 0x40000, 64, 64, 56); // RGBA8 sRGB over the same storage
    GameStruct& third = texture(other_format);
    Ref<Texture> a = Ref<Texture>::share(texture_of(first));
    Ref<Texture> bb = Ref<Texture>::share(texture_of(second));
    gpu::TexGpu* g = ensure_texture_gpu(a.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ensure_texture_gpu(bb.get()), g);
    EXPECT_EQ(g->refs, 2);
    EXPECT_EQ(g->holders, 2);
    EXPECT_NE(ensure_texture_gpu(texture_of(third)), g) << "another format row gets its own image";
    EXPECT_NE(vktest::log_text(log_path).find("shares the image of texture"), std::string::npos);

    finalize_texture(c, first);
    drain_render_jobs();
    EXPECT_EQ(a->gpu, nullptr);
    EXPECT_EQ(g->holders, 1);
    // The render thread meets the finalized texture again: it borrows its twin's image.
    EXPECT_EQ(ensure_texture_gpu(a.get()), g);
    EXPECT_EQ(g->holders, 1);
    ASSERT_EQ(g->borrowers.size(), 1u);
    EXPECT_NE(vktest::log_text(log_path).find("borrowed by a finalized texture"), std::string::npos);

    finalize_texture(c, second);
    drain_render_jobs();
    EXPECT_EQ(a->gpu, nullptr) << "the last owner took the image from its borrower";
    EXPECT_EQ(bb->gpu, nullptr);
    finalize_texture(c, third);
    drain_render_jobs();
    EXPECT_EQ(gpu::live_tex_gpu_count(), live);
    a.reset();
    bb.reset();
}

TEST_F(TextureImages, TheCensusIsComputedAtMostOnceASecond) {
    register_texture_census_gauges();
    GameStruct& a = texture(Builder(at(&pool), 0, 256, 256));
    ASSERT_NE(ensure_texture_gpu(texture_of(a)), nullptr);
    const uint64_t t0 = 1000000000000ull;
    const TextureCensus first = texture_census_at(t0);
    EXPECT_GE(first.plain, 256u * 256 * 4);
    EXPECT_GE(first.never_sampled_count, 1u);
    GameStruct& b = texture(Builder(at(&pool), 1 << 20, 256, 256));
    ASSERT_NE(ensure_texture_gpu(texture_of(b)), nullptr);
    EXPECT_EQ(texture_census_at(t0 + 900000000ull).plain, first.plain) << "the cached copy within a second";
    EXPECT_EQ(texture_census_at(t0 + 1000000000ull).plain, first.plain + 256u * 256 * 4);
    EXPECT_GE(vktest::gauge("nvn.tex.never_sampled"), 2);
    finalize_texture(c, a);
    finalize_texture(c, b);
}

namespace {

// The census items of a line as label -> {count, change of the count, change of the MiB}.
struct CensusFigures {
    int64_t count, count_change, mib_change;
};
std::map<std::string, CensusFigures> census_figures(const std::string& line) {
    std::map<std::string, CensusFigures> out;
    static const std::regex item(
        R"((?:^|, |: )([A-Za-z0-9 ,()-]+?) (-?\d+) / -?\d+ MiB \(([+-]\d+) / ([+-]\d+)\))");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), item); it != std::sregex_iterator(); ++it)
        out[(*it)[1].str()] = {std::stoll((*it)[2].str()), std::stoll((*it)[3].str()),
                               std::stoll((*it)[4].str())};
    return out;
}

} // namespace

// The census's textures line over real images: each texture in its categories, a shared image
// once under "shared images" only, the older of two overlapping storages, the second of two
// equal storages, the idle and pool-registration ages; counted as changes since a first census.
TEST_F(TextureImages, CensusTexturesLineCountsEachRegisteredTextureInItsCategories) {
    gputest::set_setting("diag", "load_census", "2"); // read once: this census is the process's first
    std::vector<GameStruct*> made;
    const auto make = [&](uint64_t offset, int32_t w, int32_t format = 37) -> Texture* {
        storage.bytes[offset] =
            static_cast<uint8_t>(offset >> 16); // storages differ unless meant to be equal
        made.push_back(&texture(Builder(at(&pool), int64_t(offset), w, w, format)));
        Texture* t = texture_of(*made.back());
        EXPECT_NE(ensure_texture_gpu(t), nullptr);
        return t;
    };
    Texture* pooled_early = make(0x000000, 64);
    pooled_early->registered_ms.store(ms_stamp() - 10);
    const std::string before = zelk::nvn::census_textures();
    const size_t registered = std::stoul(before.substr(before.find("textures ") + 9));

    make(0x100000, 1024); // 4 MiB: the MiB changes below are this texture
    make(0x100000, 1024); // the same storage and format: it shares the image
    Texture* sampled = make(0x600000, 64);
    sampled->gpu->last_use_present.store(present_count() + 1);
    for (int i = 0; i < 700; ++i)
        count_present();
    make(0x700000, 64, 52); // depth 32F
    make(0x800000, 64);
    make(0x810000, 64);
    storage.bytes[0x810000] = storage.bytes[0x800000]; // the same bytes as the one before it
    make(0x900000, 32);                                // 4 KiB from 0x900000 ...
    make(0x900800, 64);                                // ... reused by a newer texture half way in
    Texture* stale = make(0xA00000, 64);
    stale->registered_ms.store(ms_stamp() - 61000);
    // Finalized with its image's release still queued for the render side: an orphan image.
    GameStruct& gone = texture(Builder(at(&pool), 0xB00000, 512, 512));
    ASSERT_NE(ensure_texture_gpu(texture_of(gone)), nullptr);
    finalize_texture(c, gone);
    // A texture outliving its pool: its storage is in no registered pool.
    Storage other_storage{1 << 20};
    GameStruct& other_pool = G();
    ASSERT_EQ(make_pool(c, other_pool, other_storage, kUncached), 1u);
    GameStruct& orphaned = texture(Builder(at(&other_pool), 0, 64, 64));
    other_storage.bytes[0] = 0xEE;
    ASSERT_NE(ensure_texture_gpu(texture_of(orphaned)), nullptr);
    call(c, "nvnMemoryPoolFinalize", {at(&other_pool)});
    const std::string line = zelk::nvn::census_textures();

    EXPECT_EQ(line.rfind("textures " + std::to_string(registered + 10) + " registered: astc ", 0), 0u)
        << line;
    const auto f = census_figures(line);
    ASSERT_EQ(f.size(), 16u) << line;
    struct Want {
        const char* label;
        int64_t count_change, mib_change;
    };
    const Want wants[] = {
        {"astc", 0, 0},
        {"compressed", 0, 0},
        {"plain", 8, 4},
        {"depth", 1, 0},
        {"never sampled", 8, 4},
        {"idle 10 s", 1, 0},
        {"idle 60 s", 0, 0},
        {"storage in no pool", 1, 0},
        {"storage reused by a newer texture", 1, 0},
        {"orphan images", 1, 1},
        {"shared images", 1, 0},
        {"in no texture pool", 8, 4},
        {"of those CPU-filled, not rendered", 8, 4},
        {"pooled, not registered again for 60 s", 1, 0},
        {"pooled, registered before the previous census", 2, 0},
        {"duplicate copies (same shape and bytes)", 1, 0},
    };
    for (const Want& w : wants) {
        ASSERT_TRUE(f.count(w.label)) << w.label << "\n" << line;
        EXPECT_EQ(f.at(w.label).count_change, w.count_change) << w.label << "\n" << line;
        EXPECT_EQ(f.at(w.label).mib_change, w.mib_change) << w.label << "\n" << line;
    }
    // The RAM line's texture storage: every addressed texture's range, uploaded when its image
    // holds the content.
    size_t texture_ranges = 0;
    for (const zelk::diag::CensusRange& r : zelk::nvn::census_ranges())
        texture_ranges += r.kind == zelk::diag::CensusRangeKind::texture ||
                          r.kind == zelk::diag::CensusRangeKind::uploaded_texture;
    EXPECT_EQ(texture_ranges, registered + 10);
    for (GameStruct* t : made)
        finalize_texture(c, *t);
    finalize_texture(c, orphaned);
}

// The allocator's blocks by content over the device-local memory type: the bytes in use per
// kind add up to what the allocator itself counts as allocated in that type.
TEST_F(TextureImages, AllocatorBlocksAddUpToTheAllocatorsOwnStatistics) {
    GameStruct* made[2];
    for (int i = 0; i < 2; ++i) {
        made[i] = &texture(Builder(at(&pool), int64_t(i) << 22, 512, 512));
        ASSERT_NE(ensure_texture_gpu(texture_of(*made[i])), nullptr);
    }
    zelk::gfx::ContentReport report;
    zelk::gfx::collect_allocator_blocks(*device_, report);
    ASSERT_TRUE(report.valid);
    auto stats = std::make_unique<zelk::gfx::TotalStatistics>();
    device_->allocator->calculate_statistics(stats.get());
    const zelk::gfx::Statistics& type = stats->memory_type[report.memory_type].stats;
    EXPECT_EQ(report.in_use[0] + report.in_use[1] + report.in_use[2] + report.in_use[3],
              type.allocation_bytes);
    EXPECT_EQ(report.allocations, type.allocation_count);
    EXPECT_GE(report.in_use[zelk::gfx::CONTENT_TEXTURE] + report.in_use[zelk::gfx::CONTENT_RENDER_TARGET],
              2u * 512 * 512 * 4);
    EXPECT_LE(report.blocks, type.block_count);
    EXPECT_GE(report.blocks, 1u);
    EXPECT_EQ(report.textures_only.blocks + report.with_others.blocks, report.blocks);
    char text[1024];
    ASSERT_GT(zelk::gfx::format_content_report(report, text, sizeof text), 0u);
    EXPECT_EQ(std::string(text).rfind("allocator blocks by content: ", 0), 0u) << text;
    for (GameStruct* t : made)
        finalize_texture(c, *t);
}

TEST(TextureStats, TranscodeOutputSizes) {
    struct Row {
        uint32_t kind, w, h;
        uint64_t bytes;
    };
    const Row rows[] = {{1, 100, 50, 5200}, {2, 100, 50, 5200}, {3, 100, 50, 2600}, {15, 100, 50, 5200},
                        {9, 4, 4, 8},       {3, 100, 0, 0},     {17, 64, 64, 0},    {0, 64, 64, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(transcode_output_size(r.kind, r.w, r.h), r.bytes) << r.kind;
}

} // namespace

namespace {

TEST(TextureFormatTraits, SrgbFormatsAndReadBackTexelSizes) {
    for (uint32_t f : {43u, 50u, 132u, 134u, 136u, 138u, 146u, 158u, 160u, 184u})
        EXPECT_TRUE(is_srgb_format(f)) << f;
    // The UNORM twins, the other BC formats, the end of the ASTC range and sRGB formats outside
    // the sampled set (R8 sRGB, A8B8G8R8 sRGB).
    for (uint32_t f : {37u, 44u, 131u, 133u, 147u, 157u, 183u, 185u, 15u, 57u, 0u})
        EXPECT_FALSE(is_srgb_format(f)) << f;
    struct Case {
        uint32_t format, bytes, aspect;
    };
    const Case cases[] = {{9, 1, 1},    {16, 2, 1},  {124, 2, 2}, {37, 4, 1}, {64, 4, 1},  {122, 4, 1},
                          {126, 4, 2},  {129, 4, 2}, {130, 4, 2}, {91, 8, 1}, {103, 8, 1}, {107, 16, 1},
                          {109, 16, 1}, {45, 0, 1},  {131, 0, 1}, {0, 0, 1}};
    for (const Case& c : cases) {
        uint32_t aspect = 99;
        EXPECT_EQ(snapshot_texel_size(c.format, aspect), c.bytes) << c.format;
        EXPECT_EQ(aspect, c.aspect) << c.format;
    }
}

TEST(TextureDummies, AFailedDummyIsTriedAgainSixtyPresentsLater) {
    EXPECT_TRUE(dummy_retry_due(false, 0, 0));
    EXPECT_TRUE(dummy_retry_due(false, 0, 12345));
    for (uint32_t counter : {0u, 69u, 70u, 0xFFFFFFFFu})
        EXPECT_FALSE(dummy_retry_due(true, 70, counter)) << counter;
    const uint32_t retry = 10 + kDummyRetryPresents; // failed at present 10
    EXPECT_FALSE(dummy_retry_due(false, retry, 10));
    EXPECT_FALSE(dummy_retry_due(false, retry, 69));
    EXPECT_TRUE(dummy_retry_due(false, retry, 70));
    EXPECT_TRUE(dummy_retry_due(false, retry, 5000));
    // Across the counter's wrap: a failure at 0xFFFFFFF0 is due at 44.
    const uint32_t wrapped = 0xFFFFFFF0u + kDummyRetryPresents;
    EXPECT_FALSE(dummy_retry_due(false, wrapped, 0xFFFFFFFFu));
    EXPECT_FALSE(dummy_retry_due(false, wrapped, 43));
    EXPECT_TRUE(dummy_retry_due(false, wrapped, 44));
}

} // namespace
