// Pipeline tables that need no device: the key's hash and equality, the blend and polygon-mode
// translations, the subgroup request.
#include <gtest/gtest.h>

#include <cstring>

#include "gfx/nvn/pipe/graphics_key.h"
#include "gfx/nvn/pipe/pipeline_create.h"
#include "gfx/vk_api.h"

using namespace zelk::nvn::be;

// Checks plain functions that turn guest state into Vulkan values or keys, with no device behind
// them. A GraphicsKey is hashed and compared word by word, the translation tables give a fallback
// and raise a flag for values they do not know, and the subgroup request edits a stage description
// in place. Expected values are written out or computed again here, so a change to the hash or a
// table has to be made in both places.
TEST(PipeKey, HashFollowsTheWordRecurrence) {
    GraphicsKey key;
    // All words zero: h0 = C * M, then each step mixes (h ^ h>>29) * M.
    constexpr uint64_t M = 0x9e3779b97f4a7c15ull;
    uint64_t h = 0x14650fb0739d0383ull * M;
    // Steps 1 to 40 follow the first word, 41 words in all. A zero word changes nothing when mixed
    // in, so the recurrence can be written without it.
    for (int i = 1; i < 41; ++i) h = (h ^ (h >> 29)) * M;
    // The last fold is a shift and xor without another multiply.
    EXPECT_EQ(hash_key_words(key), h ^ (h >> 29));
    // Every field moves the hash, the last word included; equal state gives equal keys.
    GraphicsKey other;
    EXPECT_TRUE(key == other);
    other.alpha_func = 3;
    EXPECT_FALSE(key == other);
    EXPECT_NE(hash_key_words(key), hash_key_words(other));
    GraphicsKey moved;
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
    // Value 0 depends on the side: ONE for a source factor, ZERO for a destination. Unknown
    // values, such as 12 between the valid 11 and 16, or 101 just past 100, become ONE and raise
    // the flag.
    const Row factors[] = {
        {0, true, VK_BLEND_FACTOR_ONE, false},           {0, false, VK_BLEND_FACTOR_ZERO, false},
        {1, true, VK_BLEND_FACTOR_ZERO, false},          {6, false, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, false},
        {11, true, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE, false}, {12, true, VK_BLEND_FACTOR_ONE, true},
        {16, false, VK_BLEND_FACTOR_SRC1_COLOR, false},  {19, false, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA, false},
        {97, true, VK_BLEND_FACTOR_CONSTANT_COLOR, false}, {100, true, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, false},
        {101, false, VK_BLEND_FACTOR_ONE, true},
    };
    for (const Row& r : factors) {
        // Reset for each row, so a flag raised by the row before cannot leak into this one.
        bool invalid = false;
        EXPECT_EQ(blend_factor(r.nvn, r.source, &invalid), r.vk) << r.nvn;
        EXPECT_EQ(invalid, r.invalid) << r.nvn;
    }
    // Indexed by the input value: 0 and 1 both mean ADD, and 6 is out of range, so it falls back
    // to ADD with the flag raised.
    const uint8_t ops[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
                           VK_BLEND_OP_MIN, VK_BLEND_OP_MAX, VK_BLEND_OP_ADD};
    for (uint32_t v = 0; v < 7; ++v) {
        bool invalid = false;
        EXPECT_EQ(blend_op(v, &invalid), ops[v]) << v;
        EXPECT_EQ(invalid, v == 6) << v;
    }
    EXPECT_EQ(polygon_mode(0, true), VK_POLYGON_MODE_POINT);
    EXPECT_EQ(polygon_mode(1, true), VK_POLYGON_MODE_LINE);
    EXPECT_EQ(polygon_mode(2, true), VK_POLYGON_MODE_FILL);
    // With false as the second argument a line request becomes fill. The flag pointer is optional,
    // as these calls show.
    EXPECT_EQ(polygon_mode(1, false), VK_POLYGON_MODE_FILL);
    bool invalid = false;
    EXPECT_EQ(polygon_mode(3, true, &invalid), VK_POLYGON_MODE_FILL);
    EXPECT_TRUE(invalid);
    // Dual source: only enabled targets count.
    GraphicsKey key;
    // The second-source factor sits on target 1 while its blending is off, so it does not count;
    // enabling that target alone turns dual_source on.
    key.src_color[1] = VK_BLEND_FACTOR_SRC1_ALPHA;
    note_dual_source(key);
    EXPECT_EQ(key.dual_source, 0);
    key.blend_enable[1] = 1;
    note_dual_source(key);
    EXPECT_EQ(key.dual_source, 1);
}

TEST(PipeSubgroup, RequireSizeThirtyTwoOnlyWhereTheDeviceAllows) {
    const SubgroupCaps nvidia_like{true, true, 32, 32, 32, VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT};
    const SubgroupCaps fixed_eight{true, false, 8, 8, 16, VK_SHADER_STAGE_COMPUTE_BIT};
    struct Case {
        SubgroupNeed need;
        SubgroupCaps caps;
        bool chained;
        bool full;
    };
    // On the first device a local size of 64 x 1 x 1 is chained with full subgroups, as 64 is a
    // multiple of 32. 8 x 8 x 1 has as many invocations, but its x size of 8 is not a multiple, so
    // it gets only the size. A zero size is refused, and so is the row of 0xFFFFFFFF, whose
    // product does not fit 64 bits.
    const Case cases[] = {
        {{false, VK_SHADER_STAGE_COMPUTE_BIT, {64, 1, 1}}, nvidia_like, false, false},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {64, 1, 1}}, nvidia_like, true, true},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {8, 8, 1}}, nvidia_like, true, false},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {0, 1, 1}}, nvidia_like, false, false},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {1024, 2, 1}}, nvidia_like, false, false}, // above 32 x 32
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}}, nvidia_like, false, false},
        {{true, VK_SHADER_STAGE_VERTEX_BIT, {0, 0, 0}}, nvidia_like, false, false},
        {{true, VK_SHADER_STAGE_FRAGMENT_BIT, {0, 0, 0}}, nvidia_like, true, false},
        {{true, VK_SHADER_STAGE_COMPUTE_BIT, {64, 1, 1}}, fixed_eight, false, false},
    };
    for (const Case& c : cases) {
        auto stage = zelk::gfx::vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        // Vulkan forbids this flag together with a required size, so a chained request must clear
        // it.
        stage.flags = VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT;
        int tail = 0;
        // Stands for a chain already on the stage: the new struct must go in front and keep
        // pointing to it, and a refusal must leave it in place.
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
