// Stage modules of a graphics key and the variants behind them: the alpha test drawn against a
// CPU truth table, dual-source and no-output rewrites, the geometry copy-through, transform
// feedback, the varyings variant keys and their caches.
#include <gtest/gtest.h>

#include <cstring>

#include "gfx/nvn/shaders/fragment_variants.h"
#include "gfx/nvn/shaders/module_device_fixture.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "support/gpu_harness.h"
#include "support/log_capture.h"
#include "support/spirv_kit.h"

using namespace zelk::nvn;
using qorn_test::LogCapture;
using qorn_test::SpvEnv;

namespace {

// Checks how shader words are rewritten for a graphics key, at two levels. The rewriters take
// compiled SPIR-V words and either return false or give new words, which are validated, searched
// as disassembly and, in two of the tests, drawn on the GPU. The module functions above them take
// a ShaderInfo and hand back the plain module when a rewrite is refused, or a variant that a
// repeated request finds again. The last test changes one key step by step, so its log counts and
// variant count depend on the order of those steps.
const char* kQuadVertex = R"(#version 450
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
})";
const char* kGradient = R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 0.25, 0.0, gl_FragCoord.x / 8.0); })";
// The return inside the if and the end of main are two separate exits. A test inserted at just the
// last one would let fragments with f above 0.5 leave untested.
const char* kTwoReturns = R"(#version 450
layout(early_fragment_tests) in;
layout(location = 0) in float f;
layout(location = 0) out vec4 o;
void main() { o = vec4(f); if (f > 0.5) { o.x = 1.0; return; } o.y = 1.0; })";
const char* kTwoOutputs = R"(#version 450
layout(location = 0) out vec4 a;
layout(location = 1) out vec4 b;
void main() { a = vec4(1.0); b = vec4(0.5); })";
const char* kDepthWriter = R"(#version 450
layout(location = 0) out vec4 a;
void main() { a = vec4(1.0); gl_FragDepth = 0.5; })";
const char* const kGeometry = shader_test::kGeometryReadsExtra;
// Emits four vertices from a three-vertex input, the last repeating vertex 0, so emitted and input
// vertices do not pair up one to one.
const char* kGeometryFour = R"(#version 450
layout(triangles) in;
layout(triangle_strip, max_vertices = 4) out;
layout(location = 2) in vec4 extra[];
void main() {
    gl_Position = gl_in[0].gl_Position; EmitVertex();
    gl_Position = gl_in[1].gl_Position; EmitVertex();
    gl_Position = gl_in[2].gl_Position; EmitVertex();
    gl_Position = gl_in[0].gl_Position; EmitVertex();
    EndPrimitive();
})";
const char* kVertexAttr = R"(#version 450
layout(location = 0) in vec4 p;
layout(location = 5) in vec4 data;
layout(location = 0) out vec4 c;
void main() { gl_Position = p; c = data; })";
const char* kFragmentReads3 = R"(#version 450
layout(location = 0) in vec4 c;
layout(location = 3) in vec4 d;
layout(location = 0) out vec4 o;
void main() { o = c + d; })";
const char* kBuiltinsOnly = R"(#version 450
void main() { gl_Position = vec4(0.0); })";

// Compiles and reflects one shader. The expectations here report a failure but do not stop the
// caller. The caller must keep the returned pointer alive while a GraphicsKey uses it, because the
// key holds the raw pointer. The key string is what the log lines checked below begin with.
std::unique_ptr<ShaderInfo> shader(const char* src, const char* stage, const char* key,
                                   SpvEnv env = SpvEnv::v13) {
    auto s = std::make_unique<ShaderInfo>();
    s->words = qorn_test::glsl(src, stage, env);
    EXPECT_FALSE(s->words.empty()) << src;
    s->key = key;
    EXPECT_TRUE(zelk::gfx::spirv::reflect_spirv(s->words.data(), s->words.size(), s->reflection));
    s->stage = s->reflection.stage;
    return s;
}

using StageModules = shader_test::ModuleDeviceTest;

// Matches any substring of the disassembly, not a whole line, so "Location 1" would also be found
// in "Location 10". That is enough here because the shaders searched for it use locations 0 and 1.
bool has_line(const std::vector<uint32_t>& w, const std::string& needle) {
    return qorn_test::disassemble(w).find(needle) != std::string::npos;
}

} // namespace

