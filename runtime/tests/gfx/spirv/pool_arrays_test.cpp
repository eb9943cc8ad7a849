// The pool-array move and the pool marks: refusals leave words and reflection alone, moved
// modules validate, and on lavapipe a shader sampling pool ids 3 and 17 marks exactly those.
#include "gfx/spirv/pool_array_rewrite.h"
#include "spirv_test_util.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

// Samples textures 3 and 17 with samplers 0 and 1, so the count, which is pasted in as text, must
// be above 17. The main function uses sampler2D, so as it stands the source only compiles for
// texture2D. The discard option adds a conditional discard after the samples.
std::string pool_fragment(const std::string& texture_type, const std::string& count, bool discard = false) {
    return R"(#version 450
layout(set = 0, binding = 0) uniform sampler s_cb0_40000000[32];
layout(set = 0, binding = 1) uniform )" +
           texture_type + " t_cb0_40000000[" + count + R"(];
layout(location = 0) out vec4 o;
void main() {
    o = texture(sampler2D(t_cb0_40000000[3], s_cb0_40000000[0]), vec2(0.5)) +
        texture(sampler2D(t_cb0_40000000[17], s_cb0_40000000[1]), vec2(0.5));
)" + (discard ? "    if (o.x > 2.0) discard;\n" : "") +
           "}\n";
}

// The rewrite's word to residency that a module could not be marked, counted.
int marking_failures = 0;
// The callback takes no argument, so the count lives in a global that adds up over all tests in
// the process. Tests compare it with 0 or with a value they saved earlier.
void count_marking_failure() {
    ++marking_failures;
}
// Value-initialised, so the flag is false and the callback is null: arrays are moved but nothing
// is marked.
const PoolMarking kNoMarks{};
const PoolMarking kMarks{true, count_marking_failure};

// The rewrite changes both parts together, since the set and binding numbers stand in the words as
// decorations and in the reflection as fields.
struct Loaded {
    Words words;
    ShaderReflection reflection;
};

// The check is an EXPECT because a gtest ASSERT can only be used in a function that returns void.
// On failure the caller still gets the words with whatever reflection was filled in.
Loaded load(const Words& words) {
    Loaded l{words, {}};
    std::string error;
    EXPECT_TRUE(reflect_spirv(words.data(), words.size(), l.reflection, &error)) << error;
    return l;
}

TEST(SpirvPoolArrays, RefusalsLeaveWordsAndReflectionAlone) {
    struct Case {
        std::string source;
        const char* message;
    };
    // Three cases fail on the image shape: arrayed, 3D and unsigned instead of float 2D. The last
    // fails on length: 65537 is one more than the 65536 that a later test accepts.
    const Case cases[] = {
        {pool_fragment("texture2DArray", "32"),
         "pool array t_cb0_40000000 has an image shape the pool set does not have"},
        {pool_fragment("texture3D", "32"),
         "pool array t_cb0_40000000 has an image shape the pool set does not have"},
        {pool_fragment("utexture2D", "32"),
         "pool array t_cb0_40000000 has an image shape the pool set does not have"},
        {pool_fragment("texture2D", "65537"), "pool array t_cb0_40000000 is longer than the pool set's"},
    };
    for (SpvEnv env : kEnvs)
        for (const Case& c : cases) {
            std::string src = c.source;
            // Shapes that texture() cannot sample still need a module: fetch instead.
            if (src.find("texture2DArray") != std::string::npos ||
                src.find("texture3D") != std::string::npos || src.find("utexture2D") != std::string::npos) {
                // The arrayed name has to be tested first so that it does not fall through to
                // plain 2D. For example, utexture2D gives type "2D", sampler "usampler2D" and a
                // vec2 coordinate, while texture3D gives "3D", "sampler3D" and a vec3.
                const std::string type = src.find("texture2DArray") != std::string::npos ? "2DArray"
                                         : src.find("texture3D") != std::string::npos    ? "3D"
                                                                                         : "2D";
                const std::string sampler =
                    (src.find("utexture2D") != std::string::npos ? "usampler" : "sampler") + type;
                const std::string coord = type == "2D" ? "vec2(0.5)" : "vec3(0.5)";
                // Replaces the whole source, with the sampler type that fits the texture. The
                // outer vec4() converts the uvec4 result of the unsigned case. The 65537 case
                // matches none of the searches above and keeps its original source.
                src = "#version 450\nlayout(set = 0, binding = 0) uniform sampler s_cb0_40000000[32];\n"
                      "layout(set = 0, binding = 1) uniform " +
                      std::string(src.find("utexture2D") != std::string::npos ? "utexture" : "texture") +
                      type +
                      " t_cb0_40000000[32];\nlayout(location = 0) out vec4 o;\nvoid main() { o = "
                      "vec4(texture(" +
                      sampler + "(t_cb0_40000000[3], s_cb0_40000000[0]), " + coord + ")); }\n";
            }
            const Words module = qorn_test::glsl(src, "frag", env);
            ASSERT_FALSE(module.empty());
            Loaded l = load(module);
            // Together with the loop below, this shows that the reflection keeps its entries and
            // their set 0 after a refusal, in step with the unchanged words.
            const auto before = l.reflection.bindings.size();
            std::string error;
            EXPECT_FALSE(rewrite_pool_arrays(l.words, l.reflection, kNoMarks, &error));
            EXPECT_EQ(error, c.message);
            EXPECT_EQ(l.words, module);
            EXPECT_EQ(l.reflection.bindings.size(), before);
            for (auto& b : l.reflection.bindings)
                EXPECT_EQ(b.set, 0u);
        }
}

