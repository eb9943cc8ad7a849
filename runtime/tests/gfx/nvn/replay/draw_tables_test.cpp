// The draw path's tables and its pipeline key, without a device: primitive counts, index-list
// conversion, scissors at a render scale, restart rules, skip-list lines, and the key's
// fields from bound state.
#include <gtest/gtest.h>

#include "gfx/nvn/replay/draw_key.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/draw_tables.h"
#include "gfx/nvn/replay/shading_rate.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/vulkan/vk_api.h"

#include <vector>

namespace {

using namespace zelk::nvn;
using zelk::gfx::spirv::InterfaceVar;

// Each row is a mode, a vertex count and the primitives expected. The pairs probe the edges: a
// strip or fan loses its lead-in vertices (mode 6, 5 vertices: 5 - 2 = 3), a list drops an
// incomplete tail (mode 7, 6 vertices: 6 / 4 = 1), and too few vertices must give 0 rather than
// wrap below zero in unsigned arithmetic.
TEST(DrawTables, PrimitiveCountsByMode) {
    struct Row {
        uint32_t mode;
        uint64_t n, expect;
    } rows[] = {{0, 5, 5},  {1, 5, 2},  {2, 1, 0},  {2, 3, 3},   {3, 0, 0},  {3, 4, 3}, {4, 300, 100},
                {5, 1, 0},  {6, 5, 3},  {7, 6, 1},  {8, 3, 0},   {8, 6, 2},  {9, 2, 0}, {9, 5, 3},
                {10, 8, 2}, {11, 2, 0}, {11, 5, 2}, {12, 12, 2}, {13, 5, 0}, {13, 9, 2}};
    for (const Row& r : rows)
        EXPECT_EQ(primitive_count(r.mode, r.n, 3), r.expect) << r.mode << " " << r.n;
    // Mode 14 divides by the patch size in the last argument: 12 / 4 = 3.
    EXPECT_EQ(primitive_count(14, 12, 4), 3u);
    EXPECT_EQ(primitive_count(14, 12, 0), 12u) << "patch size 0 counts as 1";
    // The counter keeps running across calls, so the test compares against a starting value. The
    // four unknown values below each get a usable fallback and together raise it by four.
    const uint64_t bad = bad_value_count();
    EXPECT_EQ(primitive_count(15, 12, 3), 0u);
    EXPECT_EQ(vk_topology(20), uint32_t(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST));
    EXPECT_EQ(index_size_bytes(7), 2u);
    EXPECT_EQ(vk_index_type(7), uint32_t(VK_INDEX_TYPE_UINT16));
    EXPECT_EQ(bad_value_count(), bad + 4);
}

// Kinds 1 to 4 select how modes 2, 7, 8 and 9 are rewritten as plain strips or triangle lists;
// kind 0 means the mode needs no conversion.
TEST(DrawTables, IndexListsOfEmulatedPrimitives) {
    auto seq = [](uint32_t first, uint32_t n) {
        std::vector<uint32_t> v(n);
        for (uint32_t i = 0; i < n; ++i)
            v[i] = first + i;
        return v;
    };
    using V = std::vector<uint32_t>;
    EXPECT_EQ(emulated_primitive_kind(2), 1u);
    EXPECT_EQ(emulated_primitive_kind(7), 2u);
    EXPECT_EQ(emulated_primitive_kind(8), 3u);
    EXPECT_EQ(emulated_primitive_kind(9), 4u);
    EXPECT_EQ(emulated_primitive_kind(4), 0u);
    EXPECT_EQ(convert_indices(seq(0, 6), 2), (V{0, 1, 2, 0, 2, 3}))
        << "the trailing two vertices are dropped";
    // Starting at 4 shows that the output holds the input's index values, not positions within the
    // list. Each quad a, b, c, d becomes a, b, c and a, c, d.
    EXPECT_EQ(convert_indices(seq(4, 8), 2), (V{4, 5, 6, 4, 6, 7, 8, 9, 10, 8, 10, 11}));
    // A loop is closed by appending its first index, so n indices become n + 1 and a single vertex
    // yields a degenerate line.
    EXPECT_EQ(convert_indices(seq(5, 1), 1), (V{5, 5}));
    EXPECT_EQ(convert_indices(seq(0, 3), 1), (V{0, 1, 2, 0}));
    // Vertices arrive in pairs, so 0 to 3 form the quad 0, 1, 3, 2. The second triangle is 2, 1, 3
    // and not 1, 2, 3, which keeps both triangles wound the same way.
    EXPECT_EQ(convert_indices(seq(0, 6), 3), (V{0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5}));
    EXPECT_EQ(convert_indices(seq(0, 5), 4), (V{0, 1, 2, 0, 2, 3, 0, 3, 4}));
    // A fan needs three vertices; fewer give an empty list, not a partial triangle.
    EXPECT_TRUE(convert_indices(seq(0, 2), 4).empty());
    EXPECT_EQ(convert_indices(seq(0, 3), 0), seq(0, 3));
}

TEST(DrawTables, ScissorsAtARenderScaleAndRestartRules) {
    // The rectangle is x, y, width, height. At half scale the edges 3 and 8 become 1.5 and 4; the
    // near edge rounds down to 1, so the width is 4 - 1 = 3 and no covered pixel is lost.
    const int32_t a[4] = {3, 3, 5, 5};
    Rect r = scaled_scissor(a, 0.5f, 64, 64);
    EXPECT_EQ(r.x, 1);
    EXPECT_EQ(r.y, 1);
    EXPECT_EQ(r.width, 3u);
    EXPECT_EQ(r.height, 3u);
    // Edges are clipped, not just sizes: x runs from -10 to 20 and is cut to 0 to 16, y runs from
    // 2 to 102 and is cut to 2 to 8, leaving a height of 6.
    const int32_t b[4] = {-10, 2, 30, 100};
    r = scaled_scissor(b, 1.0f, 16, 8);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.width, 16u) << "20 after the negative x, clipped to the area";
    EXPECT_EQ(r.height, 6u);
    // A scissor starting at 20, beyond the 16-wide area, must come out empty instead of wrapping
    // to a huge unsigned width.
    const int32_t c[4] = {20, 0, 4, 4};
    EXPECT_EQ(scaled_scissor(c, 1.0f, 16, 8).width, 0u);

