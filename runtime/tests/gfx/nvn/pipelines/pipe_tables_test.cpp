// Pipeline tables that need no device: the key's hash and equality, the blend and polygon-mode
// translations, the subgroup request.
#include <gtest/gtest.h>

#include <cstring>

#include "core/metrics.h"
#include "diag/frame_time.h"
#include "gfx/nvn/pipelines/pipeline_create.h"
#include "gfx/nvn/shaders/graphics_key.h"
#include "gfx/vulkan/vk_api.h"

using namespace zelk::nvn;

// The expected hash is worked out here rather than stored as a number, so a change to the seed,
// the multiplier, the shift or the number of words in the key fails this case.
TEST(PipeKey, HashFollowsTheWordRecurrence) {
    GraphicsKey key;
    // All words zero: h0 = C * M, then each step mixes (h ^ h>>29) * M.
    constexpr uint64_t M = 0x9e3779b97f4a7c15ull;
    uint64_t h = 0x14650fb0739d0383ull * M;
    // The first word is already in h, so 40 more rounds make 41, one for each word of the key.
    // With zero words nothing is mixed in but h itself, which is why the key does not appear in
    // the loop.
    for (int i = 1; i < 41; ++i)
        h = (h ^ (h >> 29)) * M;
    // The hash ends with one more fold and no multiply after it.
    EXPECT_EQ(hash_key_words(key), h ^ (h >> 29));
    // Every field moves the hash, the last word included; equal state gives equal keys.
    GraphicsKey other;
    EXPECT_TRUE(key == other);
    other.alpha_func = 3;
    EXPECT_FALSE(key == other);
    EXPECT_NE(hash_key_words(key), hash_key_words(other));
    GraphicsKey moved;
    // Only the last attribute slot changes and no attribute count is set, so the hash has to cover
    // slots that a draw would not read.
    moved.attrs[15].format = 109;
    EXPECT_NE(hash_key_words(moved), hash_key_words(key));
}

TEST(PipeKey, BlendFactorOpAndPolygonTables) {
    struct Row {
        uint32_t nvn;
        bool source;
        uint8_t vk;
        bool invalid;
    };
    // Code 0 depends on the side: ONE as the source factor, ZERO as the destination. The other
    // rows sit at the ends of the accepted ranges: 11 is good and 12 is not, 100 is good and 101
    // is not. A rejected code still returns a usable factor, ONE, and reports itself through the
    // flag.
    const Row factors[] = {
        {0, true, VK_BLEND_FACTOR_ONE, false},
        {0, false, VK_BLEND_FACTOR_ZERO, false},
        {1, true, VK_BLEND_FACTOR_ZERO, false},
        {6, false, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, false},
        {11, true, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE, false},
        {12, true, VK_BLEND_FACTOR_ONE, true},
        {16, false, VK_BLEND_FACTOR_SRC1_COLOR, false},
        {19, false, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA, false},
        {97, true, VK_BLEND_FACTOR_CONSTANT_COLOR, false},
        {100, true, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, false},
        {101, false, VK_BLEND_FACTOR_ONE, true},
    };
    for (const Row& r : factors) {
        // Declared anew for each row, so the flag raised by code 12 cannot carry over to code 16.
        bool invalid = false;
        EXPECT_EQ(blend_factor(r.nvn, r.source, &invalid), r.vk) << r.nvn;
        EXPECT_EQ(invalid, r.invalid) << r.nvn;
    }
    const uint8_t ops[] = {
        VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
        VK_BLEND_OP_MIN, VK_BLEND_OP_MAX, VK_BLEND_OP_ADD};
    // Codes 0 and 1 both mean ADD. Code 6 is the first one out of range: it also returns ADD, so
    // only the flag tells it from a good code.
    for (uint32_t v = 0; v < 7; ++v) {
        bool invalid = false;
        EXPECT_EQ(blend_op(v, &invalid), ops[v]) << v;
        EXPECT_EQ(invalid, v == 6) << v;
    }
    EXPECT_EQ(polygon_mode(0, true), VK_POLYGON_MODE_POINT);
    EXPECT_EQ(polygon_mode(1, true), VK_POLYGON_MODE_LINE);
    EXPECT_EQ(polygon_mode(2, true), VK_POLYGON_MODE_FILL);
    // Mode 1 gave LINE two lines up; with the second argument false the same mode falls back to
    // FILL.
    EXPECT_EQ(polygon_mode(1, false), VK_POLYGON_MODE_FILL);
    bool invalid = false;
    EXPECT_EQ(polygon_mode(3, true, &invalid), VK_POLYGON_MODE_FILL);
    EXPECT_TRUE(invalid);
    // Dual source: only enabled targets count.
    GraphicsKey key;
    // Slot 1 is used rather than slot 0, so the scan has to go past the first target. The result
    // is stored in the key, so note_dual_source has to run again after blend state changes, as it
    // does below.
    key.src_color[1] = VK_BLEND_FACTOR_SRC1_ALPHA;
    note_dual_source(key);
    EXPECT_EQ(key.dual_source, 0);
    key.blend_enable[1] = 1;
    note_dual_source(key);
    EXPECT_EQ(key.dual_source, 1);
}

