// Reflection against spirv-cross's own reflection over a small corpus, the edge cases as
// assembly, and the binding-name rules and resources grammar as tables.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "gfx/spirv/binding_names.h"
#include "gfx/spirv/decl_finder.h"
#include "gfx/spirv/module_check.h"
#include "gfx/spirv/reflection.h"
#include "spirv_test_util.h"
#include "support/text_count.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

// stage is the name that the GLSL compiler helper takes, such as "frag".
struct CorpusShader {
    const char* stage;
    const char* source;
};

// Other tests pick these by position, 0 for the fragment, 1 for the vertex and 2 for the compute
// shader, and check names, Locations and counts from them. Reordering or editing an entry
// therefore breaks tests further down. Within a shader each set and binding pair and each Location
// is declared once, which the lookups in the comparison depend on.
const CorpusShader kCorpus[] = {
    {"frag", R"(#version 450
layout(set=0, binding=1) uniform sampler2D tex[4][3];
layout(set=1, binding=2) uniform texture2D img;
layout(set=1, binding=3) uniform sampler smp;
layout(set=2, binding=0, rgba8) uniform image2D st;
layout(set=0, binding=5) uniform U { vec4 a; } u;
layout(set=0, binding=6) buffer S { uint x[]; } s;
layout(set=0, binding=7) uniform samplerBuffer tb;
layout(set=3, binding=1, r32ui) uniform uimageBuffer ib;
layout(location=0) in vec3 vin[2];
layout(location=2, component=1) in vec2 vc;
layout(location=3) flat in ivec4 vi;
layout(location=0) out vec4 o;
layout(location=1) out uvec2 ou;
void main() {
    o = texture(tex[1][2], vin[0].xy) + texture(sampler2D(img, smp), vc) + u.a + imageLoad(st, ivec2(0)) + texelFetch(tb, 0);
    s.x[0] = 1u + imageLoad(ib, 0).x + uint(vi.x);
    ou = uvec2(2u);
}
)"},
    {"vert", R"(#version 450
layout(location=0) in vec4 pos;
layout(location=1) in uvec3 idx;
layout(location=4) in vec2 uv[3];
layout(location=0) out vec2 ouv;
layout(location=1) flat out uint oidx;
layout(set=0, binding=0) uniform M { mat4 m; } m;
layout(set=0, binding=1) readonly buffer R { vec4 data[]; } r;
void main() {
    gl_Position = m.m * pos + r.data[idx.x];
    ouv = uv[1];
    oidx = idx.y;
}
)"},
    {"comp", R"(#version 450
layout(local_size_x = 8, local_size_y = 4) in;
layout(set=0, binding=0) buffer A { float a[]; } a;
layout(set=0, binding=1) buffer Bf { float b[]; } b[3];
layout(set=1, binding=0, rgba32f) uniform image3D vol;
layout(set=1, binding=1) uniform usampler3D lut;
layout(set=2, binding=4) uniform sampler pool_s[16];
layout(set=2, binding=5) uniform texture2D pool_t[64];
void main() {
    uint i = gl_GlobalInvocationID.x;
    a.a[i] = b[1].b[i] + float(texelFetch(lut, ivec3(0), 0).x) + imageLoad(vol, ivec3(i)).x +
             texture(sampler2D(pool_t[i], pool_s[i]), vec2(0)).x;
}
)"},
};

// Turns the JSON group and type name of spirv-cross into a VkDescriptorType number. Buffer images
// need the type name, because spirv-cross puts them in the same group as other images: a
// samplerBuffer under "textures" gives 4, a sampler2D there gives 1. The fallback 99 is no
// descriptor type in use here, so an unknown group fails the comparison.
uint32_t cross_descriptor_type(const std::string& group, const std::string& type) {
    if (group == "ubos") return 6;
    if (group == "ssbos") return 7;
    if (group == "separate_samplers") return 0;
    const bool buffer = type.find("Buffer") != std::string::npos;
    if (group == "textures") return buffer ? 4 : 1;
    if (group == "separate_images") return buffer ? 4 : 2;
    if (group == "images") return buffer ? 5 : 3;
    return 99;
}

// Multiplies all dimensions: tex[4][3] gives 12, an item without an array gives 1, and a runtime
// array with length 0 gives 0.
uint32_t array_product(const nlohmann::json& item) {
    uint32_t n = 1;
    if (item.contains("array"))
        for (auto& a : item["array"])
            n *= a.get<uint32_t>();
    return n;
}