    // The last argument is the index type: 0, 1 and 2 for 8, 16 and 32 bits. Restart holds when
    // the restart index is all ones at that width.
    EXPECT_FALSE(restart_enabled(true, 0xFFFF, true, 2)) << "32-bit indices restart only at all ones";
    EXPECT_TRUE(restart_enabled(true, 0xFFFF, true, 1));
    EXPECT_TRUE(restart_enabled(true, 0xFF, true, 0));
    EXPECT_TRUE(restart_enabled(true, 0xFFFFFFFFu, true, 2));
    EXPECT_FALSE(restart_enabled(true, 0xFFFF, false, 1)) << "not indexed";
    EXPECT_FALSE(restart_enabled(false, 0xFFFF, true, 1));
}

// An entry of "#" plus a number or an inclusive range matches the draw number; other entries match
// as a prefix of the shader key. The malformed "#" entry matches none of the draws tried here.
TEST(DrawTables, SkipListLines) {
    const std::vector<std::string> list = {"#5-7", "#9", "a1b2", "# not a number"};
    for (int64_t n : {5, 6, 7, 9})
        EXPECT_TRUE(skip_listed(list, n, "ffff")) << n;
    for (int64_t n : {4, 8, 10})
        EXPECT_FALSE(skip_listed(list, n, "ffff")) << n;
    EXPECT_TRUE(skip_listed(list, 1, "a1b2c3"));
    EXPECT_FALSE(skip_listed(list, 1, "a1c2"));
    EXPECT_FALSE(skip_listed({}, 5, "a1b2"));
}

TEST(DrawTables, ShadingRateRules) {
    // Commas and spaces both separate rules, and "=" and ":" both assign a rate. Parsing reorders
    // the rules by kind: shader prefix 0, colour target count 1, scene 2, so the first match is
    // the most specific.
    auto rules = parse_shading_rate_rules("scene=2x2, c1:1x2 HUD_=1x1");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].selector, "hud_") << "shader rules first, lower-cased";
    EXPECT_EQ(rules[1].kind, 1u);
    EXPECT_EQ(rules[2].kind, 2u);
    EXPECT_EQ(describe_shading_rate_rules(rules), "hud_ 1x1, c1 1x2, scene 2x2");
    EXPECT_EQ(match_shading_rate(rules, "hud_abc", 1, true), 0x11) << "the shader rule wins over scene";
    // The result packs width in the high four bits and height in the low four, so 1x2 is 0x12.
    EXPECT_EQ(match_shading_rate(rules, "0123", 1, true), 0x12);
    // Two colour targets miss the c1 rule and fall through to scene, which applies only while the
    // last argument is true; without it the rate is 1x1.
    EXPECT_EQ(match_shading_rate(rules, "0123", 2, true), 0x22);
    EXPECT_EQ(match_shading_rate(rules, "0123", 2, false), 0x11);
    EXPECT_EQ(match_shading_rate(rules, nullptr, 0, false), 0x11);
    // Each entry is dropped for its own reason: an unsupported rate, a missing height, an empty
    // selector, and no rate at all.
    EXPECT_TRUE(parse_shading_rate_rules("all=3x3;all=2x;=2x2 plain").empty());
    EXPECT_EQ(describe_shading_rate_rules({}), "off (every draw 1x1)");
    rules = parse_shading_rate_rules("c9:2x2\tall=2x1");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].kind, 0u) << "only c0 to c8 count colour targets";
    EXPECT_EQ(match_shading_rate(rules, "c9ff", 0, false), 0x22);
    EXPECT_EQ(match_shading_rate(rules, "ffff", 0, false), 0x21) << "all: width 2, height 1";
}