TEST(PipeSubgroup, RequireSizeThirtyTwoOnlyWhereTheDeviceAllows) {
    // Compute and fragment are the stages listed here; vertex is not, and the vertex row below is
    // refused.
    const SubgroupCaps nvidia_like{true, true, 32,
                                   32,   32,   VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT};
    const SubgroupCaps fixed_eight{true, false, 8, 8, 16, VK_SHADER_STAGE_COMPUTE_BIT};
    struct Case {
        SubgroupNeed need;
        SubgroupCaps caps;
        bool chained;
        bool full;
    };
    // Width 64 is a multiple of 32, so full subgroups are asked for as well; 8 x 8 has the same 64
    // invocations but width 8, so only the size is required. A zero compute size is refused, while
    // the fragment row passes with zeros because it has no workgroup. The product of the three
    // largest sizes does not fit in 64 bits and must still count as too big.
    const Case cases[] = {
        {{false, VK_SHADER_STAGE_COMPUTE_BIT, {64, 1, 1}}, nvidia_like, false, false},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {64, 1, 1}}, nvidia_like, true, true},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {8, 8, 1}}, nvidia_like, true, false},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {0, 1, 1}}, nvidia_like, false, false},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {1024, 2, 1}}, nvidia_like, false, false}, // above 32 x 32
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
         nvidia_like,
         false,
         false},
        {{true, VK_SHADER_STAGE_VERTEX_BIT, {0, 0, 0}}, nvidia_like, false, false},
        {{true, VK_SHADER_STAGE_FRAGMENT_BIT, {0, 0, 0}}, nvidia_like, true, false},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {64, 1, 1}}, fixed_eight, false, false},
    };
    for (const Case& c : cases) {
        auto stage = zelk::gfx::vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        // Vulkan does not allow this flag together with a required size, so a granted request has
        // to clear it.
        stage.flags = VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT;
        int tail = 0;
        // The address of an int is enough because the chain is only compared, never walked. A
        // granted request goes in front and keeps the old head as its own pNext; a refused one
        // leaves the chain as it was.
        stage.pNext = &tail;
        VkPipelineShaderStageRequiredSubgroupSizeCreateInfo required{};
        EXPECT_EQ(require_subgroup_32(stage, c.need, c.caps, required), c.chained);
        if (c.chained) {
            EXPECT_EQ(stage.pNext, &required);
            EXPECT_EQ(required.pNext, &tail);
            EXPECT_EQ(required.requiredSubgroupSize, 32u);
            EXPECT_FALSE(stage.flags & VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT);
        } else {
            EXPECT_EQ(stage.pNext, &tail);
        }
        EXPECT_EQ(bool(stage.flags & VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT), c.full);
    }
}

#include "gfx/nvn/pipelines/compile_pacing.h"
#include "gfx/nvn/pipelines/compile_threads.h"
#include "gfx/nvn/pipelines/compute_pipelines.h"