// (scalar kind, components) of a spirv-cross type name.
std::pair<uint8_t, uint32_t> cross_scalar(std::string t) {
    // Float is the starting value, so vec types and float need no test of their own. The rfind
    // calls with position 0 are prefix tests.
    uint8_t kind = SCALAR_FLOAT;
    if (t.rfind("uvec", 0) == 0 || t == "uint")
        kind = SCALAR_UINT;
    else if (t.rfind("ivec", 0) == 0 || t == "int")
        kind = SCALAR_SINT;
    else if (t.rfind("bvec", 0) == 0 || t == "bool")
        kind = SCALAR_BOOL;
    // The last character gives the width: "uvec3" yields 3, while "uint" ends in a letter and
    // yields 1. The name must not be empty.
    const char last = t.back();
    return {kind, last >= '2' && last <= '4' ? uint32_t(last - '0') : 1u};
}

// Each module is compiled once, then read by both reflections. Every item of spirv-cross is looked
// up in ours, and the totals are compared afterwards, so both missing and surplus entries are
// noticed.
TEST(SpirvReflection, MatchesSpirvCrossOnTheCorpus) {
    int checked = 0;
    for (SpvEnv env : kEnvs)
        for (const CorpusShader& shader : kCorpus) {
            SCOPED_TRACE(shader.source);
            const Words module = qorn_test::glsl(shader.source, shader.stage, env);
            ASSERT_FALSE(module.empty());
            // The same file is overwritten for each shader and version, so only the last module
            // remains on disk.
            const auto path = qorn_test::kit_dir() / "reflect.spv";
            qorn_test::write_words(path, module);
            int status = 0;
            const std::string text = qorn_test::run("spirv-cross " + path.string() + " --reflect", &status);
            ASSERT_EQ(status, 0) << text;
            const auto cross = nlohmann::json::parse(text);
            ShaderReflection r;
            std::string error;
            ASSERT_TRUE(reflect_spirv(module.data(), module.size(), r, &error)) << error;
            EXPECT_EQ(r.entry_name, "main");
            // Counts what spirv-cross lists over all groups, to be compared with the size of our
            // single list.
            size_t resources = 0;
            for (const char* group :
                 {"ubos", "ssbos", "textures", "separate_images", "separate_samplers", "images"}) {
                // spirv-cross leaves out groups that are empty, so a missing key is not an error.
                if (!cross.contains(group)) continue;
                for (auto& item : cross[group]) {
                    ++resources;
                    const uint32_t set = item["set"], binding = item["binding"];
                    auto it = std::find_if(r.bindings.begin(), r.bindings.end(), [&](const ShaderBinding& b) {
                        return b.set == set && b.binding == binding;
                    });
                    ASSERT_NE(it, r.bindings.end()) << group << " " << set << "." << binding;
                    EXPECT_EQ(it->descriptor_type, cross_descriptor_type(group, item["type"]))
                        << set << "." << binding;
                    // spirv-cross reports a runtime array as length 0, as the count does.
                    EXPECT_EQ(it->count, array_product(item)) << set << "." << binding;
                    ++checked;
                }
            }
            EXPECT_EQ(r.bindings.size(), resources);
            for (const char* dir : {"inputs", "outputs"}) {
                const auto& ours = std::string(dir) == "inputs" ? r.inputs : r.outputs;
                size_t n = 0;
                // A compute shader has no inputs or outputs in the JSON. The empty default then
                // makes the loop do nothing, and our list is expected to be empty too.
                for (auto& item : cross.value(dir, nlohmann::json::array())) {
                    ++n;
                    const uint32_t location = item["location"];
                    // Searching by Location alone is enough, because no corpus shader puts two
                    // variables at one Location.
                    auto it = std::find_if(ours.begin(), ours.end(),
                                           [&](const InterfaceVar& v) { return v.location == location; });
                    ASSERT_NE(it, ours.end()) << dir << " " << location;
                    const auto [kind, size] = cross_scalar(item["type"]);
                    EXPECT_EQ(it->scalar, kind) << dir << " " << location;
                    EXPECT_EQ(it->vector_size, size) << dir << " " << location;
                    EXPECT_EQ(it->array_count, array_product(item)) << dir << " " << location;
                    // The component appears in the JSON only when the shader gives it, so it is
                    // compared only then.
                    if (item.contains("component")) {
                        EXPECT_EQ(it->component, item["component"].get<uint32_t>());
                    }
                    ++checked;
                }
                EXPECT_EQ(ours.size(), n) << dir;
            }
        }
    // Guards against a run that passes because the JSON was empty. The corpus has 16 bindings and
    // 10 interface variables, so one version alone gives 26 checks.
    EXPECT_GT(checked, 20);
}

