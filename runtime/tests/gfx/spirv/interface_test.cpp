// Integer vertex inputs, missing outputs and the output initialisation: table cases in both
// versions checked by the validator, and draws on lavapipe that read back what the next stage saw.
#include "gfx/spirv/interface_rewrites.h"
#include "gfx/spirv/reflection.h"
#include "spirv_test_util.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

// lines_with ends each matching line with a newline, so the newlines give the number of matching
// lines. A line that holds the needle twice still counts once.
size_t count_lines(const std::string& text, const std::string& needle) {
    const std::string l = qorn_test::lines_with(text, needle);
    return static_cast<size_t>(std::count(l.begin(), l.end(), '\n'));
}

// The position comes from gl_VertexIndex alone: indices 0, 1 and 2 give p = (0,0), (2,0) and
// (0,2), so the corners are (-1,-1), (3,-1) and (-1,3) and one triangle covers the viewport. The
// attribute is therefore free to carry arbitrary bits. The output is flat because integer varyings
// cannot be interpolated.
const char* kIntInputVertex = R"(#version 450
layout(location = 0) in vec4 a;
layout(location = 0) flat out uvec4 bits;
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    bits = floatBitsToUint(a);
}
)";

// The array takes Locations 4 and 5. Element 0 is used as a float and element 1 only for its bits,
// so a rewrite of Location 5 has to leave the neighbour at 4 a float.
const char* kArrayInputVertex = R"(#version 450
layout(location = 4) in vec4 a[2];
layout(location = 0) flat out uvec4 bits;
void main() {
    gl_Position = a[0];
    bits = floatBitsToUint(a[1]);
}
)";

// Each accepted list is checked twice: by the validator, and by reflecting the result to see which
// scalar type each Location now has. The second value of a pair is 0 for unsigned here, whereas
// add_missing_outputs takes 0 as float, so the lists of the two passes are not interchangeable.
TEST(SpirvIntInputs, RewritesAndRefusals) {
    for (SpvEnv env : kEnvs) {
        SCOPED_TRACE(env == SpvEnv::v13 ? "1.3" : "1.5");
        const Words plain = qorn_test::glsl(kIntInputVertex, "vert", env);
        Words out;
        ASSERT_TRUE(retype_int_inputs(plain, {{0, 0}}, out));
        EXPECT_VALID_SPIRV(out, env);
        ShaderReflection r;
        ASSERT_TRUE(reflect_spirv(out.data(), out.size(), r));
        ASSERT_EQ(r.inputs.size(), 1u);
        EXPECT_EQ(r.inputs[0].scalar, SCALAR_UINT);

        // An array of two vec4 at Location 4 with an unsigned attribute at 5 only.
        const Words array = qorn_test::glsl(kArrayInputVertex, "vert", env);
        // Location 5 is element 5 - 4 = 1 of the array. One array cannot hold both a float and an
        // unsigned element, so the result has to show up as two separate inputs.
        ASSERT_TRUE(retype_int_inputs(array, {{5, 0}}, out));
        EXPECT_VALID_SPIRV(out, env);
        const std::string dis = qorn_test::disassemble(out);
        // Compared with the count in the input module, so the check does not depend on how many
        // composites glslang emits by itself.
        EXPECT_EQ(count_lines(dis, "OpCompositeConstruct"),
                  1u + count_lines(qorn_test::disassemble(array), "OpCompositeConstruct"));
        ASSERT_TRUE(reflect_spirv(out.data(), out.size(), r));
        ASSERT_EQ(r.inputs.size(), 2u);
        // The fields are location, component, scalar kind, vector size and array length. The array
        // of two has become two inputs of length 1, and the one at Location 4 is still float.
        EXPECT_EQ(r.inputs[0], (InterfaceVar{4, 0, SCALAR_FLOAT, 4, 1}));
        EXPECT_EQ(r.inputs[1], (InterfaceVar{5, 0, SCALAR_UINT, 4, 1}));
        // Two attributes of one array: the variable is retyped once.
        ASSERT_TRUE(retype_int_inputs(array, {{4, 1}, {5, 0}}, out));
        EXPECT_VALID_SPIRV(out, env);

        // The single word 5 is a marker that no rewritten module could equal. It goes through the
        // three refusals below, and one comparison after them shows that none of them wrote to the
        // output.
        Words untouched = {5};
        EXPECT_FALSE(retype_int_inputs(plain, {}, untouched));
        EXPECT_FALSE(retype_int_inputs(plain, {{3, 0}}, untouched)) << "no input at that location";
        // The input at Location 0 matches the request, so the only thing left to refuse is that
        // the module declares no unsigned 32-bit type.
        const Words no_uint = qorn_test::assemble(R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %5
OpDecorate %5 Location 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%6 = OpTypeFloat 32
%7 = OpTypeVector %6 4
%8 = OpTypePointer Input %7
%5 = OpVariable %8 Input
%1 = OpFunction %2 None %3
%9 = OpLabel
%10 = OpLoad %7 %5
OpReturn
OpFunctionEnd
)",
                                                  env);
        EXPECT_FALSE(retype_int_inputs(no_uint, {{0, 0}}, untouched)) << "no OpTypeInt 32 0";
        EXPECT_EQ(untouched, Words{5});
        // The lambda fixes the attribute list, which leaves the input and output arguments that
        // the helper expects from a pass.
        expect_refuses_malformed(plain, [](const Words& in, Words& o) {
            return retype_int_inputs(in, {{0, 0}}, o);
        });
    }
}

