// The GPU untile on lavapipe under the validation layer, with a test-only shader written from
// the GOB address rule: the reference's 1024x1024 block-linear texel data, read from a buffer
// standing for its imported pool part, lands in the image byte for byte; the scratch slots are
// trimmed when idle.
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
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
    return {&g_part, g_part_offset, g_part.size - g_part_offset, g_part.size - g_part_offset >= size};
}

// The untile pipeline from the test shader.
struct TestPipeline {
    explicit TestPipeline(gfx::Device& d) : d(d) {
        auto& vk = gfx::vk_entry_points;
        VkDescriptorSetLayoutBinding b[2] = {};
        for (uint32_t i = 0; i < 2; ++i)
            b[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        auto sl = gfx::vk_struct<VkDescriptorSetLayoutCreateInfo>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        sl.bindingCount = 2;
        sl.pBindings = b;
        EXPECT_EQ(vk.vkCreateDescriptorSetLayout(d.device, &sl, nullptr, &set_layout), VK_SUCCESS);
        VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 24};
        auto pl = gfx::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        pl.setLayoutCount = 1;
        pl.pSetLayouts = &set_layout;
        pl.pushConstantRangeCount = 1;
        pl.pPushConstantRanges = &range;
        EXPECT_EQ(vk.vkCreatePipelineLayout(d.device, &pl, nullptr, &p.layout), VK_SUCCESS);
        const std::vector<uint8_t> code = read_file(UNTILE_TEST_SPV);
        EXPECT_FALSE(code.empty());
        auto mi = gfx::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        mi.codeSize = code.size();
        mi.pCode = reinterpret_cast<const uint32_t*>(code.data());
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(vk.vkCreateShaderModule(d.device, &mi, nullptr, &module), VK_SUCCESS);
        auto ci = gfx::vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
        ci.stage = gfx::vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = module;
        ci.stage.pName = "main";
        ci.layout = p.layout;
        EXPECT_EQ(vk.vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p.pipeline),
                  VK_SUCCESS);
        vk.vkDestroyShaderModule(d.device, module, nullptr);
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32};
        auto dp = gfx::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        dp.maxSets = 16;
        dp.poolSizeCount = 1;
        dp.pPoolSizes = &size;
        EXPECT_EQ(vk.vkCreateDescriptorPool(d.device, &dp, nullptr, &pool), VK_SUCCESS);
        VkDescriptorSetLayout layouts[16];
        std::fill(std::begin(layouts), std::end(layouts), set_layout);
        auto ai = gfx::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 16;
        ai.pSetLayouts = layouts;
        EXPECT_EQ(vk.vkAllocateDescriptorSets(d.device, &ai, p.sets), VK_SUCCESS);
        p.offset_alignment = std::max<uint64_t>(16, d.properties.limits.minStorageBufferOffsetAlignment);
    }
    ~TestPipeline() {
        auto& vk = gfx::vk_entry_points;
        vk.vkDestroyDescriptorPool(d.device, pool, nullptr);
        vk.vkDestroyPipeline(d.device, p.pipeline, nullptr);
        vk.vkDestroyPipelineLayout(d.device, p.layout, nullptr);
        vk.vkDestroyDescriptorSetLayout(d.device, set_layout, nullptr);
    }
    gfx::Device& d;
    UntilePipeline p;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
};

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
        set_untile_pipeline(nullptr);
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
    TestPipeline pipe(*device);
    set_untile_pipeline(&pipe.p);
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