TEST(PipeThreads, DefaultsColdModeAndUpgradeModes) {
    // Pairs of input and expected thread count. The small inputs still get one thread, and 27, 28
    // and 64 all give 6, which holds the ceiling.
    const int threads[][2] = {{2, 1}, {3, 1}, {6, 1}, {16, 4}, {27, 6}, {28, 6}, {64, 6}};
    for (const auto& [h, n] : threads)
        EXPECT_EQ(default_compile_threads(h), n) << h;
    // The automatic choice flips between 8 and 9. An explicit word wins over the count: "off"
    // holds at 64 and "yes" at 2.
    EXPECT_FALSE(cold_mode_for("auto", 8));
    EXPECT_TRUE(cold_mode_for("auto", 9));
    for (const char* off : {"false", "0", "off"})
        EXPECT_FALSE(cold_mode_for(off, 64)) << off;
    EXPECT_TRUE(cold_mode_for("yes", 2));
    // A word that is not known, such as "other", gives mode 1 and does not switch upgrades off.
    const std::pair<const char*, int> modes[] = {{"off", 0}, {"false", 0}, {"0", 0},
                                                 {"lto", 2}, {"whole", 1}, {"other", 1}};
    for (const auto& [text, mode] : modes)
        EXPECT_EQ(upgrade_mode_for(text), mode) << text;
}