// --- The pipeline key -------------------------------------------------------------------------

class Key : public ::testing::Test {
  protected:
    // Baseline for the tests: one colour output going to one RGBA8 attachment. The state holds
    // pointers to vs and fs, so a test may still add inputs or outputs before it calls build.
    void SetUp() override {
        vs.key = "vs";
        fs.key = "fs";
        fs.reflection.outputs.push_back(InterfaceVar{0, 0, zelk::gfx::spirv::SCALAR_FLOAT, 4, 1});
        rs.stages[0] = &vs;
        rs.stages[1] = &fs;
        rs.pass.color_count = 1;
        rs.pass.formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
        rs.color_count = 1;
        rs.polygon[2] = 2;
    }
    // Declares a shader input only. Unless the test also fills rs.attribs, the input has no vertex
    // attribute behind it.
    void input(uint32_t location, uint8_t scalar) {
        vs.reflection.inputs.push_back(InterfaceVar{location, 0, scalar, 4, 1});
    }
    // Starts from a fresh key each time, while the side results go to the shared member result, to
    // be read after the call.
    GraphicsKey build(KeyInputs in = {}) {
        GraphicsKey k;
        build_graphics_key(k, rs, in, result);
        return k;
    }
    ShaderInfo vs, fs;
    ReplayState rs;
    KeyResult result;
};

TEST_F(Key, MissingInputsReadTheDummyStream) {
    input(0, zelk::gfx::spirv::SCALAR_FLOAT);
    input(3, zelk::gfx::spirv::SCALAR_FLOAT);
    input(4, zelk::gfx::spirv::SCALAR_UINT);
    rs.attrib_count = 1;
    // The format sits in the low bits, the stream from bit 8 and the byte offset from bit 14.
    rs.attribs[0] = 46u | (0u << 8) | (8u << 14); // RGBA32F from stream 0 at offset 8
    const GraphicsKey k = build();
    ASSERT_EQ(k.attr_count, 3u);
    EXPECT_EQ(k.attrs[0].format, uint32_t(VK_FORMAT_R32G32B32A32_SFLOAT));
    EXPECT_EQ(k.attrs[0].offset, 8u);
    // Stream 0 is taken, so the dummy gets the next free one, 1. The key stores it plus one, which
    // lets a zero_binding of 0 mean that there is no dummy.
    EXPECT_EQ(result.dummy_stream, 1);
    EXPECT_EQ(k.zero_binding, 2u);
    EXPECT_EQ(k.attrs[1].location, 3u);
    EXPECT_EQ(k.attrs[1].binding, 1u);
    EXPECT_EQ(k.attrs[1].offset, 0u);
    EXPECT_EQ(k.attrs[2].format, uint32_t(VK_FORMAT_R32G32B32A32_UINT));
    EXPECT_EQ(k.attrs[2].offset, 16u) << "integer inputs read the integer vector";
}

// With all 16 streams in use there is no slot for a dummy, so the input at location 20 is left out
// of the key and the count stays at 16.
TEST_F(Key, SixteenUsedStreamsLeaveNoDummy) {
    rs.attrib_count = 16;
    for (uint32_t i = 0; i < 16; ++i) {
        input(i, zelk::gfx::spirv::SCALAR_FLOAT);
        rs.attribs[i] = 46u | (i << 8);
    }
    input(20, zelk::gfx::spirv::SCALAR_FLOAT);
    const GraphicsKey k = build();
    EXPECT_EQ(k.attr_count, 16u);
    EXPECT_EQ(result.dummy_stream, -1);
    EXPECT_EQ(k.zero_binding, 0u);
}