// Draws an 8 by 1 target in which alpha grows with x, once for each function, and compares every
// pixel with the same comparison done on the CPU.
TEST_F(StageModules, AlphaFunctionsOnAGradientQuadFollowTheTruthTable) {
    auto fs = shader(kGradient, "frag", "fffffffffffffff1");
    const float reference = 0.5f;
    for (uint32_t function = 1; function <= 7; ++function) {
        std::vector<uint32_t> words;
        ASSERT_TRUE(add_alpha_test(fs->words, function, words)) << function;
        ASSERT_EQ(qorn_test::validate(words, SpvEnv::v13), "") << function;
        qorn_test::GpuDraw draw;
        // Vertex indices 0, 1 and 2 give p = (0,0), (2,0) and (0,2), so the positions are (-1,-1),
        // (3,-1) and (-1,3): one triangle that covers the whole target.
        draw.vertex = qorn_test::glsl(kQuadVertex, "vert", SpvEnv::v13);
        draw.fragment = words;
        draw.width = 8;
        draw.height = 1;
        // The rewritten shader reads its reference value from the push constants, as one float at
        // offset 0.
        draw.push_constant_bytes = 4;
        draw.push_constants.resize(4);
        std::memcpy(draw.push_constants.data(), &reference, 4);
        std::string error;
        ASSERT_TRUE(gpu->draw(draw, &error)) << error;
        for (int x = 0; x < 8; ++x) {
            // A pixel centre lies at x + 0.5, so alpha runs 0.0625, 0.1875 and so on to 0.9375,
            // all exact in a float. None of them equals 0.5 (the nearest are 0.4375 and 0.5625),
            // so function 3 discards all eight pixels and function 6 keeps them all.
            float alpha = (float(x) + 0.5f) / 8.0f;
            bool keep[8] = {false, false,
                            alpha<reference, alpha == reference, alpha <= reference, alpha> reference,
                            alpha != reference, alpha >= reference};
            float px[4];
            // A pixel is four floats, 16 bytes. A discarded fragment leaves the target as it was
            // before the draw, which the checks below expect to be zero.
            std::memcpy(px, draw.pixels.data() + 16 * x, 16);
            EXPECT_EQ(px[0], keep[function] ? 1.0f : 0.0f) << "function " << function << " x " << x;
            EXPECT_EQ(px[3], keep[function] ? alpha : 0.0f) << "function " << function << " x " << x;
        }
    }
    std::vector<uint32_t> words;
    EXPECT_FALSE(add_alpha_test(fs->words, 8, words));
    EXPECT_FALSE(add_alpha_test(fs->words, 0, words));
}

TEST_F(StageModules, AlphaTestShapesAndRefusals) {
    for (SpvEnv env : {SpvEnv::v13, SpvEnv::v15}) {
        auto fs = shader(kTwoReturns, "frag", "fffffffffffffff2", env);
        std::vector<uint32_t> words;
        ASSERT_TRUE(add_alpha_test(fs->words, 4, words));
        EXPECT_EQ(qorn_test::validate(words, env), "");
        EXPECT_EQ(qorn_test::lines_with(qorn_test::disassemble(words), "OpKill").empty(), false);
        // Two returns: 7 ids each, 4 for the block; bool and int 0 were missing, int is there.
        uint32_t added = words[3] - fs->words[3];
        EXPECT_GE(added, 2u * 7 + 4);
        EXPECT_LE(added, 2u * 7 + 4 + 3);
        // Early fragment tests would write depth for discarded fragments: the mode goes.
        EXPECT_TRUE(has_line(fs->words, "EarlyFragmentTests"));
        EXPECT_FALSE(has_line(words, "EarlyFragmentTests"));
    }
    // Three shapes that must be refused: an output without a fourth component, an output that
    // starts at component 1 and so is not a whole vec4, and a shader with a push constant block of
    // its own, where the reference value would need a second one.
    const char* refused[] = {
        R"(#version 450
layout(location = 0) out vec3 o;
void main() { o = vec3(1.0); })",
        R"(#version 450
layout(location = 0, component = 1) out vec3 o;
void main() { o = vec3(1.0); })",
        R"(#version 450
layout(push_constant) uniform P { float r; } pc;
layout(location = 0) out vec4 o;
void main() { o = vec4(pc.r); })"};
    for (const char* src : refused) {
        auto fs = shader(src, "frag", "fffffffffffffff3");
        std::vector<uint32_t> words;
        EXPECT_FALSE(add_alpha_test(fs->words, 2, words)) << src;
    }
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    auto fs = shader(kGradient, "frag", "fffffffffffffff4");
    VkShaderModule plain = module_for(fs.get());
    // A refused function falls back to the plain module. Asking twice must log once, or a draw
    // loop would repeat the message on each draw.
    EXPECT_EQ(alpha_test_module(fs.get(), 8), plain);
    EXPECT_EQ(alpha_test_module(fs.get(), 8), plain);
    EXPECT_EQ(log.count("alpha test (function 8) is on but"), 1u);
    VkShaderModule tested = alpha_test_module(fs.get(), 2);
    EXPECT_NE(tested, VK_NULL_HANDLE);
    EXPECT_NE(tested, plain);
    EXPECT_EQ(alpha_test_module(fs.get(), 2), tested);
}