TEST(PipeThreads, QueueOrderAndBurstThreads) {
    struct Case {
        QueueLengths q;
        bool burst, cold;
        QueueKind want;
    };
    // Each group of rows empties one more queue from the front, so the result shows the order:
    // urgent, compute, hot, prebuild, cold. The cold queue also needs the cold flag; without it a
    // thread gets nothing even though a job is there.
    const Case cases[] = {
        {{1, 1, 1, 1, 1}, false, true, QueueKind::urgent},
        {{0, 1, 1, 1, 1}, false, true, QueueKind::compute},
        {{0, 0, 1, 1, 1}, true, true, QueueKind::hot},
        {{0, 0, 0, 1, 1}, false, true, QueueKind::prebuild},
        {{0, 0, 0, 1, 1}, true, true, QueueKind::none}, // burst threads never take prebuild or cold work
        {{0, 0, 0, 0, 1}, false, true, QueueKind::cold},
        {{0, 0, 0, 0, 1}, false, false, QueueKind::none},
        {{0, 0, 0, 0, 0}, false, true, QueueKind::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(int(next_queue(c.q, c.burst, c.cold)), int(c.want));
}

TEST(PipeThreads, AbPauseWindowsAndPacingSleeps) {
    // 300 presents a window: rest 0..299, work 300..599, rest 600..899.
    const std::pair<uint64_t, bool> windows[] = {{0, false},  {299, false}, {300, true},
                                                 {599, true}, {600, false}, {900, true}};
    for (const auto& [present, working] : windows)
        EXPECT_EQ(ab_pause_working(present, 300), working) << present;
    // Present 600 would be a rest with a window of 300. A window of 0 means no pauses, and it must
    // not be used as a divisor.
    EXPECT_TRUE(ab_pause_working(600, 0));
    // A 30 ms frame over the 20 ms threshold: min(trunc(10 x 0.5) + 1, 8) = 6.
    EXPECT_EQ(pace_sleep_ms(10.0, 8), 6u);
    // Without the cap this would be trunc(50) + 1 = 51, so both this cap and the one of 50 below
    // decide the result.
    EXPECT_EQ(pace_sleep_ms(100.0, 8), 8u);
    EXPECT_EQ(pace_sleep_ms(100.0, 50), 50u);
    // trunc(0.25) + 1 = 1: the smallest overshoot still sleeps one millisecond. A cap of 0 or a
    // frame under the threshold gives no sleep at all.
    EXPECT_EQ(pace_sleep_ms(0.5, 8), 1u);
    EXPECT_EQ(pace_sleep_ms(10.0, 0), 0u);
    EXPECT_EQ(pace_sleep_ms(-1.0, 8), 0u);
    // The off words match in any case. Empty text leaves the choice to the second argument, and
    // "yes" overrides it.
    EXPECT_FALSE(compile_eco_for("No", true));
    EXPECT_FALSE(compile_eco_for("OFF", true));
    EXPECT_TRUE(compile_eco_for("auto", true));
    EXPECT_FALSE(compile_eco_for("", false));
    EXPECT_TRUE(compile_eco_for("yes", false));
}

TEST(PipeThreads, FrameClocksFromThePresentRing) {
    // This and the two empty-ring checks below rely on process-wide state: no earlier case may
    // have noted a frame start or recorded a present.
    EXPECT_FALSE(frame_started_recently());
    note_frame_start(zelk::now_ns());
    EXPECT_TRUE(frame_started_recently());
    note_frame_start(zelk::now_ns() - 100'000'000ull);
    EXPECT_FALSE(frame_started_recently());
    uint64_t frames = 0;
    double since = 0, times[4] = {};
    EXPECT_FALSE(frame_clock_age(frames, since));
    EXPECT_EQ(last_frame_times(times, 4), 0u);
    // Static, because a lambda has to capture nothing to become a plain function pointer, and it
    // can still read a static local.
    static uint64_t clock = 0;
    zelk::diag::set_frame_clock([] { return clock; }, 1000); // milliseconds
    // Four stamps give three frame times, 16, 30 and 0; the repeated 146 is kept as a frame of
    // zero length. With the clock at 150 the last present is 150 - 146 = 4 ms old.
    for (uint64_t stamp : {100, 116, 146, 146})
        zelk::diag::record_present(stamp);
    clock = 150;
    ASSERT_TRUE(frame_clock_age(frames, since));
    EXPECT_EQ(frames, 4u);
    EXPECT_DOUBLE_EQ(since, 4.0);
    ASSERT_EQ(last_frame_times(times, 4), 3u);
    EXPECT_DOUBLE_EQ(times[0], 16.0);
    EXPECT_DOUBLE_EQ(times[1], 30.0);
    EXPECT_DOUBLE_EQ(times[2], 0.0);
    // Room for one value returns the newest frame, not the first of the three.
    ASSERT_EQ(last_frame_times(times, 1), 1u);
    EXPECT_DOUBLE_EQ(times[0], 0.0);
    // Takes the test clock out again, so later cases do not read it.
    zelk::diag::set_frame_clock(nullptr, 0);
}

TEST(PipeCompute, ModesAndVariantWords) {
    // The match is case-sensitive here: "Skip" is not "skip" and ends up as wait, like any unknown
    // word.
    const std::pair<const char*, ComputeMode> modes[] = {
        {"off", ComputeMode::off},   {"false", ComputeMode::off}, {"0", ComputeMode::off},
        {"skip", ComputeMode::skip}, {"Skip", ComputeMode::wait}, {"prebuild", ComputeMode::wait}};
    for (const auto& [text, mode] : modes)
        EXPECT_EQ(int(compute_mode_for(text)), int(mode)) << text;
    // The first number starts at bit 17, the second at bit 1, and the flag is bit 0.
    EXPECT_EQ(int_sampler_word({2, 5, true}), (2u << 17) | (5u << 1) | 1u);
    EXPECT_EQ(int_sampler_word({0, 1, false}), 2u);
}

#include "core/metrics.h"
#include "gfx/nvn/pipelines/pipe_stats.h"

TEST(PipeStats, GaugesComeAndGoAndChangeSumsWeighCounters) {
    // Counts matches over the whole snapshot, so a gauge registered twice would push the result
    // above kCount. Zero before and after the inner block shows that the object's lifetime alone
    // adds and removes the names.
    auto names = [] {
        size_t n = 0;
        for (const auto& [name, value] : zelk::snapshot_gauges())
            for (const char* mine : PipelineGauges::kNames)
                n += name == mine ? 1 : 0;
        return n;
    };
    EXPECT_EQ(names(), 0u);
    {
        PipelineGauges gauges;
        EXPECT_EQ(names(), PipelineGauges::kCount);
    }
    EXPECT_EQ(names(), 0u);
    const uint64_t weights[3] = {3, 5, 7};
    const uint64_t a[3] = {1, 0, 0}, b[3] = {0, 0, 0};
    // Only the first counter is non-zero, so the sum is its weight: 1 x 3.
    EXPECT_EQ(change_sum(a, weights, 3), 3u);
    EXPECT_EQ(change_sum(b, weights, 3), 0u);
}