TEST(SpirvMissingOutputs, AddsOnlyWhatIsFree) {
    for (SpvEnv env : kEnvs) {
        const Words vs = qorn_test::glsl(kIntInputVertex, "vert", env);
        Words out;
        // The second value picks the type of the new output: 0 gives float, 1 signed and 2
        // unsigned, as the reflected scalars below confirm.
        ASSERT_TRUE(add_missing_outputs(vs, {{2, 0}, {3, 1}, {5, 2}}, out));
        EXPECT_VALID_SPIRV(out, env);
        ShaderReflection r;
        ASSERT_TRUE(reflect_spirv(out.data(), out.size(), r));
        // The shader's own output at Location 0 plus the three added ones. gl_Position is a
        // built-in and is not listed among these.
        ASSERT_EQ(r.outputs.size(), 4u);
        EXPECT_EQ(r.outputs[1], (InterfaceVar{2, 0, SCALAR_FLOAT, 4, 1}));
        EXPECT_EQ(r.outputs[2], (InterfaceVar{3, 0, SCALAR_SINT, 4, 1}));
        EXPECT_EQ(r.outputs[3], (InterfaceVar{5, 0, SCALAR_UINT, 4, 1}));
        Words untouched = {5};
        // Location 2 is free, yet the taken Location 0 refuses the whole list. A caller gets
        // either all of its outputs or an untouched result.
        EXPECT_FALSE(add_missing_outputs(vs, {{2, 0}, {0, 0}}, untouched)) << "location 0 is written already";
        EXPECT_EQ(untouched, Words{5});
        expect_refuses_malformed(vs, [](const Words& in, Words& o) {
            return add_missing_outputs(in, {{2, 0}}, o);
        });
    }
}

TEST(SpirvInitOutputs, DefaultsPerShape) {
    // The shapes differ in start component, width, scalar kind and array length, and main writes
    // none of them. What remains after the erase below is six user outputs: v4, c2, f3, f0, i4 and
    // arr64.
    const char* outputs = R"(#version 450
layout(location = 0) out vec4 v4;
layout(location = 1, component = 2) out vec2 c2;
layout(location = 2, component = 3) out float f3;
layout(location = 3) out float f0;
layout(location = 4) flat out ivec4 i4;
layout(location = 5) out vec4 arr64[64];
layout(location = 5, component = 0) out vec4 unused_never;
void main() { gl_Position = vec4(0.0); }
)";
    // The last declaration clashes with the array; build without it.
    std::string src = outputs;
    // The text must match the declaration above character for character, newline included, because
    // its length decides how much is cut. If the search finds nothing, erase throws
    // std::out_of_range.
    src.erase(src.find("layout(location = 5, component = 0)"),
              std::string("layout(location = 5, component = 0) out vec4 unused_never;\n").size());
    for (SpvEnv env : kEnvs) {
        const Words module = qorn_test::glsl(src, "vert", env);
        Words out;
        ASSERT_TRUE(init_outputs_pass(module, out));
        EXPECT_VALID_SPIRV(out, env);
        const std::string dis = qorn_test::disassemble(out);
        // Six user outputs, one store each; the position is never touched.
        EXPECT_EQ(count_lines(dis, "OpStore"), count_lines(qorn_test::disassemble(module), "OpStore") + 6);
        EXPECT_NE(dis.find("OpConstantComposite"), std::string::npos);
    }
    // 65 elements, a fragment shader, two entry points: unchanged.
    const Words too_long = qorn_test::glsl(
        "#version 450\nlayout(location = 0) out vec4 a[65];\nvoid main() { gl_Position = vec4(0.0); }\n",
        "vert", SpvEnv::v13);
    // This shader has a user output at Location 0, so only its stage can be the reason for the
    // refusal. The other module differs from an accepted one by array length: 64 elements pass
    // above, 65 do not.
    const Words fragment = qorn_test::glsl("#version 450\nlayout(location = 0) out vec4 o;\nvoid main() {}\n",
                                           "frag", SpvEnv::v13);
    for (const Words* m : {&too_long, &fragment}) {
        Words untouched = {5};
        EXPECT_FALSE(init_outputs_pass(*m, untouched));
        EXPECT_EQ(untouched, Words{5});
    }
    expect_refuses_malformed(qorn_test::glsl(src, "vert", SpvEnv::v13),
                             [](const Words& in, Words& o) { return init_outputs_pass(in, o); });
}