TEST_F(Key, IntegerAttributesOfFloatInputsScaleUnderFeedback) {
    input(0, zelk::gfx::spirv::SCALAR_FLOAT);
    rs.attrib_count = 1;
    rs.attribs[0] = 39u;               // RGBA8UI
    rs.streams[0] = uint64_t(1) << 32; // divisor 1
    GraphicsKey k = build();
    EXPECT_EQ(k.attrs[0].format, uint32_t(VK_FORMAT_R8G8B8A8_UINT));
    EXPECT_EQ(k.binding_instanced[0], 1u);
    // Only this flag changes between the two builds, so the switch from UINT to USCALED comes from
    // transform feedback alone.
    rs.xfb_active = true;
    k = build();
    EXPECT_EQ(k.attrs[0].format, uint32_t(VK_FORMAT_R8G8B8A8_USCALED));
}

TEST_F(Key, BlendFactorsLogicOpAndPatchSize) {
    const uint64_t bad = bad_value_count();
    rs.color[0] = 1;     // blending on target 0
    // Factors left at zero quietly become ONE for the source and ZERO for the destination. The 12
    // below also falls back to ONE but is counted as bad, hence the single increment expected.
    rs.blend[0][1] = 0;  // source colour: never set
    rs.blend[0][2] = 0;  // destination colour: never set
    rs.blend[0][3] = 12; // not a factor
    rs.blend[0][4] = 6;  // ONE_MINUS_SRC_ALPHA
    rs.blend[0][5] = 5;  // MAX
    GraphicsKey k = build();
    EXPECT_EQ(k.src_color[0], uint8_t(VK_BLEND_FACTOR_ONE));
    EXPECT_EQ(k.dst_color[0], uint8_t(VK_BLEND_FACTOR_ZERO));
    EXPECT_EQ(k.src_alpha[0], uint8_t(VK_BLEND_FACTOR_ONE));
    EXPECT_EQ(k.dst_alpha[0], uint8_t(VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA));
    EXPECT_EQ(k.color_op[0], uint8_t(VK_BLEND_OP_MAX));
    EXPECT_EQ(k.blend_enable[0], 1u);
    EXPECT_EQ(k.write_mask[0], 0xFu);
    EXPECT_EQ(bad_value_count(), bad + 1);
    // Operations 0 and 3 leave blending on. Under Vulkan an enabled logic op replaces blending, so
    // XOR must clear blend_enable in the key.
    for (uint8_t op : {0, 3}) {
        rs.color[1] = op;
        EXPECT_EQ(build().blend_enable[0], 1u) << int(op);
    }
    rs.color[1] = 6; // XOR
    k = build();
    EXPECT_EQ(k.logic_op_enable, 1u);
    EXPECT_EQ(k.logic_op, uint8_t(VK_LOGIC_OP_XOR));
    EXPECT_EQ(k.blend_enable[0], 0u);

    // The patch size is clamped to 1 to 32, and stays 0 for other draws even though the state
    // still holds 40, so a stale size cannot split their keys.
    KeyInputs patches;
    patches.patches = true;
    rs.patch_size = 0;
    EXPECT_EQ(build(patches).patch_points, 1u);
    rs.patch_size = 40;
    EXPECT_EQ(build(patches).patch_points, 32u);
    EXPECT_EQ(build().patch_points, 0u) << "only PATCHES draws carry it";
}

TEST_F(Key, ColourOutputsWithoutAttachmentsAndTheAlphaFunction) {
    rs.color[2] = 4; // GREATER
    KeyInputs in;
    in.alpha_variant = true;
    EXPECT_EQ(build(in).alpha_func, 4u);
    // With no attachment in the pass, the alpha function is dropped from the key too, although the
    // variant is still requested and rs.color_count is still 1.
    rs.pass.color_count = 0;
    rs.pass.formats[0] = 0;
    const GraphicsKey k = build(in);
    EXPECT_EQ(k.no_color_out, 1u);
    EXPECT_EQ(k.alpha_func, 0u);
    EXPECT_EQ(k.color_count, 0u);
    // With attachments the pass leaves out, the count covers the shader's outputs.
    rs.pass.color_count = 1;
    rs.pass.formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    // Outputs now sit at locations 0 and 2, so the count is the highest location plus one, 3, with
    // slots that have no attachment format left at 0.
    fs.reflection.outputs.push_back(InterfaceVar{2, 0, zelk::gfx::spirv::SCALAR_FLOAT, 4, 1});
    in.unused_attachments = true;
    const GraphicsKey wide = build(in);
    EXPECT_EQ(wide.color_count, 3u);
    EXPECT_EQ(wide.color_formats[2], 0u);
    EXPECT_EQ(wide.write_mask[2], 0u) << "no format, no writes";
}

} // namespace
