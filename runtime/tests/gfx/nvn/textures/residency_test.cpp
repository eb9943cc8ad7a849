// Texture residency over real images in a real texture pool on lavapipe, the validation layer
// with synchronization validation silent: which textures a demotion pass takes at each pressure
// (budget figures from the test), the shape and content a demotion leaves, restores within their
// per-present budgets and pacing, marking failures, stale records and a restore refused for
// memory.
#include "residency_support.h"

#include "support/text_count.h"

#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/bind/pool_array_sets.h"
#include "gfx/nvn/bind/residency_feedback.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/shaders/marking_failed.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/residency_ops.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/spirv/pool_array_rewrite.h"
#include "gfx/vulkan/vk_gauges.h"
#include "gfx/vulkan/vk_memory.h"
#include "support/spirv_kit.h"

#include <algorithm>
#include <string>

namespace {

using namespace restest;

// A 512x128 RGBA8 texture of two levels: 327680 bytes, 245760 given back by a demotion.
constexpr int32_t kSmallW = 512, kSmallH = 128;
constexpr uint64_t kSmallBack = 245760;

uint32_t demoted_count() {
    return uint32_t(demoted_textures().size());
}
bool listed(const Texture* t) {
    for (const DemotedTexture& r : demoted_textures())
        if (r.texture.get() == t) return true;
    return false;
}

class Residency : public ResidencyTest {
  protected:
    void TearDown() override {
        nvn::marking_failed.store(false);
        gfx::real_vk_allocate_memory = real_allocate ? real_allocate : gfx::real_vk_allocate_memory;
        ResidencyTest::TearDown();
    }
    void demote_pass() {
        in_frame([](Frame& f) { demote_idle_textures(f); });
    }
    uint32_t restore_pass() {
        const int64_t before = vktest::gauge("nvn.resid.promotions");
        in_frame([](Frame& f) { restore_used_textures(f); });
        return uint32_t(vktest::gauge("nvn.resid.promotions") - before);
    }
    // Every texture made so far counts as used now: not a candidate of the next pass.
    void all_used_now() {
        for (nvn_test::GameStruct* g : made) {
            Texture* t = nvn_test::texture_of(*g);
            if (t->gpu) t->gpu->last_use_ms.store(now_ms());
        }
    }
    void advance(uint32_t ms) { set_residency_clock(now_ms() + ms); }
    // Sampled after its demotion, the way descriptor binding stamps it.
    void sample(Texture* t) {
        in_frame([t](Frame&) { ASSERT_NE(view_for(t, ViewRequest{}), VK_NULL_HANDLE); });
    }
    PFN_vkAllocateMemory real_allocate = nullptr;
};

TEST_F(Residency, DemotionPassesTakeIdleTexturesByPressure) {
    start({{"gfx", "residency_trim_idle_s", "300"},
           {"gfx", "residency_os_pressure", "0"},
           {"gfx", "residency_pressure_pacing", "0"},
           {"gfx", "residency_test_budget_mb", "2048"}});
    struct Case {
        const char* name;
        int32_t percent;
        uint64_t budget;
        std::vector<int64_t> idle_s; // small textures by idle time; negative: last use in the future
        std::vector<bool> demoted;
        uint32_t advance_ms; // before the pass
        const char* line;    // null: no line
    };
    const Case cases[] = {
        {"85 %: idle 60 s and more, longest first, until 10 % of the budget is given back",
         85,
         10 * kMiB,
         {150, 200, 170, 190, 180, 160, 59, -5},
         {false, true, true, true, true, true, false, false},
         0,
         "residency: video memory at 85% of the 0.01 GiB budget: 5 textures unused for 60 s and more demoted "
         "(1 MB "
         "given back; 5 demoted in all, 5 of 6 candidates)"},
        {"92 %: urgent, idle 10 s",
         92,
         1ull << 30,
         {11, 9},
         {true, false},
         0,
         "residency: video memory at 92% of the 1.00 GiB budget: 1 textures unused for 10 s and more demoted "
         "(0 MB "
         "given back; 6 demoted in all, 1 of 1 candidates) [urgent]"},
        {"a test budget of 2048 MiB on an 8 GiB heap multiplies the live percent by 4",
         20,
         8ull << 30,
         {61, 59},
         {true, false},
         0,
         "residency: video memory at 80% of the 2.00 GiB budget: 1 textures unused for 60 s and more demoted "
         "(0 MB "
         "given back; 7 demoted in all, 1 of 1 candidates)"},
        {"below the line nothing is idle for 300 s", 50, 1ull << 30, {299}, {false}, 0, nullptr},
    };
    const int64_t demotions_before = vktest::gauge("nvn.resid.demotions");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        all_used_now();
        std::vector<Texture*> ts;
        for (size_t i = 0; i < k.idle_s.size(); ++i)
            ts.push_back(texture(kSmallW, kSmallH, 2));
        for (size_t i = 0; i < ts.size(); ++i) {
            if (k.idle_s[i] < 0)
                ts[i]->gpu->last_use_ms.store(now_ms() + uint32_t(-k.idle_s[i] * 1000));
            else
                set_idle(ts[i], uint32_t(k.idle_s[i] * 1000));
        }
        // Never candidates: the larger side not above residency_dim, a single level.
        Texture* at_dim = texture(256, 256, 2);
        Texture* one_level = texture(1024, 128, 1);
        set_idle(at_dim, 1000000);
        set_idle(one_level, 1000000);
        set_pressure(k.percent, k.budget);
        const std::string before = log_text();
        const size_t listed_before = demoted_textures().size();
        demote_pass();
        for (size_t i = 0; i < ts.size(); ++i)
            EXPECT_EQ(listed(ts[i]), k.demoted[i]) << "texture " << i;
        EXPECT_FALSE(listed(at_dim) || listed(one_level));
        // Longest idle first.
        std::vector<uint32_t> order;
        for (size_t i = listed_before; i < demoted_textures().size(); ++i)
            order.push_back(now_ms() - demoted_textures()[i].gpu->last_use_ms.load());
        EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
        const std::string added = log_text().substr(before.size());
        if (k.line)
            EXPECT_EQ(qorn_test::count_of(added, k.line), 1u) << added;
        else
            EXPECT_EQ(added.find("residency: video memory at"), std::string::npos) << added;
    }
    EXPECT_EQ(vktest::gauge("nvn.resid.demoted"), 7);
    EXPECT_EQ(vktest::gauge("nvn.resid.demotions") - demotions_before, 7);