TEST(SpirvReflection, StageLocalSizeComponentsAndUseFlags) {
    const Words module = qorn_test::glsl(kCorpus[2].source, "comp", SpvEnv::v15);
    ShaderReflection r;
    ASSERT_TRUE(reflect_spirv(module.data(), module.size(), r));
    EXPECT_EQ(r.stage, STAGE_COMPUTE);
    EXPECT_EQ(r.local_size[0], 8u);
    EXPECT_EQ(r.local_size[1], 4u);
    // The shader does not give local_size_z, and GLSL defaults it to 1.
    EXPECT_EQ(r.local_size[2], 1u);
    // The bindings are in order of set and then binding: a, b, vol, lut, pool_s, pool_t. The
    // indices below rely on that order.
    ASSERT_EQ(r.bindings.size(), 6u);
    EXPECT_EQ(r.bindings[0].written, 1); // a
    EXPECT_EQ(r.bindings[1].written, 0); // b, only read
    EXPECT_EQ(r.bindings[1].referenced, 1);
    EXPECT_EQ(r.bindings[3].image.dim, 2); // the usampler3D: Dim 3D is 2
    EXPECT_EQ(r.bindings[3].image.scalar, SCALAR_UINT);

    const Words frag = qorn_test::glsl(kCorpus[0].source, "frag", SpvEnv::v13);
    ASSERT_TRUE(reflect_spirv(frag.data(), frag.size(), r));
    EXPECT_EQ(r.stage, STAGE_FRAGMENT);
    ASSERT_GE(r.inputs.size(), 2u);
    // vin is an array of two vec3 from Location 0, so it also takes Location 1 and the next input
    // starts at 2. That one has its component 1 from the layout qualifier.
    EXPECT_EQ(r.inputs[0], (InterfaceVar{0, 0, SCALAR_FLOAT, 3, 2}));
    EXPECT_EQ(r.inputs[1], (InterfaceVar{2, 1, SCALAR_FLOAT, 2, 1}));

    // A vertex shader's gl_PerVertex: every member is declared, only the position is reached.
    const Words vert = qorn_test::glsl(kCorpus[1].source, "vert", SpvEnv::v13);
    ASSERT_TRUE(reflect_spirv(vert.data(), vert.size(), r));
    // The numbers are SPIR-V BuiltIn values: 0 is Position, 1 PointSize, 3 ClipDistance and 4
    // CullDistance, the members of the block that glslang declares.
    EXPECT_EQ(r.output_builtins, (std::vector<uint32_t>{0, 1, 3, 4}));
    EXPECT_EQ(r.output_builtins_used, (std::vector<uint32_t>{0}));
}

// Assembly of a fragment shader with a body given as text; ids from %100 are free for the case.
std::string fragment(const std::string& caps, const std::string& decorations, const std::string& types,
                     const std::string& body = "", const std::string& extra_entry = "",
                     const std::string& extra_functions = "") {
    // Ids %1 to %7 are taken by the frame: function, void, function type, float, uint, int and
    // label. The pieces are joined in the order that the SPIR-V layout demands, so each argument
    // must hold only instructions of its own section. caps may also carry OpExtension lines, which
    // come before the memory model.
    return "OpCapability Shader\n" + caps +
           "OpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %1 \"main\"\n" + extra_entry +
           "OpExecutionMode %1 OriginUpperLeft\n" + decorations +
           "%2 = OpTypeVoid\n%3 = OpTypeFunction %2\n%4 = OpTypeFloat 32\n%5 = OpTypeInt 32 0\n%6 = "
           "OpTypeInt 32 1\n" +
           types + "%1 = OpFunction %2 None %3\n%7 = OpLabel\n" + body + "OpReturn\nOpFunctionEnd\n" +
           extra_functions;
}