// The fixture in assembly: a pool sampler array and one or two pool texture arrays, with the
// decorations given as text.
std::string pool_assembly(const std::string& decorations, bool two_textures, bool cube_second) {
    // The ids are fixed so that tests can name them: %10 is the sampler array, %11 the 2D texture
    // array and %12 the optional second texture array. Each has four elements. The decorations are
    // inserted before the types, where the SPIR-V module layout requires them.
    std::string s = R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %1 "main" %20
OpExecutionMode %1 OriginUpperLeft
OpName %10 "s_cb0_40000000"
OpName %11 "t_cb0_40000000"
OpName %12 "c_cb0_40000000"
OpDecorate %20 Location 0
)" + decorations + R"(%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeInt 32 1
%6 = OpConstant %5 4
%7 = OpTypeSampler
%8 = OpTypeArray %7 %6
%9 = OpTypePointer UniformConstant %8
%10 = OpVariable %9 UniformConstant
%13 = OpTypeImage %4 2D 0 0 0 1 Unknown
%14 = OpTypeArray %13 %6
%15 = OpTypePointer UniformConstant %14
%11 = OpVariable %15 UniformConstant
%16 = OpTypeImage %4 Cube 0 0 0 1 Unknown
%17 = OpTypeArray %16 %6
%18 = OpTypePointer UniformConstant %17
%19 = OpTypeVector %4 4
%21 = OpTypePointer Output %19
%20 = OpVariable %21 Output
)";
    // The second array has the pointer type of either the cube or the 2D array. It is declared but
    // not accessed; the function only loads an element of %11.
    if (two_textures)
        s +=
            cube_second ? "%12 = OpVariable %18 UniformConstant\n" : "%12 = OpVariable %15 UniformConstant\n";
    s += R"(%22 = OpConstant %5 1
%23 = OpTypePointer UniformConstant %13
%1 = OpFunction %2 None %3
%24 = OpLabel
%25 = OpAccessChain %23 %11 %22
%26 = OpLoad %13 %25
OpReturn
OpFunctionEnd
)";
    return s;
}