TEST_F(StageModules, DualSourceAndNoOutputRewrites) {
    for (SpvEnv env : {SpvEnv::v13, SpvEnv::v15}) {
        auto two = shader(kTwoOutputs, "frag", "ddddddddddddddd1", env);
        std::vector<uint32_t> words;
        // The output at location 1 becomes location 0, index 1, which is how Vulkan names the
        // second blend source. Afterwards both outputs share location 0 and location 1 is gone.
        ASSERT_TRUE(use_second_output_as_index1(two->words, words));
        EXPECT_EQ(qorn_test::validate(words, env), "");
        std::string text = qorn_test::disassemble(words);
        EXPECT_EQ(qorn_test::lines_with(text, "Location 0").size() > 0, true);
        EXPECT_TRUE(has_line(words, "Index 1"));
        EXPECT_FALSE(has_line(words, "Location 1"));

        ASSERT_TRUE(demote_outputs(two->words, words));
        EXPECT_EQ(qorn_test::validate(words, env), "");
        EXPECT_FALSE(has_line(words, "Output"));
        // At 1.4 and later the interface keeps the (now Private) variables; before, they leave it.
        auto entry = qorn_test::lines_with(qorn_test::disassemble(words), "OpEntryPoint");
        auto before = qorn_test::lines_with(qorn_test::disassemble(two->words), "OpEntryPoint");
        EXPECT_EQ(entry == before, env == SpvEnv::v15) << entry;
        // Depth is an output as well, and demoting it would change what the draw writes, so a
        // shader that writes gl_FragDepth is refused.
        auto depth = shader(kDepthWriter, "frag", "ddddddddddddddd2", env);
        EXPECT_FALSE(demote_outputs(depth->words, words));
    }
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    auto one = shader(kGradient, "frag", "ddddddddddddddd3");
    EXPECT_EQ(dual_source_module(one.get()), module_for(one.get()));
    EXPECT_TRUE(log.has("dual-source blending is on but the fragment shader has no second output"));
    auto two = shader(kTwoOutputs, "frag", "ddddddddddddddd4");
    EXPECT_NE(no_output_module(two.get()), module_for(two.get()));
    auto depth = shader(kDepthWriter, "frag", "ddddddddddddddd5");
    EXPECT_EQ(no_output_module(depth.get()), module_for(depth.get()));
    // The no-output variant draws with the layer silent (what the target then holds is undefined).
    std::vector<uint32_t> demoted;
    ASSERT_TRUE(demote_outputs(two->words, demoted));
    qorn_test::GpuDraw draw;
    draw.vertex = qorn_test::glsl(kQuadVertex, "vert", SpvEnv::v13);
    draw.fragment = demoted;
    std::string error;
    ASSERT_TRUE(gpu->draw(draw, &error)) << error;
}

TEST_F(StageModules, GeometryCopiesAddedOutputsFromItsInputs) {
    for (SpvEnv env : {SpvEnv::v13, SpvEnv::v15}) {
        auto gs = shader(kGeometry, "geom", "ggggggggggggggg1", env);
        std::vector<uint32_t> words;
        // An added output takes its value from the geometry shader's own input, so the rewrite
        // needs that input to exist and the emitted vertices to follow the input ones. Both
        // refusals below break the rewrite's conditions.
        ASSERT_TRUE(copy_outputs_from_inputs(gs->words, {{2, 0}}, words));
        EXPECT_EQ(qorn_test::validate(words, env), "");
        EXPECT_EQ(qorn_test::lines_with(qorn_test::disassemble(words), "OpAccessChain").size() > 0, true);
        EXPECT_FALSE(copy_outputs_from_inputs(gs->words, {{2, 1}}, words));
        auto four = shader(kGeometryFour, "geom", "ggggggggggggggg2", env);
        EXPECT_FALSE(copy_outputs_from_inputs(four->words, {{2, 0}}, words));
    }
}