TEST(SpirvInitOutputs, GeometryRestoresAfterEachEmit) {
    // After EmitVertex the outputs are undefined. Only the first vertex writes color, so without a
    // second initialisation the vertices for i = 1 and i = 2 would be emitted with undefined
    // values.
    const char* gs = R"(#version 450
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
layout(location = 0) out vec4 color;
void main() {
    for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; if (i == 0) color = vec4(1.0); EmitVertex(); }
    EndPrimitive();
}
)";
    for (SpvEnv env : kEnvs) {
        const Words module = qorn_test::glsl(gs, "geom", env);
        Words out;
        ASSERT_TRUE(init_outputs_pass(module, out));
        EXPECT_VALID_SPIRV(out, env);
        // One store at the start and one after the (single, looped) emit.
        EXPECT_EQ(count_lines(qorn_test::disassemble(out), "OpStore"),
                  count_lines(qorn_test::disassemble(module), "OpStore") + 2);
    }
}

TEST(SpirvInterfaceRewrites, TwoEntryPointsAndBuiltInsWithLocations) {
    // Two vertex entry points over one function; the position carries a Location as well.
    const std::string text = R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10 %11
OpEntryPoint Vertex %1 "other" %10 %11
OpDecorate %10 Location 0
OpDecorate %11 Location 1
OpDecorate %11 BuiltIn Position
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypePointer Output %5
%10 = OpVariable %6 Output
%11 = OpVariable %6 Output
%1 = OpFunction %2 None %3
%7 = OpLabel
OpReturn
OpFunctionEnd
)";
    const Words module = qorn_test::assemble(text, SpvEnv::v13);
    // An empty module could be refused for reasons of its own, and the expected refusal below
    // would then prove nothing.
    ASSERT_FALSE(module.empty());
    Words out = {5};
    EXPECT_FALSE(init_outputs_pass(module, out)) << "two entry points";
    EXPECT_EQ(out, Words{5});
    ASSERT_TRUE(add_missing_outputs(module, {{3, 0}}, out));
    const std::string entries = qorn_test::lines_with(qorn_test::disassemble(out), "OpEntryPoint");
    // The new variable is added to the interface of the first entry point only. That it is %12,
    // the first free id, fits a reuse of the pointer type %6, since the module already declares an
    // output pointer to vec4.
    EXPECT_EQ(entries,
              "OpEntryPoint Vertex %1 \"main\" %10 %11 %12\nOpEntryPoint Vertex %1 \"other\" %10 %11\n");

    // With one entry point only the user output is initialised; the position is left alone.
    std::string single = text;
    // Removes the second entry point line including its newline, so the rest of the assembly is
    // the same as before.
    single.erase(single.find("OpEntryPoint Vertex %1 \"other\""),
                 std::string("OpEntryPoint Vertex %1 \"other\" %10 %11\n").size());
    ASSERT_TRUE(init_outputs_pass(qorn_test::assemble(single, SpvEnv::v13), out));
    // A single store, although %11 carries Location 1 as well: the BuiltIn decoration decides. The
    // value %14 fits two new float constants, 12 and 13, followed by the composite made from them.
    EXPECT_EQ(qorn_test::lines_with(qorn_test::disassemble(out), "OpStore"), "OpStore %10 %14\n");
}

class SpirvInterfaceGpu : public GpuTest {};