TEST(SpirvPoolArrays, MovesMatchTheirOwnVariables) {
    // Set 0 binding 0 holds the samplers and a texture array (different kinds); binding 1 holds two
    // texture arrays (2D and cube): every variable gets the pool binding of its own kind.
    const std::string decorations =
        "OpDecorate %10 DescriptorSet 0\nOpDecorate %10 Binding 0\nOpDecorate %11 DescriptorSet 0\n"
        "OpDecorate %11 Binding 0\nOpDecorate %12 DescriptorSet 0\nOpDecorate %12 Binding 1\n";
    for (bool cube : {false, true}) {
        const Words module = qorn_test::assemble(pool_assembly(decorations, true, cube), SpvEnv::v13);
        ASSERT_FALSE(module.empty());
        Loaded l = load(module);
        std::string error;
        ASSERT_TRUE(rewrite_pool_arrays(l.words, l.reflection, kNoMarks, &error)) << error;
        EXPECT_VALID_SPIRV(l.words, SpvEnv::v13);
        const std::string dis = qorn_test::disassemble(l.words);
        // The search text is a prefix that catches %10, %11 and %12 but not the output %20.
        // Samplers go to binding 0, 2D textures to 1 and cube textures to 2, all in set 4. Without
        // the cube both texture arrays end up on binding 1.
        EXPECT_EQ(
            qorn_test::lines_with(dis, "OpDecorate %1"),
            std::string(
                "OpDecorate %10 DescriptorSet 4\nOpDecorate %10 Binding 0\nOpDecorate %11 DescriptorSet 4\n"
                "OpDecorate %11 Binding 1\nOpDecorate %12 DescriptorSet 4\nOpDecorate %12 Binding ") +
                (cube ? "2\n" : "1\n"));
        // The entries are not merged, even when two variables now share a binding.
        ASSERT_EQ(l.reflection.bindings.size(), 3u);
        for (const ShaderBinding& b : l.reflection.bindings) {
            EXPECT_EQ(b.set, 4u);
            // The first letter of the name tells the variables apart: s for samplers, t for the
            // first texture array and c for the second, whose binding depends on its shape.
            const uint32_t want = b.name[0] == 's' ? 0 : b.name[0] == 't' ? 1 : (cube ? 2 : 1);
            EXPECT_EQ(b.binding, want) << b.name;
        }
    }
}

TEST(SpirvPoolArrays, MissingDecorationFailsWithoutChangingTheWords) {
    const std::string full = "OpDecorate %10 DescriptorSet 0\nOpDecorate %10 Binding 0\nOpDecorate %11 "
                             "DescriptorSet 0\nOpDecorate %11 Binding 1\n";
    const Words declared = qorn_test::assemble(pool_assembly(full, false, false), SpvEnv::v13);
    // The same module without the DescriptorSet decoration of %11.
    const Words without = qorn_test::assemble(
        pool_assembly("OpDecorate %10 DescriptorSet 0\nOpDecorate %10 Binding 0\nOpDecorate %11 Binding 1\n",
                      false, false),
        SpvEnv::v13);
    // The reflection comes from the complete module and the words from the incomplete one.
    // Reflecting the incomplete module would not work here, because a variable without a set is
    // not listed and the rewrite would have nothing to look for.
    Loaded l = load(declared);
    Words words = without;
    std::string error;
    EXPECT_FALSE(rewrite_pool_arrays(words, l.reflection, kNoMarks, &error));
    EXPECT_EQ(error, "pool array decoration not found");
    // The decorations of %10 are present and could have been changed before the search for those
    // of %11 failed, so the comparison covers all the words.
    EXPECT_EQ(words, without) << "no half-rewritten words";
    EXPECT_EQ(l.reflection.bindings[0].set, 0u);

    // Without pool bindings nothing changes, and nothing is marked.
    Words plain = qorn_test::glsl(kFullscreenVertex, "vert", SpvEnv::v13);
    // load keeps its own copy of the words, which serves as the reference after the rewrite has
    // run on plain.
    Loaded p = load(plain);
    EXPECT_TRUE(rewrite_pool_arrays(plain, p.reflection, kMarks, &error));
    EXPECT_EQ(plain, p.words);
    // Marks were requested, but a module without pool bindings does not count as a marking
    // failure.
    EXPECT_EQ(marking_failures, 0);

    // The largest pool array fits.
    Loaded big = load(qorn_test::glsl(pool_fragment("texture2D", "65536"), "frag", SpvEnv::v13));
    ASSERT_TRUE(rewrite_pool_arrays(big.words, big.reflection, kNoMarks, &error)) << error;
    EXPECT_EQ(big.reflection.bindings.back().set, 4u);
    EXPECT_EQ(big.reflection.bindings.back().binding, 1u);
}