    // Below the line the trim takes textures idle for 300 s: at most 64, at most every 5 s.
    advance(5000);
    all_used_now();
    std::vector<Texture*> trim;
    for (int i = 0; i < 66; ++i)
        trim.push_back(texture(kSmallW, kSmallH, 2));
    for (Texture* t : trim)
        set_idle(t, 301000);
    set_pressure(50, 1ull << 30);
    demote_pass();
    EXPECT_EQ(demoted_count(), 7u + 64u);
    EXPECT_EQ(qorn_test::count_of(
                  log_text(),
                  "residency: video memory at 50% of the 1.00 GiB budget: 64 textures unused for 300 s "
                  "and more demoted (15 MB given back; 71 demoted in all, 64 of 66 candidates) [trim: "
                  "residency_trim_idle_s]"),
              1u);
    advance(4000);
    demote_pass();
    EXPECT_EQ(demoted_count(), 71u) << "a trim pass 4 s after the last";
    advance(2000);
    demote_pass();
    EXPECT_EQ(demoted_count(), 73u);
    EXPECT_EQ(uint64_t(vktest::gauge("nvn.resid.demoted_mb")), 0u) << "each record gives back under a MiB";
}

// A 2048x2048 texture of 12 levels keeps 9 (from 256x256), gives back 63/64 of its bytes, reads
// back as the original's lower levels, and once sampled is restored whole and equal to the upload.
TEST_F(Residency, DemotedTextureReadsBackItsLowerLevelsAndIsRestoredWhole) {
    start({{"gfx", "residency_pressure_pacing", "0"}});
    Texture* t = texture(2048, 2048, 12);
    const Levels original = read_back(t);
    ASSERT_EQ(original.size(), 12u);
    const uint64_t whole = t->gpu->byte_size;
    set_idle(t, 61000);
    set_pressure(85, 1ull << 30);
    demote_pass();
    ASSERT_TRUE(listed(t));
    gpu::TexGpu* g = t->gpu;
    EXPECT_EQ(g->width, 256u);
    EXPECT_EQ(g->level_count, 9u);
    EXPECT_EQ(g->dropped_levels, 3u);
    EXPECT_EQ(g->byte_size, whole >> 6);
    EXPECT_EQ(demoted_textures()[0].given_back, whole - (whole >> 6));
    EXPECT_EQ(demoted_textures()[0].full_size, whole);
    EXPECT_EQ(g->demoted_at_ms, now_ms());
    EXPECT_EQ(vktest::gauge("nvn.resid.demoted_mb"), int64_t((whole - (whole >> 6)) >> 20));
    const Levels demoted = read_back(t);
    ASSERT_EQ(demoted.size(), 9u);
    for (uint32_t j = 0; j < 9; ++j)
        EXPECT_TRUE(demoted[j] == original[3 + j]) << "level " << j;

    // Not sampled: it stays demoted.
    advance(100);
    EXPECT_EQ(restore_pass(), 0u);
    sample(t);
    advance(1);
    EXPECT_EQ(restore_pass(), 1u);
    EXPECT_FALSE(listed(t));
    ASSERT_NE(t->gpu, g);
    EXPECT_EQ(t->gpu->level_count, 12u);
    EXPECT_EQ(t->gpu->demoted_at_ms, 0u);
    EXPECT_EQ(t->gpu->restored_at_ms, now_ms());
    EXPECT_TRUE(read_back(t) == original);
    EXPECT_EQ(vktest::gauge("nvn.resid.demoted"), 0);
    EXPECT_EQ(vktest::gauge("nvn.resid.demoted_mb"), 0);
}