TEST(SpirvReflection, EdgeCases) {
    // Each case has its own check, because the cases look at different parts of the reflection. An
    // ASSERT inside a check leaves only that lambda, so the remaining cases still run.
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const ShaderReflection&)> check;
    };
    const Case cases[] = {
        {"BufferBlock in Uniform is a storage buffer",
         fragment(
             "", "OpDecorate %100 BufferBlock\nOpDecorate %102 DescriptorSet 0\nOpDecorate %102 Binding 3\n",
             "%100 = OpTypeStruct %4\n%101 = OpTypePointer Uniform %100\n%102 = OpVariable %101 Uniform\n"),
         [](const ShaderReflection& r) {
             ASSERT_EQ(r.bindings.size(), 1u);
             // Type 7 is a storage buffer. The storage class alone would suggest 6, a uniform
             // buffer; the BufferBlock decoration on the struct makes the difference.
             EXPECT_EQ(r.bindings[0].descriptor_type, 7u);
         }},
        {"array of arrays, spec-constant length, runtime array",
         fragment(
             "OpCapability RuntimeDescriptorArray\n",
             "OpDecorate %106 DescriptorSet 0\nOpDecorate %106 Binding 0\nOpDecorate %108 DescriptorSet 0\n"
             "OpDecorate %108 Binding 1\nOpDecorate %111 DescriptorSet 0\nOpDecorate %111 Binding 2\n",
             "%100 = OpTypeImage %4 2D 0 0 0 1 Unknown\n%101 = OpTypeSampledImage %100\n%102 = OpConstant %5 "
             "3\n"
             "%103 = OpConstant %5 4\n%104 = OpTypeArray %101 %102\n%105 = OpTypeArray %104 %103\n"
             "%115 = OpTypePointer UniformConstant %105\n%106 = OpVariable %115 UniformConstant\n"
             "%107 = OpSpecConstant %5 9\n%112 = OpTypeArray %101 %107\n%113 = OpTypePointer UniformConstant "
             "%112\n"
             "%108 = OpVariable %113 UniformConstant\n%109 = OpTypeRuntimeArray %101\n"
             "%110 = OpTypePointer UniformConstant %109\n%111 = OpVariable %110 UniformConstant\n"),
         [](const ShaderReflection& r) {
             ASSERT_EQ(r.bindings.size(), 3u);
             // 3 * 4 = 12 for the nested array. The array with a specialization constant as its
             // length counts as 1 and not as the default 9, and the runtime array counts as 0.
             EXPECT_EQ(r.bindings[0].count, 12u);
             EXPECT_EQ(r.bindings[1].count, 1u);
             EXPECT_EQ(r.bindings[2].count, 0u);
         }},
        {"combined sampler over a Buffer image is a uniform texel buffer; no set: not listed",
         fragment("OpCapability SampledBuffer\n",
                  "OpDecorate %102 DescriptorSet 1\nOpDecorate %102 Binding 2\nOpDecorate %104 Binding 3\n",
                  "%100 = OpTypeImage %4 Buffer 0 0 0 1 Unknown\n%103 = OpTypeSampledImage %100\n"
                  "%101 = OpTypePointer UniformConstant %103\n%102 = OpVariable %101 UniformConstant\n"
                  "%104 = OpVariable %101 UniformConstant\n"),
         [](const ShaderReflection& r) {
             // Two variables share the type, but %104 has a Binding without a DescriptorSet and is
             // left out. The one that remains has type 4 because its image is of dimension Buffer;
             // another sampled image would be type 1.
             ASSERT_EQ(r.bindings.size(), 1u);
             EXPECT_EQ(r.bindings[0].descriptor_type, 4u);
         }},
        {"Location with BuiltIn is a built-in; of two entry points only the first counts",
         fragment("", "OpDecorate %102 Location 0\nOpDecorate %102 BuiltIn FragCoord\n",
                  "%100 = OpTypeVector %4 4\n%101 = OpTypePointer Input %100\n%102 = OpVariable %101 Input\n",
                  "", "OpEntryPoint GLCompute %90 \"second\"\nOpExecutionMode %90 LocalSize 4 4 4\n",
                  "%90 = OpFunction %2 None %3\n%91 = OpLabel\nOpReturn\nOpFunctionEnd\n"),
         [](const ShaderReflection& r) {
             EXPECT_TRUE(r.inputs.empty());
             // 15 is FragCoord. The variable also has Location 0, but appears only among the
             // built-ins.
             EXPECT_EQ(r.input_builtins, std::vector<uint32_t>{15});
             EXPECT_EQ(r.stage, STAGE_FRAGMENT);
             // The LocalSize 4 4 4 belongs to the second entry point and must not leak into the
             // result of the first.
             EXPECT_EQ(r.local_size[0], 0u);
         }},
        {"a store through a select of two buffers marks both; an image atomic marks the image; a call marks "
         "its argument",
         fragment(
             "OpCapability VariablePointersStorageBuffer\n",
             "OpDecorate %100 Block\nOpMemberDecorate %100 0 Offset 0\nOpDecorate %102 DescriptorSet 0\n"
             "OpDecorate %102 Binding 0\nOpDecorate %103 DescriptorSet 0\nOpDecorate %103 Binding 1\n"
             "OpDecorate %112 DescriptorSet 0\nOpDecorate %112 Binding 2\nOpDecorate %120 DescriptorSet 0\n"
             "OpDecorate %120 Binding 3\n",
             "%100 = OpTypeStruct %5\n%101 = OpTypePointer StorageBuffer %100\n%102 = OpVariable %101 "
             "StorageBuffer\n"
             "%103 = OpVariable %101 StorageBuffer\n%104 = OpTypeBool\n%105 = OpConstantTrue %104\n"
             "%106 = OpTypePointer StorageBuffer %5\n%107 = OpConstant %5 0\n%108 = OpConstant %6 0\n"
             "%110 = OpTypeImage %5 2D 0 0 0 2 R32ui\n%111 = OpTypePointer UniformConstant %110\n"
             "%112 = OpVariable %111 UniformConstant\n%113 = OpTypePointer Image %5\n%114 = OpTypeVector %6 "
             "2\n"
             "%115 = OpConstantComposite %114 %108 %108\n%116 = OpConstant %5 1\n"
             "%120 = OpVariable %101 StorageBuffer\n",
             "%109 = OpSelect %101 %105 %102 %103\n%117 = OpAccessChain %106 %109 %108\nOpStore %117 %107\n"
             "%118 = OpImageTexelPointer %113 %112 %115 %107\n%119 = OpAtomicIAdd %5 %118 %116 %107 %116\n"),
         [](const ShaderReflection& r) {
             ASSERT_EQ(r.bindings.size(), 4u);
             // The store goes through an access chain based on a select between %102 and %103. The
             // condition is a constant true, yet both buffers count as written, so the tracing
             // follows both operands and does not evaluate the condition.
             EXPECT_EQ(r.bindings[0].written, 1);
             EXPECT_EQ(r.bindings[1].written, 1);
             EXPECT_EQ(r.bindings[0].atomic, 0);
             // The atomic reaches the image through OpImageTexelPointer and counts as a write as
             // well as an atomic. The plain store above must not set the atomic flag.
             EXPECT_EQ(r.bindings[2].written, 1);
             EXPECT_EQ(r.bindings[2].atomic, 1);
             // %120 is declared and decorated but used by no instruction in the function, so it is
             // listed without being referenced.
             EXPECT_EQ(r.bindings[3].referenced, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Words module = qorn_test::assemble(c.text, SpvEnv::v15);
        ASSERT_FALSE(module.empty());
        ShaderReflection r;
        std::string error;
        ASSERT_TRUE(reflect_spirv(module.data(), module.size(), r, &error)) << error;
        c.check(r);
    }
}

TEST(SpirvReflection, FailuresNameWhatWasWrong) {
    const Words good = qorn_test::glsl(kCorpus[1].source, "vert", SpvEnv::v13);
    Words wrong_magic = good;
    wrong_magic[0] = 0x12345678;
    // Five words are exactly the header, so this gets past the header check and fails only on the
    // absent entry point. The four-word case below fails on the header itself.
    Words five(good.begin(), good.begin() + 5);
    // Picked by position, so this depends on the order in which the helper returns its damaged
    // modules. The third one must be the one whose instruction runs past the end.
    Words overlong = malformed_from(good)[2].second;
    // The variable is properly decorated, but it points to an acceleration structure, a type that
    // the reflection has no descriptor type for.
    const std::string accel =
        fragment("OpCapability RayQueryKHR\nOpExtension \"SPV_KHR_ray_query\"\n",
                 "OpDecorate %101 DescriptorSet 0\nOpDecorate %101 Binding 0\n",
                 "%102 = OpTypeAccelerationStructureKHR\n%100 = OpTypePointer UniformConstant %102\n"
                 "%101 = OpVariable %100 UniformConstant\n");
    // Here the pointer leads to a plain float, which cannot be a descriptor at all. The message
    // differs from the one for the acceleration structure, so the two can be told apart in a log.
    const std::string pointer =
        fragment("", "OpDecorate %101 DescriptorSet 0\nOpDecorate %101 Binding 0\n",
                 "%100 = OpTypePointer UniformConstant %4\n%101 = OpVariable %100 UniformConstant\n");
    const std::pair<Words, const char*> cases[] = {
        {Words(good.begin(), good.begin() + 4), "not a SPIR-V module"},
        {wrong_magic, "not a SPIR-V module"},
        {five, "no OpEntryPoint"},
        {overlong, "truncated instruction"},
        {qorn_test::assemble(accel, SpvEnv::v15), "descriptor of unknown type"},
        {qorn_test::assemble(pointer, SpvEnv::v15), "descriptor of unexpected type"},
    };
    for (const auto& [module, message] : cases) {
        ShaderReflection r;
        // The earlier text must be replaced by the new message, not kept or added to.
        std::string error = "old";
        EXPECT_FALSE(reflect_spirv(module.data(), module.size(), r, &error)) << message;
        EXPECT_EQ(error, message);
    }
}

// Damage a driver trusts: header words and ids outside the bound. Each is refused before any
// driver sees the module, and the Khronos validator (spirv-val's library) refuses each too, so
// none is a module a driver must accept. A bound of 0x7FFFFFFF crashed a driver at every start.
TEST(SpirvModuleCheck, DamagedHeadersAndIdsAreRefusedAsTheValidatorRefusesThem) {
    const Words good = qorn_test::glsl(kCorpus[1].source, "vert", SpvEnv::v13);
    // The undamaged module passes both the validator and the check. Since each case below changes
    // a single word, a refusal can be put down to that word.
    ASSERT_EQ(qorn_test::validate(good, SpvEnv::v13), "");
    std::string error;
    ASSERT_TRUE(check_module(good, &error)) << error;
    // Word 1 of the header is the version and word 3 the id bound. The helper works on a copy, so
    // the cases do not affect each other.
    auto with = [&](size_t word, uint32_t value) {
        Words w = good;
        w[word] = value;
        return w;
    };
    // The limit 4194303 is 2^22 - 1, and a bound of 0 gets the same message as one that is too
    // large. A bound of 3 is within the limit but smaller than ids in the module, so a result id
    // is reported instead. The version words stand for 2.0, 1.7 and 1.3 with a nonzero low byte,
    // and are printed in decimal: 0x00010700 is 65536 + 1792 = 67328.
    const std::pair<Words, std::string> cases[] = {
        {with(3, 0x7FFFFFFF), "id bound 2147483647 is past the limit of 4194303"},
        {with(3, 0), "id bound 0 is past the limit of 4194303"},
        {with(3, 3), "result id "},
        {with(1, 0x00020000), "unknown SPIR-V version word 131072"},
        {with(1, 0x00010700), "unknown SPIR-V version word 67328"},
        {with(1, 0x00010301), "unknown SPIR-V version word 66305"},
    };
    for (const auto& [module, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_FALSE(check_module(module, &error));
        // Only the start of the message is compared, because the result id that is named for the
        // bound of 3 depends on the numbering that glslang chose.
        EXPECT_EQ(error.rfind(message, 0), 0u) << error;
        ShaderReflection r;
        // Reflection refuses the same modules, so a caller that skips the separate check does not
        // get a result from them either.
        EXPECT_FALSE(reflect_spirv(module.data(), module.size(), r, &error));
        EXPECT_NE(qorn_test::validate(module, SpvEnv::v13), "") << "the validator accepts it";
    }
}

TEST(SpirvBindingNames, ClassificationTable) {
    struct Case {
        const char* name;
        uint32_t type, set, binding;
        uint8_t stage;
        BindingClass cls;
        int32_t index, cbuf_slot, offset, storage_slot;
        uint8_t via_tcb;
    };
    using C = BindingClass;
    // It also differs from -1, which the classification itself writes for "no index", so the table
    // can tell a field that was set to nothing from one that was not touched.
    const int32_t U = -7; // the fields' value before classification, to show "unchanged"
    // The offset in a name is hexadecimal: "10" is 16, "48" is 72. The descriptor type counts as
    // much as the name: s_cb0_40000000 is a sampler with type 0, a texture with type 2 and nothing
    // with type 3, though its slot and offset are still filled in. fp_c3 and t_cb5_0 show an index
    // of slot - 3. A slot that does not fit the integer or an offset that is not hexadecimal
    // leaves the fields unchanged.
    const Case cases[] = {
        {"support_buffer", 7, 0, 0, 2, C::support_buffer, U, U, U, U, 0},
        {"fp_c3", 6, 0, 0, 2, C::uniform_slot, 0, 3, U, U, 0},
        {"vp_c1", 6, 0, 0, 1, C::cbuf_slot1, -1, 1, U, U, 0},
        {"x", 6, 0, 19, 2, C::cbuf_slot0, -1, 0, U, U, 0},
        {"x", 6, 0, 105, 2, C::none, -1, 18, U, U, 0},
        {"x", 6, 0, 111, 2, C::high_cbuf_slot, 0, 24, U, U, 0},
        {"x", 6, 0, 0, 2, C::none, -1, -1, U, U, 0},
        {"x", 6, 2, 19, 2, C::none, -1, -1, U, U, 0},
        {"fp_tex_tcb_10", 2, 0, 0, 2, C::bound_texture, 4, 2, 16, U, 1},
        {"tex_tcb_11", 2, 0, 0, 2, C::none, -1, 2, 17, U, 1},
        {"img_tcb_48", 3, 0, 0, 2, C::bound_image, 0, 2, 72, U, 1},
        {"fp_tcb_10", 2, 0, 0, 2, C::none, U, U, U, U, 0}, // unchanged
        {"s_cb0_40000000", 0, 0, 0, 2, C::pool_sampler, -1, 0, 0x40000000, U, 0},
        {"s_cb0_40000000", 2, 0, 0, 2, C::pool_texture, -1, 0, 0x40000000, U, 0},
        {"s_cb0_40000000", 3, 0, 0, 2, C::none, -1, 0, 0x40000000, U, 0},
        {"t_cb5_0", 2, 0, 0, 2, C::cbuf_texture, 2, 5, 0, U, 0},
        {"t_cb5_0", 3, 0, 0, 2, C::none, -1, 5, 0, U, 0},
        {"t_cb5_zz", 2, 0, 0, 2, C::none, U, U, U, U, 0},
        {"t_cb99999999999_0", 2, 0, 0, 2, C::none, U, U, U, U, 0},
        {"s4", 7, 0, 0, 2, C::none, U, U, U, 4, 0},
        {"buf", 7, 1, 20, 4, C::none, U, U, U, -12, 0},
    };
    for (const Case& c : cases) {
        ShaderBinding b;
        b.name = c.name;
        b.descriptor_type = c.type;
        b.set = c.set;
        b.binding = c.binding;
        // The fields are set to the marker before the call. Name, type, set and binding must be
        // filled in by then too, as the classification depends on them.
        b.class_index = b.cbuf_slot = b.handle_offset = b.storage_slot = U;
        classify_binding_name(b, c.stage);
        const std::string what =
            std::string(c.name) + " type " + std::to_string(c.type) + " binding " + std::to_string(c.binding);
        EXPECT_EQ(b.binding_class, c.cls) << what;
        EXPECT_EQ(b.class_index, c.index) << what;
        EXPECT_EQ(b.cbuf_slot, c.cbuf_slot) << what;
        EXPECT_EQ(b.handle_offset, c.offset) << what;
        EXPECT_EQ(b.storage_slot, c.storage_slot) << what;
        EXPECT_EQ(b.via_texture_cbuf, c.via_tcb) << what;
    }
}

TEST(SpirvResourcesRecord, GrammarTable) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<ResourceEntry> items;
    };
    // Read from the cases, the fields are kind, set, binding, slot, offset, count and shape.
    // "img2D=x[c-1:72x4]=s2b0" gives kind 3, set 2, binding 0, slot -1, offset 72, count 4 and
    // shape "2D=x", so an equals sign may also be part of the shape. 0x1A is read as 26.
    // 2147483648 is 2^31 and one too large for a signed 32-bit number. Characters left over after
    // a number are an error.
    const Case cases[] = {
        {"", true, {}},
        {"cb3=s0b4", true, {{0, 0, 4, 3, -1, 1, ""}}},
        {"sb[c0+0x1A]=s1b2  cb0=s0b1", true, {{1, 1, 2, 0, 0x1A, 1, ""}, {0, 0, 1, 0, -1, 1, ""}}},
        {"tex2D[c2:16]=s0b5", true, {{2, 0, 5, 2, 16, 1, "2D"}}},
        {"img2D=x[c-1:72x4]=s2b0", true, {{3, 2, 0, -1, 72, 4, "2D=x"}}},
        {"cb3=s0b4 cb=s0b1", false, {{0, 0, 4, 3, -1, 1, ""}}},
        {"cb3=s2147483648b0", false, {}},
        {"cb3=s0b4x", false, {}},
        {"tex2D[c2:16x]=s0b5", false, {}},
        {"sb[c0+0x]=s0b0", false, {}},
        {"cb3s0b4", false, {}},
        {"uav[c0:0]=s0b0", false, {}},
    };
    for (const Case& c : cases) {
        // The stale entry must be gone in every case, including empty and refused text. After a
        // failure the list holds the entries read before the bad one, as with "cb3=s0b4 cb=s0b1".
        std::vector<ResourceEntry> out = {{9, 9, 9, 9, 9, 9, "stale"}};
        EXPECT_EQ(parse_resources(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.items) << c.text;
    }
}

// The find-or-add declarations on a glslang module: each type once, reused when asked again,
// and the module with them added still valid; glslang's names read back as literal strings.
TEST(SpirvDeclFinder, EachDeclarationOnceAndTheModuleStaysValid) {
    const Words module = qorn_test::glsl(R"(#version 450
layout(binding = 0) uniform sampler2D tex;
layout(location = 0) out vec4 colour;
void main() { colour = texture(tex, vec2(0.5)); })",
                                         "frag", SpvEnv::v13);
    ASSERT_FALSE(module.empty());
    ModuleWalk walk(module);
    ASSERT_TRUE(walk.ok);
    std::vector<std::string> names;
    std::vector<uint32_t> image_operands;
    for (size_t i = 0; i < walk.size(); ++i) {
        // The first word of OpName holds length and opcode and the second the named id, so the
        // string starts at word 2 and has count - 2 words.
        if (walk.insts[i].opcode == op::Name)
            names.push_back(read_literal_string(walk.at(i) + 2, walk.insts[i].count - 2));
        // Skips the opcode word and the result id, which leaves the operands in the form
        // image_type expects. The shader has a single image type, so nothing is overwritten.
        if (walk.insts[i].opcode == op::TypeImage)
            image_operands.assign(walk.at(i) + 2, walk.at(i) + walk.insts[i].count);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "main"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "tex"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "colour"), names.end());
    // Sampled type, dimension, depth, arrayed, multisampled, sampled and format. The optional
    // access qualifier would be an eighth.
    ASSERT_EQ(image_operands.size(), 7u);

    // New ids start at the module's bound, so they cannot clash with existing ones. New
    // declarations collect in pending, and the walk still describes the original module.
    uint32_t next = walk.bound();
    Words pending;
    DeclFinder d(walk, next, pending);
    const uint32_t int_signed = d.int_type(true);
    // The second request must return the same id even when the first one only just added the type.
    // The finder therefore has to know its own pending declarations as well as those of the
    // module.
    EXPECT_EQ(d.int_type(true), int_signed);
    const uint32_t int_unsigned = d.int_type(false);
    EXPECT_NE(int_unsigned, int_signed);
    const uint32_t ivec4 = d.vector_type(int_signed, 4);
    EXPECT_EQ(d.vector_type(int_signed, 4), ivec4);
    EXPECT_NE(d.vector_type(int_signed, 2), ivec4);
    std::vector<uint32_t> int_image = image_operands;
    // Operand 0 is the sampled type. Exchanging only this one gives an integer image with the
    // shape of the module's own image.
    int_image[0] = int_signed;
    const uint32_t image = d.image_type(int_image);
    EXPECT_EQ(d.image_type(int_image), image);
    // The module's own float image is found, not declared again.
    EXPECT_EQ(d.image_type(image_operands), d.image_type(image_operands));
    const uint32_t sampled = d.sampled_image_type(image);
    EXPECT_EQ(d.sampled_image_type(image), sampled);
    const uint32_t pointer = d.constant_pointer(sampled);
    EXPECT_EQ(d.constant_pointer(sampled), pointer);
    EXPECT_EQ(d.constant(int_signed, 7), d.constant(int_signed, 7));

    Rebuild rebuild(walk);
    // Types and constants have to stand before the first function. Placed at the end of that
    // section, they also come after the module's types that they refer to.
    Words& before = rebuild.before(walk.first(op::Function));
    before.insert(before.end(), pending.begin(), pending.end());
    // The counter has moved past every id handed out and becomes the new bound, which must be
    // larger than any id in the module.
    const Words out = rebuild.build(next);
    EXPECT_VALID_SPIRV(out, SpvEnv::v13);
    const std::string text = qorn_test::disassemble(out);
    // The newline in the search text ends the operand, so only the exact declaration counts. One
    // occurrence shows that repeated requests did not add a second one.
    EXPECT_EQ(qorn_test::count_of(text, "OpTypeInt 32 1\n"), 1u) << text;
    EXPECT_EQ(qorn_test::count_of(text, "OpTypeInt 32 0\n"), 1u) << text;
    EXPECT_EQ(qorn_test::count_of(text, "OpTypeSampledImage"), 2u) << text; // glslang's and the int one

    // Operands that differ only in length are another image type.
    uint32_t other_next = walk.bound();
    Words other_pending;
    DeclFinder other(walk, other_next, other_pending);
    std::vector<uint32_t> longer = image_operands;
    // The added operand sits where the access qualifier would be. The list now starts with all
    // seven operands of the module's type, so comparing only that common part would wrongly report
    // a match. The result is not built into a module.
    longer.push_back(0);
    EXPECT_NE(other.image_type(longer), other.image_type(image_operands));
}

TEST(SpirvWords, LiteralStrings) {
    // Characters are packed with the lowest byte first: 0x64636261 holds a, b, c, d in that order,
    // and the second word holds e and f followed by zero bytes.
    const uint32_t abcdef[] = {0x64636261, 0x00006665};
    EXPECT_EQ(read_literal_string(abcdef, 2), "abcdef");
    // The lowest byte is zero, so the string ends at once and the characters in the higher bytes
    // are ignored.
    const uint32_t empty[] = {0x64636200};
    EXPECT_EQ(read_literal_string(empty, 1), "");
    // With one word there is no terminating zero, so the word count has to stop the reading after
    // four characters.
    EXPECT_EQ(read_literal_string(abcdef, 1), "abcd");
}

} // namespace