TEST_F(SpirvInterfaceGpu, UintAttributeBitsReachAUintTarget) {
    // As floats the first two are NaNs and the third is negative zero, which are values that a
    // float conversion on the way could alter. Comparing raw words shows whether the bits arrived
    // unchanged.
    const std::vector<uint32_t> value = {0x7FC00001, 0xFFFFFFFF, 0x80000000, 0x12345678};
    // All three vertices carry the same four words, so it does not matter which vertex supplies
    // the flat value, and every pixel must show the same result.
    std::vector<uint32_t> vertices;
    for (int i = 0; i < 3; ++i)
        vertices.insert(vertices.end(), value.begin(), value.end());
    const char* fs = R"(#version 450
layout(location = 0) flat in uvec4 bits;
layout(location = 0) out uvec4 color;
void main() { color = bits; }
)";
    for (SpvEnv env : kEnvs) {
        const Words vs = qorn_test::glsl(kIntInputVertex, "vert", env);
        // Both draws share everything except the vertex module, so a difference between them can
        // only come from the retyping.
        auto make_draw = [&](const Words& vertex) {
            qorn_test::GpuDraw d;
            d.vertex = vertex;
            d.fragment = qorn_test::glsl(fs, "frag", env);
            d.attributes = {{0, VK_FORMAT_R32G32B32A32_UINT, 0}};
            d.vertex_data = bytes_of(vertices);
            d.vertex_stride = 16;
            d.color_format = VK_FORMAT_R32G32B32A32_UINT;
            return d;
        };
        {
            // The layer reports the float input fed by a UINT attribute.
            auto other = qorn_test::GpuHarness::open();
            ASSERT_TRUE(other);
            auto before = make_draw(vs);
            // The result of this draw is ignored, since only the message count matters. The
            // messages go to a harness of its own and not to the fixture's.
            other->draw(before);
            EXPECT_GT(other->messages(), 0u);
        }
        Words out;
        ASSERT_TRUE(retype_int_inputs(vs, {{0, 0}}, out));
        auto after = make_draw(out);
        std::string error;
        ASSERT_TRUE(gpu->draw(after, &error)) << error;
        const auto pixels = values_of<uint32_t>(after.pixels);
        // One pixel is four words, so p / 4 in the failure message is the pixel index.
        for (size_t p = 0; p < pixels.size(); p += 4)
            EXPECT_EQ(std::vector<uint32_t>(pixels.begin() + p, pixels.begin() + p + 4), value) << p / 4;
    }
}

TEST_F(SpirvInterfaceGpu, UnwrittenAndMissingOutputsReadAsDefaults) {
    const char* vs = R"(#version 450
layout(location = 1, component = 2) out vec2 c2;
layout(location = 0) out vec4 written;
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    written = vec4(0.5);
}
)";
    // The fragment shader reads location 1 components 2-3 (never written) and location 3 (not declared).
    const char* fs_c2 = R"(#version 450
layout(location = 1, component = 2) in vec2 c2;
layout(location = 0) out vec4 color;
void main() { color = vec4(c2, 7.0, 7.0); }
)";
    const char* fs_missing = R"(#version 450
layout(location = 3) in vec4 m;
layout(location = 0) out vec4 color;
void main() { color = m; }
)";
    for (SpvEnv env : kEnvs) {
        Words with_missing, initialised;
        // The order matters: the initialisation can only cover outputs that exist when it runs.
        // Run the other way round, the output added at Location 3 would come too late for it.
        ASSERT_TRUE(add_missing_outputs(qorn_test::glsl(vs, "vert", env), {{3, 0}}, with_missing));
        ASSERT_TRUE(init_outputs_pass(with_missing, initialised));
        EXPECT_VALID_SPIRV(initialised, env);
        struct Case {
            const char* fs;
            std::vector<float> expected;
        };
        // The default of a full vector is (0, 0, 0, 1). c2 occupies components 2 and 3, so it
        // reads the tail (0, 1), and the shader fills the rest with 7. The undeclared Location 3
        // reads the whole default.
        for (const Case& c : {Case{fs_c2, {0, 1, 7, 7}}, Case{fs_missing, {0, 0, 0, 1}}}) {
            qorn_test::GpuDraw d;
            d.vertex = initialised;
            d.fragment = qorn_test::glsl(c.fs, "frag", env);
            std::string error;
            ASSERT_TRUE(gpu->draw(d, &error)) << error;
            const auto pixels = values_of<float>(d.pixels);
            // One pixel is enough, because all three vertices output the same defaults and
            // interpolation does not change them.
            EXPECT_EQ(std::vector<float>(pixels.begin(), pixels.begin() + 4), c.expected);
        }
    }
}

} // namespace