// A game copy that reads a level a demotion gave back brings the texture back whole first
// (skipped, it would leave the destination stale); a copy of a kept level leaves it demoted.
TEST_F(Residency, ACopyOfAGivenBackLevelRestoresTheTextureFirst) {
    start({{"gfx", "residency_pressure_pacing", "0"}});
    Texture* t = texture(kSmallW, kSmallH, 2);
    Texture *kept = texture(kSmallW / 2, kSmallH / 2, 1), *whole = texture(kSmallW, kSmallH, 1);
    const Levels original = read_back(t);
    set_idle(t, 61000);
    set_pressure(85, 1ull << 30);
    demote_pass();
    ASSERT_TRUE(listed(t));
    gpu::TexGpu* demoted = t->gpu;
    auto copy_level = [&](int32_t level, Texture* into) {
        TextureViewDesc view{};
        view.has_levels = 1;
        view.base_level = level;
        view.num_levels = 1;
        auto l = Ref<CmdList>::adopt(new CmdList());
        write_copy_texture_to_texture(*l, {t, &view, nullptr}, {into, nullptr, nullptr}, 0);
        std::vector<Ref<CmdList>> lists{l};
        ASSERT_TRUE(wait_serial(submit(lists)));
    };
    copy_level(1, kept);
    EXPECT_EQ(t->gpu, demoted) << "level 1 is kept";
    EXPECT_TRUE(read_back(kept)[0] == original[1]);
    copy_level(0, whole);
    ASSERT_NE(t->gpu, demoted);
    EXPECT_EQ(t->gpu->dropped_levels, 0u);
    EXPECT_TRUE(read_back(whole)[0] == original[0]);
    EXPECT_EQ(
        qorn_test::count_of(log_text(), "restored for a copy of level 0, which its demotion had given back"),
        1u);
    EXPECT_EQ(restore_pass(), 0u);
    EXPECT_FALSE(listed(t)) << "the stale record left";
    EXPECT_EQ(vktest::gauge("nvn.resid.demoted"), 0);
}