TEST(SpirvPoolMarks, MarkingPerVersionAndDiscard) {
    // early tells whether EarlyFragmentTests is expected. A fragment shader that writes a buffer
    // may lose early depth testing unless it asks for it. With a discard the mode would be wrong,
    // because depth would be written before the fragment is dropped.
    struct Case {
        SpvEnv env;
        bool discard;
        bool early;
    };
    for (const Case& c :
         {Case{SpvEnv::v13, false, true}, Case{SpvEnv::v15, false, true}, Case{SpvEnv::v15, true, false}}) {
        Loaded l = load(qorn_test::glsl(pool_fragment("texture2D", "32", c.discard), "frag", c.env));
        // Word 3 of the header is the id bound. New ids are taken from there upwards, so the
        // difference after the rewrite is the number of ids added.
        const uint32_t bound = l.words[3];
        std::string error;
        ASSERT_TRUE(rewrite_pool_arrays(l.words, l.reflection, kMarks, &error)) << error;
        EXPECT_VALID_SPIRV(l.words, c.env);
        const std::string dis = qorn_test::disassemble(l.words);
        EXPECT_EQ(qorn_test::lines_with(dis, "EarlyFragmentTests").empty(), !c.early);
        // The module's uint is reused (the array lengths use it): its pointer, array, struct, pointer,
        // variable, 0, 1, and two marks.
        EXPECT_EQ(l.words[3], bound + 9);
        // New ids are numbered in the order listed above: pointer at bound + 0, array + 1, struct
        // + 2, struct pointer + 3, variable + 4, constant 0 + 5, constant 1 + 6 and the two marks
        // + 7 and + 8. A change in the order of declaration breaks this check and the one on the
        // stores.
        const std::string variable = "%" + std::to_string(bound + 4);
        EXPECT_EQ(qorn_test::lines_with(dis, " Binding 3"), "OpDecorate " + variable + " Binding 3\n");
        const std::string entry = qorn_test::lines_with(dis, "OpEntryPoint");
        // From SPIR-V 1.4 on, the entry point must list the global variables it uses in any
        // storage class. Before that it lists only inputs and outputs, so the mark buffer may
        // appear in the 1.5 module only. It is added at the end of the list, hence the newline in
        // the search.
        EXPECT_EQ(entry.find(variable + "\n") != std::string::npos, c.env == SpvEnv::v15) << entry;
        const std::string stores = qorn_test::lines_with(dis, "OpStore %");
        EXPECT_NE(stores.find(std::to_string(bound + 6)), std::string::npos) << "stores of the constant 1";
        EXPECT_EQ(marking_failures, 0);
    }
}

TEST(SpirvPoolMarks, ReusesTheModulesUintAndItsPointer) {
    // The buffer of uint gives the module both an unsigned type and a StorageBuffer pointer to it.
    // With only one texture sampled, the nine new ids of the previous test shrink by one pointer
    // and one mark to seven.
    const std::string src = R"(#version 450
layout(set = 0, binding = 0) uniform sampler s_cb0_40000000[4];
layout(set = 0, binding = 1) uniform texture2D t_cb0_40000000[4];
layout(set = 1, binding = 0) buffer B { uint u[]; } b;
layout(location = 0) out vec4 o;
void main() { o = texture(sampler2D(t_cb0_40000000[1], s_cb0_40000000[0]), vec2(0.5)); b.u[0] = 7u; }
)";
    Loaded l = load(qorn_test::glsl(src, "frag", SpvEnv::v13));
    const uint32_t bound = l.words[3];
    ASSERT_TRUE(rewrite_pool_arrays(l.words, l.reflection, kMarks, nullptr));
    EXPECT_VALID_SPIRV(l.words, SpvEnv::v13);
    // Runtime array, struct, its pointer, the variable, 0, 1 and one mark chain: no int or int pointer added.
    EXPECT_EQ(l.words[3], bound + 7);
    // SPIR-V forbids declaring the same non-aggregate type twice, so a second unsigned type would
    // make the module invalid.
    const std::string ints = qorn_test::lines_with(qorn_test::disassemble(l.words), "OpTypeInt 32 0");
    EXPECT_EQ(std::count(ints.begin(), ints.end(), '\n'), 1) << ints;
}