TEST_F(StageModules, VariantKeysAndSlotsOfGraphicsKeys) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    auto vs = shader(kVertexAttr, "vert", "vvvvvvvvvvvvvvv1");
    auto fs = shader(kFragmentReads3, "frag", "vvvvvvvvvvvvvvv2");
    // The vertex shader writes location 0 and the fragment shader reads 0 and 3, so location 3 is
    // the one missing.
    auto missing = missing_varyings(*vs, *fs);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(variant_key_words(missing, {}), std::vector<uint32_t>{12});
    GraphicsKey key;
    key.vs = vs.get();
    key.fs = fs.get();
    key.attr_count = 2;
    key.attrs[0] = {0, 0, 0, 109 /*R32G32B32A32_SFLOAT*/};
    key.attrs[1] = {5, 0, 0, 42 /*R8G8B8A8_SINT*/};
    auto ints = integer_attributes(key);
    ASSERT_EQ(ints.size(), 1u);
    // The varying gives 12, four times location 3. The attribute at location 5 gives 5 * 2 + 1 =
    // 11 with the top bit set, and that bit keeps attribute words apart from varying words in the
    // same key.
    EXPECT_EQ(variant_key_words(missing, ints), (std::vector<uint32_t>{12, (5 * 2 + 1) | 0x80000000u}));
    VkShaderModule out[5];
    ASSERT_TRUE(stage_modules(key, out));
    EXPECT_NE(out[0], module_for(vs.get()));
    EXPECT_NE(out[1], VK_NULL_HANDLE);
    EXPECT_EQ(log.count("vvvvvvvvvvvvvvv1: 1 outputs added for the next stage"), 1u);
    VkShaderModule again[5];
    // The same key must find the cached variant: the module is identical and the message count
    // stays at 1.
    ASSERT_TRUE(stage_modules(key, again));
    EXPECT_EQ(again[0], out[0]);
    EXPECT_EQ(log.count("outputs added for the next stage"), 1u);
    size_t variants = variant_module_count();

    // Transform feedback: the capture variant of the vertex shader, and the fragment shader
    // still (a capturing draw rasterizes too).
    key.xfb = 1;
    EXPECT_TRUE(integer_attributes(key).empty());
    const VkShaderModule plain_vs = out[0];
    ASSERT_TRUE(stage_modules(key, out));
    EXPECT_NE(out[0], VK_NULL_HANDLE);
    EXPECT_NE(out[0], plain_vs);
    EXPECT_NE(out[1], VK_NULL_HANDLE);
    // The one user output is a vec4 at location 0, 4 components of 4 bytes, so the stride is 16.
    // The gl_Position that the shader also writes adds nothing, and a shader with no other output
    // therefore gets no variant and a stride of 0.
    EXPECT_EQ(xfb_stride(vs.get()), 16u);
    ASSERT_TRUE(stage_modules(key, again));
    EXPECT_EQ(again[0], out[0]);
    EXPECT_EQ(log.count("transform feedback variant, 16 bytes per vertex: loc0x4@0"), 1u);
    auto builtins = shader(kBuiltinsOnly, "vert", "vvvvvvvvvvvvvvv3");
    EXPECT_EQ(xfb_variant(builtins.get()).module, VK_NULL_HANDLE);
    EXPECT_EQ(xfb_stride(builtins.get()), 0u);
    EXPECT_TRUE(log.has("no transform feedback variant could be made"));
    // Capture variants are not part of this count, so it must still be the number taken before
    // transform feedback was turned on.
    EXPECT_EQ(variant_module_count(), variants);

    // A geometry stage: the vertex slot only patches attributes, the geometry slot adds varyings.
    auto gs = shader(kGeometry, "geom", "vvvvvvvvvvvvvvv4");
    key.xfb = 0;
    key.gs = gs.get();
    auto fs2 = shader(R"(#version 450
layout(location = 2) in vec4 e;
layout(location = 0) out vec4 o;
void main() { o = e; })",
                      "frag", "vvvvvvvvvvvvvvv5");
    key.fs = fs2.get();
    ASSERT_TRUE(stage_modules(key, out));
    EXPECT_NE(out[2], module_for(gs.get()));
    EXPECT_TRUE(
        log.has("vvvvvvvvvvvvvvv4: 1 outputs added for the next stage (copied from the input vertices)"));

    // Predicted integer attributes fill the key up to 16.
    GraphicsKey many;
    // Starts two entries below the limit, so whatever the prediction adds must stop at 16.
    many.vs = vs.get();
    many.attr_count = 14;
    add_predicted_int_attributes(many);
    EXPECT_LE(many.attr_count, 16u);
    EXPECT_TRUE(sint_format_tag(42));
    EXPECT_FALSE(sint_format_tag(41));
}
