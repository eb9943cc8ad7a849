// Samplers and descriptor sets on lavapipe with validation: sampler keys against the create
// information they give (filter settings, border-colour ties, wrap codes), one Vulkan sampler per
// key, and descriptor sets shared by equal draws of a submission and made again in the next.
#include "gfx/support/gpu_support.h"

#include "support/run_command.h"
#include "support/text_count.h"

#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/bind/pool_array_sets.h"
#include "gfx/nvn/bind/sampler_cache.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <cstring>

namespace {

using namespace zelk;
using namespace zelk::nvn;

// Starts from the default key, so a field not set here keeps its default. The max_lod of 8 is what
// the mipmapped rows below expect to find in maxLod.
SamplerKey key(uint32_t min_filter, uint32_t mag_filter, float anisotropy = 1.0f) {
    SamplerKey k = default_sampler_key();
    k.min_filter = min_filter;
    k.mag_filter = mag_filter;
    k.max_anisotropy = anisotropy;
    k.max_lod = 8.0f;
    return k;
}

// The four floats go into the key bit for bit, 16 bytes in all, and border_kind keeps its default.
// The integer case below needs border_kind 2 for the same bytes to be read as integers.
SamplerKey border(float r, float g, float b, float a) {
    SamplerKey k = default_sampler_key();
    const float c[4] = {r, g, b, a};
    std::memcpy(k.border, c, 16);
    return k;
}

class Bind : public gputest::GpuTest {
  protected:
    // Both settings outlive a test, so they go back to 0 here, which also covers a test that an
    // ASSERT ended early. Otherwise the next test would get adjusted samplers.
    void TearDown() override {
        set_forced_anisotropy(0);
        set_lod_bias_offset(0);
        GpuTest::TearDown();
    }
};

TEST_F(Bind, SamplerKeysGiveTheirCreateInformation) {
    up();
    // Vulkan allows anisotropyEnable only with this device feature, and two rows below expect it
    // on.
    ASSERT_TRUE(device->sampler_anisotropy);
    const float device_max = device->properties.limits.maxSamplerAnisotropy;
    // One case: the key and the two global settings go in, the last three numbers are what the
    // create information must hold.
    struct Row {
        const char* name;
        SamplerKey key;
        int32_t forced;
        float bias;
        float anisotropy; // 0: off
        float lod_bias, max_lod;
    };
    // The filters equal those of the first row, which is raised to the forced value. Only the
    // compare mode can therefore keep this key unadjusted.
    SamplerKey compare = key(5, 1);
    compare.compare_mode = 1;
    compare.compare_func = 4;
    // Minification filter 1 expects maxLod 0 although key() asked for 8, because it does not
    // sample mipmaps; filters 2 to 5 keep the 8. The forced 32 is compared after clamping to the
    // device limit, so a device that allows 16 must give 16.
    const Row rows[] = {
        {"linear mip linear raised to the forced value, clamped", key(5, 1), 32, 0,
         std::min(32.0f, device_max), 0, 8},
        {"nearest mipmaps are not raised", key(2, 1), 16, 0, 0, 0, 8},
        {"magnification nearest is not raised", key(5, 0), 16, 0, 0, 0, 8},
        {"a comparison sampler is never adjusted", compare, 16, 0.5f, 0, 0, 8},
        {"bias only when mipmapped", key(1, 1), 0, 0.5f, 0, 0, 0},
        {"bias added to a mipmapped sampler", key(4, 1), 0, 0.5f, 0, 0.5f, 8},
        {"the key's own anisotropy", key(3, 1, 4.0f), 0, 0, 4.0f, 0, 8},
    };
    for (const Row& r : rows) {
        set_forced_anisotropy(r.forced);
        set_lod_bias_offset(r.bias);
        // Two steps in order: the settings are first folded into a copy of the key, then that key
        // is translated to Vulkan. The bias is read back through lod_bias_offset(), so the setter
        // is exercised too.
        const VkSamplerCreateInfo ci =
            sampler_create_info(adjusted_sampler_key(r.key, r.forced, lod_bias_offset()));
        EXPECT_EQ(ci.anisotropyEnable, r.anisotropy > 0 ? VK_TRUE : VK_FALSE) << r.name;
        // Vulkan ignores maxAnisotropy while anisotropy is off, so its value is checked only when
        // it counts.
        if (r.anisotropy > 0) {
            EXPECT_EQ(ci.maxAnisotropy, r.anisotropy) << r.name;
        }
        EXPECT_EQ(ci.mipLodBias, r.lod_bias) << r.name;
        EXPECT_EQ(ci.maxLod, r.max_lod) << r.name;
    }
    EXPECT_EQ(sampler_create_info(compare).compareOp, VK_COMPARE_OP_LESS_OR_EQUAL)
        << "NVN 4 is less-or-equal";

    // Only fixed border colours are available here, so each key must land on the closest one. Grey
    // 0.2 with alpha 0.9 is 0.1 from opaque black in alpha but 0.9 from transparent black; alpha
    // 0.5 is equally far from both.
    struct Border {
        SamplerKey key;
        VkBorderColor want;
    } borders[] = {
        {border(0.9f, 0.9f, 0.9f, 1.0f), VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
        {border(0.2f, 0.2f, 0.2f, 0.9f), VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK},
        {border(0, 0, 0, 0.5f), VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK}, // the tie goes to transparent
    };
    for (const Border& b : borders)
        EXPECT_EQ(border_color(b.key), b.want);
    SamplerKey ints = default_sampler_key();
    // As integers 255 per channel means white; read as floats the same bits would be tiny numbers
    // close to 0.
    const uint32_t white[4] = {255, 255, 255, 255};
    std::memcpy(ints.border, white, 16);
    ints.border_kind = 2;
    EXPECT_EQ(border_color(ints), VK_BORDER_COLOR_INT_OPAQUE_WHITE);

    // The expected mode depends on the device: without the mirror-clamp feature, the three
    // mirror-clamp codes must fall back to mirrored repeat.
    const VkSamplerAddressMode mirror_clamp = device->sampler_mirror_clamp_to_edge
                                                  ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE
                                                  : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    // The index is the wrap code in the key. Codes 2, 3 and 4 share one Vulkan mode, and 8 is an
    // unknown code that must still give a usable mode, repeat.
    const VkSamplerAddressMode wraps[9] = {VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                           VK_SAMPLER_ADDRESS_MODE_REPEAT,
                                           mirror_clamp,
                                           mirror_clamp,
                                           mirror_clamp,
                                           VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
                                           VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
                                           VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                           VK_SAMPLER_ADDRESS_MODE_REPEAT};
    // The count runs on across tests, so it is compared with its value before the loop. A rise of
    // exactly 1 also shows that codes 0 to 7 are known.
    const uint64_t unknown = unknown_enum_count();
    for (uint32_t w = 0; w < 9; ++w) {
        SamplerKey k = default_sampler_key();
        k.wrap_s = w;
        EXPECT_EQ(sampler_create_info(k).addressModeU, wraps[w]) << "wrap " << w;
    }
    EXPECT_EQ(unknown_enum_count(), unknown + 1) << "wrap 8 is counted";

    // One Vulkan sampler per key, also after the last-sampler entries rotated out.
    set_forced_anisotropy(0);
    set_lod_bias_offset(0);
    VkSampler first = VK_NULL_HANDLE;
    ASSERT_TRUE(run_on_render_thread([&] {
        // The five keys that follow use magnification filter 0, so none of them equals this one.
        // The last lookup must return the same handle from the full cache.
        first = sampler_for(key(5, 1));
        for (uint32_t f = 0; f < 5; ++f)
            sampler_for(key(f, 0));
        EXPECT_EQ(sampler_for(key(5, 1)), first);
    }));
    EXPECT_NE(first, VK_NULL_HANDLE);
    // One key asked for twice plus five others makes 6. The create-information checks above add
    // nothing, since they only fill structures.
    EXPECT_EQ(sampler_cache_size(), 6u);
}

TEST_F(Bind, EqualDrawsShareASetAndTheNextSubmissionAllocates) {
    up();
    auto& vk = gfx::vk_entry_points;
    const VkDescriptorSetLayoutBinding one{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                                           VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    auto ci =
        gfx::vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    ci.bindingCount = 1;
    ci.pBindings = &one;
    ProgLayout layout;
    ASSERT_EQ(vk.vkCreateDescriptorSetLayout(device->device, &ci, nullptr, &layout.set_layouts[0]),
              VK_SUCCESS);
    LayoutBinding b;
    // Must agree with the type in the Vulkan layout above, because a descriptor write has to match
    // the type its set layout declares.
    b.descriptor_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    b.slot = 1;
    layout.bindings.push_back(b);
    layout.set_used[0] = true;
    // Entries 0 and 1 hold the first set of each submission, and entry 2 the set of the second
    // draw in submission 0.
    VkDescriptorSet sets[3] = {};
    uint64_t writes[2] = {};
    for (int submission = 0; submission < 2; ++submission) {
        submit_and_wait([&](Frame& f) {
            begin_replay(f);
            // The counter is cumulative, so each submission is measured as a difference.
            // Submission 0 binds twice and submission 1 once, yet both must come to 1.
            const uint64_t before = bind_stats().writes;
            sets[submission] = bind_resources(replay_state(), &layout, 0);
            if (submission == 0) sets[2] = bind_resources(replay_state(), &layout, 0);
            writes[submission] = bind_stats().writes - before;
            replay_end_submit(replay_state(), f);
        });
    }
    EXPECT_NE(sets[0], VK_NULL_HANDLE);
    EXPECT_EQ(sets[2], sets[0]) << "the second equal draw finds the set";
    EXPECT_EQ(writes[0], 1u) << "one descriptor write for both draws";
    EXPECT_EQ(writes[1], 1u) << "the next submission writes a set of its own";
    // The test made this layout itself and destroys it only after both submissions were waited
    // for.
    vk.vkDestroyDescriptorSetLayout(device->device, layout.set_layouts[0], nullptr);
}

TEST_F(Bind, PoolArraysAreNotUsableOnThisDeviceWithItsOwnLimits) {
    up();
    if (device->descriptor_indexing) GTEST_SKIP() << "the device has descriptor indexing";
    EXPECT_EQ(pool_arrays_layout(), VK_NULL_HANDLE);
    EXPECT_EQ(pool_arrays_layout(), VK_NULL_HANDLE) << "the answer is kept";
    EXPECT_EQ(pool_arrays_set(replay_state(), nullptr, nullptr, 1), VK_NULL_HANDLE);
    // vulkaninfo names the same all-pools limit that the line carries.
    const std::string info = qorn_test::run("vulkaninfo 2>/dev/null");
    // The first number after the next equals sign is parsed and printed again, which drops the
    // padding and leaves plain digits to search for in the log.
    const size_t at = info.find("maxUpdateAfterBindDescriptorsInAllPools");
    ASSERT_NE(at, std::string::npos);
    const std::string value = std::to_string(std::stoull(info.substr(info.find('=', at) + 1)));
    const std::string log = log_text();
    // The layout was asked for twice and a set once, but the decision may be logged only one time.
    EXPECT_EQ(qorn_test::count_of(log, "NOT usable: programs that sample through the pools are not drawn"),
              1u)
        << log;
    EXPECT_NE(log.find(value + " in all pools: NOT usable"), std::string::npos) << value;
    release_pool_array_objects();
}

TEST_F(Bind, SyncReportIsShortAndNeverWaitsForTheRenderQueue) {
    up();
    // An empty submission that has completed gives the timeline a value of at least 1 and leaves
    // no lag for the checks at the end.
    ASSERT_TRUE(wait_serial(submit_and_wait([](Frame&) {})));
    std::string free_text, busy_text;
    sync_report(free_text);
    EXPECT_LE(free_text.size(), 400u);
    EXPECT_EQ(free_text.find("NVN back end: last submitted serial "), 0u) << free_text;
    EXPECT_NE(free_text.find("render queue 0\n"), std::string::npos) << free_text;
    {
        // This thread holds the queue mutex itself, so a report that waited for it would never
        // return. It must say busy instead and still give the queue's count.
        std::lock_guard<std::mutex> hold(gpu_ctx()->queue_mutex);
        sync_report(busy_text);
    }
    EXPECT_NE(busy_text.find("render queue (busy) 0\n"), std::string::npos) << busy_text;
    uint64_t value = 0;
    EXPECT_TRUE(read_timeline(value));
    EXPECT_GE(value, 1u);
    EXPECT_EQ(timeline_lag(), 0u);
}

} // namespace