// SPIR-V 1.0 has no StorageBuffer class: the mark buffer is a Uniform BufferBlock there, valid
// under spirv-val for Vulkan 1.0, and marking never fails for it (nor for a 1.2 module).
TEST(SpirvPoolMarks, ModulesOfSpirv10AreMarkedThroughABufferBlock) {
    Loaded l = load(qorn_test::glsl(pool_fragment("texture2D", "32"), "frag", SpvEnv::v10));
    // Makes sure the compiler really produced version 1.0, since the BufferBlock form is expected
    // only on that condition.
    ASSERT_EQ(l.words[1], 0x00010000u);
    const uint32_t bound = l.words[3];
    // Saved because the counter is shared with the other tests; only an increase during this test
    // would be a failure.
    const int failures = marking_failures;
    std::string error;
    ASSERT_TRUE(rewrite_pool_arrays(l.words, l.reflection, kMarks, &error)) << error;
    EXPECT_VALID_SPIRV(l.words, SpvEnv::v10);
    const std::string dis = qorn_test::disassemble(l.words);
    EXPECT_GT(l.words[3], bound) << "marked";
    EXPECT_NE(qorn_test::lines_with(dis, " BufferBlock").find("OpDecorate"), std::string::npos) << dis;
    EXPECT_EQ(qorn_test::lines_with(dis, "StorageBuffer"), "");
    EXPECT_NE(qorn_test::lines_with(dis, " Binding 3").find("OpDecorate"), std::string::npos);
    const std::string full = "OpDecorate %10 DescriptorSet 0\nOpDecorate %10 Binding 0\nOpDecorate %11 "
                             "DescriptorSet 0\nOpDecorate %11 Binding 1\n";
    Words words = qorn_test::assemble(pool_assembly(full, false, false), SpvEnv::v13);
    // Changes only the version word, to 1.2. The module is then checked for growth and for the
    // absence of a marking failure, not by the validator.
    words[1] = 0x00010200;
    Loaded old = load(words);
    ASSERT_TRUE(rewrite_pool_arrays(old.words, old.reflection, kMarks, nullptr));
    EXPECT_GT(old.words.size(), words.size()) << "a 1.2 module is marked too";
    EXPECT_EQ(marking_failures, failures);
}

class SpirvPoolMarksGpu : public GpuTest {};

TEST_F(SpirvPoolMarksGpu, SamplingIdsThreeAndSeventeenMarksExactlyThose) {
    for (SpvEnv env : {SpvEnv::v10, SpvEnv::v13, SpvEnv::v15}) {
        SCOPED_TRACE(qorn_test::spv_env_name(env));
        Loaded l = load(qorn_test::glsl(pool_fragment("texture2D", "32"), "frag", env));
        ASSERT_TRUE(rewrite_pool_arrays(l.words, l.reflection, kMarks, nullptr));
        qorn_test::GpuDraw draw;
        draw.vertex = qorn_test::glsl(kFullscreenVertex, "vert", env);
        draw.fragment = l.words;
        // The pool set at a test size: 32 samplers and 32 textures, and the mark buffer.
        qorn_test::GpuBinding samplers;
        // The count matches the 32 elements the shader declares. Set 4 and bindings 0 and 1 are
        // where the rewrite moved the two arrays.
        samplers.set = 4, samplers.binding = 0, samplers.type = VK_DESCRIPTOR_TYPE_SAMPLER,
        samplers.count = 32;
        qorn_test::GpuBinding textures;
        textures.set = 4, textures.binding = 1, textures.type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
        textures.count = 32;
        textures.image.texels = {255, 0, 0, 255};
        // The order matters, because the marks are read back through bindings[2]. The buffer holds
        // 32 words of 4 bytes, one for each texture, and starts at zero so that any 1 found later
        // comes from the shader.
        draw.bindings = {samplers, textures, storage_binding(4, 3, std::vector<uint8_t>(32 * 4, 0))};
        std::string error;
        ASSERT_TRUE(gpu->draw(draw, &error)) << error;
        const auto marks = values_of<uint32_t>(draw.bindings[2].data);
        for (uint32_t i = 0; i < marks.size(); ++i)
            EXPECT_EQ(marks[i], (i == 3 || i == 17) ? 1u : 0u) << i;
        const auto pixels = values_of<float>(draw.pixels);
        // The sum of two samples of 1.0 is above 1 and is kept because the pixels are floats. It
        // shows that the shader still samples properly after the move.
        EXPECT_FLOAT_EQ(pixels[0], 2.0f); // two red samples
    }
}

} // namespace