TEST_F(Residency, RestoresKeepToTheirPerPresentBudgets) {
    start({{"gfx", "residency_pressure_pacing", "1"}, {"gfx", "residency_os_pressure", "0"}});
    // 20 textures of 500 KiB (512x200, two levels) and 3 of 5.25 MiB (1024x1024, three levels).
    const int64_t paced_before = vktest::gauge("nvn.resid.restore_paced");
    std::vector<Texture*> small, large;
    for (int i = 0; i < 20; ++i)
        small.push_back(texture(512, 200, 2));
    for (int i = 0; i < 3; ++i)
        large.push_back(texture(1024, 1024, 3));
    struct Case {
        const char* name;
        bool large;
        int32_t percent;                // during the restores
        std::vector<uint32_t> per_pass; // restored at each present
        uint32_t catchup_after;         // ms between the first and second present (else 16)
    };
    const Case cases[] = {
        {"8 a present by count", false, 50, {8, 8, 4}, 16},
        {"a 6 MiB texture a present: the first is always allowed, the second is over 8 MiB",
         true,
         50,
         {1, 1, 1},
         16},
        {"a wait of 2 s raises the budgets fourfold", false, 50, {8, 12}, 2000},
        {"at 85 %: 2 a present", false, 85, {2, 2, 2}, 16},
        {"at 92 %: 1 a present", false, 92, {1, 1}, 16},
        {"at 96 %: none, and none for a second", false, 96, {0, 0}, 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        advance(31000); // past the 30 s after a restore in which nothing is demoted again
        all_used_now();
        const std::vector<Texture*>& ts = k.large ? large : small;
        for (Texture* t : ts)
            set_idle(t, 61000);
        set_pressure(85, 1ull << 30);
        demote_pass();
        ASSERT_EQ(demoted_count(), ts.size());
        advance(1);
        for (Texture* t : ts)
            t->gpu->last_use_ms.store(now_ms());
        set_pressure(k.percent, 1ull << 30);
        for (size_t i = 0; i < k.per_pass.size(); ++i) {
            if (i == 1)
                advance(k.catchup_after);
            else if (i)
                advance(16);
            EXPECT_EQ(restore_pass(), k.per_pass[i]) << "present " << i;
        }
        set_pressure(50, 1ull << 30);
        if (k.percent >= 96) {
            advance(900);
            EXPECT_EQ(restore_pass(), 0u) << "held off for 1000 ms";
            advance(100);
            EXPECT_EQ(restore_pass(), 8u);
        }
        while (demoted_count()) {
            advance(16);
            ASSERT_GT(restore_pass(), 0u);
        }
    }
    EXPECT_EQ(vktest::gauge("nvn.resid.restore_paced") - paced_before, 6);
    // The first restoring present reports at once (then every 10 s); its times are not checked.
    const std::string text = log_text();
    const size_t at = text.find("residency: 8 textures restored (4 MB) in 1 presents, ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(
        text.find("; waited 0 ms on average, 0 ms at most; 12 waiting now; 0 presents at the catch-up budget",
                  at),
        std::string::npos);
}

// Once a pool shader could not be marked nothing is demoted, and every listed texture comes back
// though nothing sampled it.
TEST_F(Residency, MarkingFailureStopsDemotionAndRestoresEveryListedTexture) {
    start({{"gfx", "residency_pressure_pacing", "0"}});
    std::vector<Texture*> ts;
    for (int i = 0; i < 3; ++i)
        ts.push_back(texture(kSmallW, kSmallH, 2));
    for (Texture* t : ts)
        set_idle(t, 61000);
    set_pressure(85, 1ull << 30);
    demote_pass();
    ASSERT_EQ(demoted_count(), 3u);
    Texture* idle = texture(kSmallW, kSmallH, 2);
    set_idle(idle, 61000);
    nvn::note_marking_failed();
    nvn::note_marking_failed();
    EXPECT_EQ(qorn_test::count_of(log_text(),
                                  "a shader that samples through the texture pools could not be marked: "
                                  "textures are no longer demoted ([gfx] residency)"),
              1u);
    demote_pass();
    EXPECT_FALSE(listed(idle));
    advance(16);
    EXPECT_EQ(restore_pass(), 3u);
    for (Texture* t : ts)
        EXPECT_EQ(t->gpu->demoted_at_ms, 0u);
}

// Records of textures that got another GPU part or were finalized leave quietly, the gauges with them.
TEST_F(Residency, StaleRecordsLeaveWithTheGaugesCorrected) {
    start({{"gfx", "residency_pressure_pacing", "0"}});
    Texture* replaced = texture(1024, 1024, 2);
    Texture* finalized = texture(1024, 1024, 2);
    Texture* kept = texture(1024, 1024, 2);
    for (Texture* t : {replaced, finalized, kept})
        set_idle(t, 61000);
    set_pressure(85, 1ull << 30);
    demote_pass();
    ASSERT_EQ(demoted_count(), 3u);
    EXPECT_EQ(vktest::gauge("nvn.resid.demoted_mb"), 9);
    in_frame([&](Frame& f) { ASSERT_TRUE(restore_texture(*replaced, f)); });
    nvn_test::finalize_texture(c, *made[1]);
    made.erase(made.begin() + 1);
    advance(16);
    EXPECT_EQ(restore_pass(), 0u);
    EXPECT_EQ(demoted_count(), 1u);
    EXPECT_TRUE(listed(kept));
    EXPECT_EQ(vktest::gauge("nvn.resid.demoted"), 1);
    EXPECT_EQ(vktest::gauge("nvn.resid.demoted_mb"), 3);
    (void)finalized;
}

VKAPI_ATTR VkResult VKAPI_CALL no_memory(VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
                                         VkDeviceMemory* memory) {
    *memory = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// With 16 MiB blocks a whole 2048x2048 image needs memory of its own: refused, the record stays
// demoted and listed, restores wait 1000 ms, then the texture comes back equal to its upload.
TEST_F(Residency, RestoreRefusedForMemoryHoldsRestoresOffAndKeepsTheRecord) {
    start({{"gfx", "video_block_mb", "16"}, {"gfx", "residency_pressure_pacing", "0"}});
    Texture* t = texture(2048, 2048, 2);
    Texture* other = texture(kSmallW, kSmallH, 2);
    const Levels original = read_back(t);
    set_idle(t, 62000);
    set_idle(other, 61000);
    set_pressure(85, 1ull << 30);
    demote_pass();
    ASSERT_EQ(demoted_count(), 2u);
    gpu::TexGpu* demoted = t->gpu;
    advance(1);
    sample(t);
    const int64_t without = textures_without_image();
    real_allocate = gfx::real_vk_allocate_memory;
    gfx::real_vk_allocate_memory = no_memory;
    EXPECT_EQ(restore_pass(), 0u);
    gfx::real_vk_allocate_memory = real_allocate;
    EXPECT_EQ(t->gpu, demoted);
    EXPECT_TRUE(listed(t));
    EXPECT_EQ(textures_without_image(), without);
    advance(1);
    sample(other);
    advance(998);
    EXPECT_EQ(restore_pass(), 0u) << "held off";
    advance(1);
    EXPECT_EQ(restore_pass(), 1u) << "the later used first; the large one would pass the 8 MiB";
    EXPECT_TRUE(listed(t));
    advance(16);
    EXPECT_EQ(restore_pass(), 1u);
    EXPECT_TRUE(read_back(t) == original);
}

// A pool shader compiled by glslang and marked by our SPIR-V rewrite samples textures 1 and 3
// through a test-sized pool set with its feedback binding, on lavapipe: the pool pair's
// feedback read-back stamps exactly those two (the first copy, of a never cleared buffer, and a
// copy still in flight are not read), and the demotion pass takes only the unsampled texture 2.
TEST_F(Residency, PoolFeedbackStampsExactlyTheSampledTextures) {
    start({{"gfx", "residency_pressure_pacing", "0"}});
    auto& vk = gfx::vk_entry_points;
    const VkDevice dev = device->device;
    Texture* ts[3] = {texture(kSmallW, kSmallH, 2), texture(kSmallW, kSmallH, 2),
                      texture(kSmallW, kSmallH, 2)};
    TexturePool* pool = handle_obj<TexturePool>(nvn_test::at(&tex_pool));
    ASSERT_NE(pool, nullptr);

    std::vector<uint32_t> words = qorn_test::glsl(R"(#version 450
layout(local_size_x = 1) in;
layout(set = 4, binding = 0) uniform sampler samplers[8];
layout(set = 4, binding = 1) uniform texture2DArray textures[16];
layout(set = 0, binding = 0) buffer Out { vec4 colour[2]; };
void main() {
    colour[0] = texelFetch(sampler2DArray(textures[1], samplers[1]), ivec3(0), 0);
    colour[1] = texelFetch(sampler2DArray(textures[3], samplers[1]), ivec3(0), 0);
}
)",
                                                  "comp", qorn_test::SpvEnv::v13);
    ASSERT_FALSE(words.empty());
    const size_t unmarked = words.size();
    ASSERT_TRUE(gfx::spirv::mark_pool_samples(words));
    ASSERT_GT(words.size(), unmarked) << "the rewrite adds the marks";

    // Set 0: the output; sets 1 to 3 empty; set 4: the pool arrays with the feedback binding.
    const PoolArrayShape shape{16, 8, false, true};
    const VkDescriptorSetLayout arrays = make_pool_arrays_layout(*device, shape);
    ASSERT_NE(arrays, VK_NULL_HANDLE);
    const VkDescriptorSetLayoutBinding out_binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                   VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayout layouts[5] = {};
    for (int i = 0; i < 4; ++i) {
        auto lci = gfx::vk_struct<VkDescriptorSetLayoutCreateInfo>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        lci.bindingCount = i == 0 ? 1 : 0;
        lci.pBindings = &out_binding;
        ASSERT_EQ(vk.vkCreateDescriptorSetLayout(dev, &lci, nullptr, &layouts[i]), VK_SUCCESS);
    }
    layouts[4] = arrays;
    auto pli = gfx::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pli.setLayoutCount = 5;
    pli.pSetLayouts = layouts;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreatePipelineLayout(dev, &pli, nullptr, &pipeline_layout), VK_SUCCESS);
    auto mci = gfx::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    mci.codeSize = words.size() * 4;
    mci.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateShaderModule(dev, &mci, nullptr, &module), VK_SUCCESS);
    auto cpi = gfx::vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    cpi.stage =
        gfx::vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = module;
    cpi.stage.pName = "main";
    cpi.layout = pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipeline), VK_SUCCESS);

    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    auto dpi = gfx::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    dpi.maxSets = 1;
    dpi.poolSizeCount = 1;
    dpi.pPoolSizes = &size;
    VkDescriptorPool dpool = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateDescriptorPool(dev, &dpi, nullptr, &dpool), VK_SUCCESS);
    auto dai = gfx::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    dai.descriptorPool = dpool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &layouts[0];
    VkDescriptorSet out_set = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkAllocateDescriptorSets(dev, &dai, &out_set), VK_SUCCESS);
    gfx::Buffer out;
    ASSERT_EQ(gfx::alloc_buffer(*device, 32, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gfx::BUFFER_READBACK, out),
              0);
    const VkDescriptorBufferInfo out_info{out.buffer, 0, 32};
    auto w = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = out_set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &out_info;
    vk.vkUpdateDescriptorSets(dev, 1, &w, 0, nullptr);

    PoolArrayWriter writer(device.get(), arrays, shape, 2, PoolArrayCalls::device_calls());
    static uint64_t done = 0; // the completed serial the writer sees
    done = ~0ull;
    writer.completed = [] { return done; };
    auto frame = [&](const std::function<void(Frame&)>& fn) {
        in_frame([&](Frame& f) {
            replay_state().frame = &f; // the pool set's dummies are made in it
            fn(f);
            replay_state().frame = nullptr;
        });
    };
    uint64_t serial = 0;
    frame([&](Frame& f) {
        for (Texture* t : ts)
            transition_texture(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        const VkDescriptorSet set = writer.set_for(replay_state(), pool, nullptr, f.serial);
        ASSERT_NE(set, VK_NULL_HANDLE);
        writer.feedback_record(f); // the first copy clears the buffer; its words are not read
        vk.vkCmdBindPipeline(f.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vk.vkCmdBindDescriptorSets(f.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &out_set, 0,
                                   nullptr);
        vk.vkCmdBindDescriptorSets(f.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 4, 1, &set, 0,
                                   nullptr);
        vk.vkCmdDispatch(f.cmd, 1, 1, 1);
    });
    const PoolFeedback* fb = writer.feedback_of(pool, nullptr);
    ASSERT_NE(fb, nullptr);
    EXPECT_TRUE(fb->pending && fb->skip);
    for (Texture* t : ts)
        set_idle(t, 61000);
    advance(5);
    frame([&](Frame& f) {
        writer.feedback_record(f); // skips the first copy's words, copies the marks back
        serial = f.serial;
    });
    for (Texture* t : ts)
        EXPECT_EQ(now_ms() - t->gpu->last_use_ms.load(), 61005u) << "a skipped copy stamps nothing";
    EXPECT_TRUE(fb->pending && !fb->skip);
    EXPECT_EQ(fb->serial, serial);
    advance(5);
    done = serial - 1;
    frame([&](Frame& f) { writer.feedback_record(f); });
    EXPECT_EQ(now_ms() - ts[0]->gpu->last_use_ms.load(), 61010u) << "the copy's submission has not completed";
    EXPECT_EQ(fb->serial, serial) << "no second copy while one is in flight";
    done = ~0ull;
    frame([&](Frame& f) {
        writer.feedback_record(f); // stamps what the copy holds and records the next copy
        serial = f.serial;
    });
    EXPECT_EQ(ts[0]->gpu->last_use_ms.load(), now_ms());
    EXPECT_EQ(now_ms() - ts[1]->gpu->last_use_ms.load(), 61010u);
    EXPECT_EQ(ts[2]->gpu->last_use_ms.load(), now_ms());
    EXPECT_TRUE(fb->pending);
    EXPECT_EQ(fb->serial, serial);
    EXPECT_EQ(writer.stats().feedback_reads, 1u);
    EXPECT_EQ(writer.stats().feedback_copies, 3u);
    set_pressure(85, 1ull << 30);
    demote_pass();
    EXPECT_FALSE(listed(ts[0]));
    EXPECT_TRUE(listed(ts[1]));
    EXPECT_FALSE(listed(ts[2]));

    finish();
    writer.release();
    vk.vkDestroyPipeline(dev, pipeline, nullptr);
    vk.vkDestroyShaderModule(dev, module, nullptr);
    vk.vkDestroyPipelineLayout(dev, pipeline_layout, nullptr);
    vk.vkDestroyDescriptorPool(dev, dpool, nullptr);
    for (VkDescriptorSetLayout l : layouts)
        vk.vkDestroyDescriptorSetLayout(dev, l, nullptr);
    gfx::vk_descriptor_set_layouts_gauge().sub(1);
    gfx::free_buffer(*device, out);
}

// The feedback buffers of a pool pair: a failing read-back allocation frees the device buffer,
// warns and stops demotion (that warning once per process); with residency off there are none.
TEST_F(Residency, FeedbackBuffersThatCannotBeMadeStopDemotion) {
    start();
    static int calls = 0;
    calls = 0;
    auto failing_readback = [](gfx::Device& d, uint64_t bytes, VkBufferUsageFlags usage, uint32_t kind,
                               gfx::Buffer& b, const char* name) -> int32_t {
        ++calls;
        if (std::string(name) == "nvn pool feedback readback") return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        return gfx::alloc_buffer(d, bytes, usage, kind, b, name);
    };
    const int64_t buffers = vktest::gauge("vk.buffers");
    PoolFeedback* made_ok = make_pool_feedback(*device);
    ASSERT_NE(made_ok, nullptr);
    EXPECT_EQ(made_ok->feedback.size, kPoolFeedbackBytes);
    EXPECT_NE(made_ok->readback.mapped, nullptr);
    EXPECT_TRUE(made_ok->skip && made_ok->next_skip && !made_ok->pending && made_ok->serial == 0);
    free_pool_feedback(*device, made_ok);
    free_pool_feedback(*device, nullptr);
    EXPECT_FALSE(nvn::marking_failed.load());
    const std::string failed = "pool feedback buffer failed: textures are no longer demoted",
                      stopped = "could not be marked: textures are no longer demoted ([gfx] residency)";
    const size_t failed_before = qorn_test::count_of(log_text(), failed),
                 stopped_before = qorn_test::count_of(log_text(), stopped);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(make_pool_feedback(*device, failing_readback), nullptr);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(vktest::gauge("vk.buffers"), buffers) << "the device buffer made first is freed";
    EXPECT_TRUE(nvn::marking_failed.load());
    EXPECT_EQ(qorn_test::count_of(log_text(), failed) - failed_before, 2u);
    EXPECT_EQ(qorn_test::count_of(log_text(), stopped) - stopped_before, 1u) << "once, however often";
}

// An image refused for memory is made again by the demotion pass once its retry present came.
TEST_F(Residency, FailedImageIsRetriedAtItsPresent) {
    start({{"gfx", "video_block_mb", "16"}});
    real_allocate = gfx::real_vk_allocate_memory;
    gfx::real_vk_allocate_memory = no_memory;
    Texture* t = texture(2048, 2048, 1, 37, false);
    in_frame([t](Frame&) { EXPECT_EQ(ensure_texture_gpu(t), nullptr); });
    gfx::real_vk_allocate_memory = real_allocate;
    ASSERT_TRUE(t->gpu && t->gpu->no_image);
    const uint32_t due = t->gpu->retry_present;
    EXPECT_EQ(due, present_count() + 300);
    while (present_count() + 1 != due)
        count_present();
    demote_pass();
    EXPECT_TRUE(t->gpu->no_image) << "not yet due";
    count_present();
    demote_pass();
    ASSERT_FALSE(t->gpu->no_image);
    EXPECT_NE(t->gpu->image.image, VK_NULL_HANDLE);
    const RevisitList revisit = take_revisit_list();
    EXPECT_NE(std::find(revisit.textures.begin(), revisit.textures.end(), t), revisit.textures.end());
}

// The live figure counts the free space inside blocks as unused; the OS figure counts once it
// reaches its line (logged the first time it alone makes the pressure).
TEST(ResidencyPressure, LiveFigureAndTheOsFigure) {
    gputest::set_setting("gfx", "residency_os_pressure", "1");
    reset_residency_for_tests();
    struct Row {
        VideoHeapFigures heap;
        int32_t os;
        int32_t expect;
    } rows[] = {
        {{true, 100 * kMiB, 60 * kMiB, 140 * kMiB, 200 * kMiB}, 10, 50},
        {{true, 100 * kMiB, 60 * kMiB, 30 * kMiB, 200 * kMiB}, 10, 0},
        {{true, 100 * kMiB, 60 * kMiB, 140 * kMiB, 200 * kMiB}, 84, 50},
        {{true, 100 * kMiB, 60 * kMiB, 140 * kMiB, 200 * kMiB}, 90, 90},
        {{true, 100 * kMiB, 60 * kMiB, 140 * kMiB, 200 * kMiB}, 91, 91},
        {{true, 0, 0, 10, 0}, 90, -1},
        {{false, 0, 0, 0, 0}, 90, -1},
    };
    static int32_t os = 0;
    set_os_used_percent_source(+[] { return os; });
    auto log = vktest::open_test_log();
    for (const Row& r : rows) {
        heap_figures() = r.heap;
        os = r.os;
        set_video_heap_source(+[] { return heap_figures(); });
        EXPECT_EQ(residency_pressure(), r.expect) << r.os;
    }
    EXPECT_EQ(qorn_test::count_of(vktest::log_text(log),
                                  "residency: the OS counts 90% of the video memory budget in use "
                                  "(live 50%): demoting ([gfx] residency_os_pressure)"),
              1u);
    EXPECT_EQ(qorn_test::count_of(vktest::log_text(log), "residency: the OS counts "), 1u);
    set_os_used_percent_source(nullptr);
    set_video_heap_source(nullptr);
    gputest::set_setting("gfx", "residency_os_pressure", nullptr);
    reset_residency_for_tests();
}

// Pressure detail follows the OS budget over its mark, logging each change; without the OS
// budget (lavapipe) it is never in force.
TEST(ResidencyPressure, PressureDetailFollowsTheMark) {
    reset_residency_for_tests();
    EXPECT_FALSE(pressure_detail_active());
    auto log = vktest::open_test_log();
    static PressureDetailFigures figures;
    auto source = +[] { return figures; };
    const struct {
        uint64_t usage_mb;
        bool over;
    } steps[] = {{800, false}, {950, true}, {960, true}, {500, false}};
    for (const auto& s : steps) {
        figures = {true, s.usage_mb * kMiB, 1000 * kMiB};
        set_pressure_detail_source(true, source);
        EXPECT_EQ(pressure_detail_active(), s.over) << s.usage_mb;
    }
    set_pressure_detail_source(false, source);
    EXPECT_FALSE(pressure_detail_active());
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(qorn_test::count_of(
                  text, "video memory over 95% of the OS budget (0.93 of 0.98 GiB): new textures are "
                        "stored without their largest level ([gfx] pressure_detail)"),
              1u);
    EXPECT_EQ(qorn_test::count_of(
                  text, "video memory back under 50% of the OS budget (0.49 of 0.98 GiB): new textures "
                        "are stored whole again ([gfx] pressure_detail)"),
              1u);
    EXPECT_EQ(qorn_test::count_of(text, "video memory "), 2u);
    reset_residency_for_tests();
}

TEST(ResidencyLevels, LevelsToDrop) {
    struct Row {
        uint32_t w, h, levels, dim, drop;
    } rows[] = {{2048, 2048, 12, 256, 3}, {2048, 2048, 2, 256, 1}, {256, 256, 9, 256, 0},
                {300, 20, 9, 256, 1},     {4096, 16, 13, 4, 10},   {4096, 16, 13, 4096, 0},
                {1024, 1024, 1, 256, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(levels_to_drop(r.w, r.h, r.levels, r.dim), r.drop) << r.w << "x" << r.h;
}

} // namespace
