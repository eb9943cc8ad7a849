// The module walk and the three module fix-ups: refusals leave the output alone, rewrites pass
// the validator for their version and compute what the original computed on lavapipe.
#include <cmath>

#include "gfx/spirv/module_fixups.h"
#include "spirv_test_util.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

// The `precise` results compile to arithmetic decorated NoContraction, which gives
// drop_no_contraction something to remove. Once it is gone a driver may fuse the multiply and the
// add, so the last bits of the result can differ.
const char* kPreciseShader = R"(#version 450
layout(local_size_x = 16) in;
layout(std430, set = 0, binding = 0) buffer B { float v[]; } b;
void main() {
    uint i = gl_GlobalInvocationID.x;
    precise float x = b.v[i] * 3.0 + 0.25;
    precise float y = x * x - b.v[i];
    b.v[i] = y;
}
)";

// The trip count is a constant 5 and the attribute puts Unroll on the loop merge, so
// mark_dont_unroll has a control to replace. The weights 0+1+2+3+4 add up to 10, so an input of
// 0.37 comes out as about 3.7.
const char* kUnrollShader = R"(#version 450
#extension GL_EXT_control_flow_attributes : require
layout(local_size_x = 16) in;
layout(std430, set = 0, binding = 0) buffer B { float v[]; } b;
void main() {
    uint i = gl_GlobalInvocationID.x;
    float s = 0.0;
    [[unroll]] for (int k = 0; k < 5; ++k) s += b.v[i] * float(k);
    b.v[i] = s;
}
)";

// Computes (d*d + 1) / (d + 1) in doubles. `one` is built from its two 32-bit halves, low word
// first, so the lowering also has to deal with packDouble2x32. The division needs d to stay away
// from -1, which inputs() ensures: its nearest values are -1.13 and -0.76.
const char* kDoubleShader = R"(#version 450
layout(local_size_x = 16) in;
layout(std430, set = 0, binding = 0) buffer B { float v[]; } b;
void main() {
    uint i = gl_GlobalInvocationID.x;
    double one = packDouble2x32(uvec2(0u, 0x3FF00000u));
    double d = double(b.v[i]);
    double e = d * d + one;
    e = e / (d + one);
    b.v[i] = float(e);
}
)";

// Sixteen values, one for each invocation of the single 16-wide workgroup the fixtures use. They
// run from -1.5 to 4.05 in steps of 0.37, so both signs are covered and no value is exactly -1.
std::vector<float> inputs() {
    std::vector<float> v(16);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = 0.37f * float(i) - 1.5f;
    return v;
}

// A loop in assembly with the loop control given as text.
std::string loop_module(const std::string& control) {
    // `control` lands right after the merge block %8 and the continue block %9, so it can carry
    // its literals with it, as in "Unroll|PartialCount 4". The branch condition is constant true
    // and the loop would never end: the module is for assembling, rewriting and validating, not
    // for running.
    return R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "main"
OpExecutionMode %1 LocalSize 1 1 1
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeBool
%5 = OpConstantTrue %4
%1 = OpFunction %2 None %3
%6 = OpLabel
OpBranch %7
%7 = OpLabel
OpLoopMerge %8 %9 )" +
           control + R"(
OpBranchConditional %5 %9 %8
%9 = OpLabel
OpBranch %7
%8 = OpLabel
OpReturn
OpFunctionEnd
)";
}

TEST(SpirvWalk, MalformedModulesAreRefusedByEveryFixup) {
    for (SpvEnv env : kEnvs) {
        const Words good = qorn_test::glsl(kPreciseShader, "comp", env);
        ASSERT_FALSE(good.empty());
        // The counting passes return how many places they changed. Comparing with zero turns that
        // into the "did it rewrite" answer that the shared helper takes.
        expect_refuses_malformed(
            good, [](const Words& in, Words& out) { return drop_no_contraction(in, out) > 0; });
        expect_refuses_malformed(good,
                                 [](const Words& in, Words& out) { return mark_dont_unroll(in, out) > 0; });
        // kPreciseShader holds no doubles, so this pass is given a fixture with 64-bit arithmetic
        // in it.
        expect_refuses_malformed(qorn_test::glsl(kDoubleShader, "comp", env),
                                 [](const Words& in, Words& out) { return lower_float64_module(in, out); });
        ModuleWalk walk(good);
        EXPECT_TRUE(walk.ok);
        // Offsets count words, not bytes: the SPIR-V header is five words (magic, version,
        // generator, id bound, schema), so the first instruction sits at word 5.
        EXPECT_EQ(walk.insts.front().offset, 5u);
    }
}

TEST(SpirvFixups, DropNoContractionKeepsTheFourWordForm) {
    // Header, a 4-word NoContraction (kept) and a 3-word one (dropped).
    const Words module = {kMagic, 0x10300, 0, 10, 0, 0x00040047, 7, 42, 0, 0x00030047, 8, 42};
    Words out;
    EXPECT_EQ(drop_no_contraction(module, out), 1u);
    // The header comes through as it was: the bound stays 10 although an instruction is gone.
    EXPECT_EQ(out, (Words{kMagic, 0x10300, 0, 10, 0, 0x00040047, 7, 42, 0}));
}

TEST(SpirvFixups, LoopControlTable) {
    struct Case {
        const char* control;
        SpvEnv env;
        const char* expected; // the loop merge after the pass, empty: unchanged
    };
    // A loop that already has DontUnroll without Unroll counts as unchanged, and other hints
    // survive. Literals follow the order of the mask bits, so in "DependencyLength|PeelCount 2 3"
    // the 2 belongs to DependencyLength and the 3 to PeelCount; dropping PeelCount must take the 3
    // and leave the 2. The count controls arrived in SPIR-V 1.4, hence the 1.5 environment for
    // those rows.
    const Case cases[] = {
        {"Unroll", SpvEnv::v13, "OpLoopMerge %8 %9 DontUnroll"},
        {"Unroll|DontUnroll", SpvEnv::v13, "OpLoopMerge %8 %9 DontUnroll"},
        {"DontUnroll|DependencyInfinite", SpvEnv::v13, ""},
        {"None", SpvEnv::v13, "OpLoopMerge %8 %9 DontUnroll"},
        // PeelCount and PartialCount cannot stand beside DontUnroll: they go with their literals.
        {"Unroll|PartialCount 4", SpvEnv::v15, "OpLoopMerge %8 %9 DontUnroll"},
        {"Unroll|DependencyLength|PeelCount 2 3", SpvEnv::v15,
         "OpLoopMerge %8 %9 DontUnroll|DependencyLength 2"},
    };
    for (const Case& c : cases) {
        const Words module = qorn_test::assemble(loop_module(c.control), c.env);
        ASSERT_FALSE(module.empty()) << c.control;
        // A marker value, so an output that was cleared or overwritten on the unchanged path shows
        // up.
        Words out = {9};
        const uint32_t changed = mark_dont_unroll(module, out);
        if (!*c.expected) {
            EXPECT_EQ(changed, 0u) << c.control;
            EXPECT_EQ(out, Words{9});
            continue;
        }
        EXPECT_EQ(changed, 1u) << c.control;
        // The comparison covers the full list of matching lines, so a duplicated loop merge would
        // fail as well.
        EXPECT_EQ(qorn_test::lines_with(qorn_test::disassemble(out), "OpLoopMerge"),
                  std::string(c.expected) + "\n");
        EXPECT_EQ(out[3], module[3]) << "no new ids";
        EXPECT_VALID_SPIRV(out, c.env);
    }
}

TEST(SpirvFixups, LowerFloat64GivesUpOnWhatItCannotLower) {
    const char* vector_double = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 0) buffer B { float v[]; } b;
void main() { dvec2 d = dvec2(b.v[0], b.v[1]); b.v[0] = float(d.x + d.y); }
)";
    const char* private_double = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 0) buffer B { float v[]; } b;
double g;
void main() { g = double(b.v[0]); b.v[0] = float(g * g); }
)";
    const char* no_float = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 0) buffer B { uint v[]; } b;
void main() { double d = double(b.v[0]); b.v[0] = uint(d + d); }
)";
    // The three sources put the double where the pass gives up: in a vector, in a module-scope
    // variable, and in a shader that otherwise uses just uint, with no 32-bit float in it. Refusal
    // is for the whole module, so the marker in `out` must survive.
    for (SpvEnv env : kEnvs)
        for (const char* src : {vector_double, private_double, no_float}) {
            const Words module = qorn_test::glsl(src, "comp", env);
            ASSERT_FALSE(module.empty());
            Words out = {9};
            EXPECT_FALSE(lower_float64_module(module, out)) << src;
            EXPECT_EQ(out, Words{9});
        }
}

TEST(SpirvFixups, PackDoubleFoldReusesAnExistingOne) {
    // PackDouble2x32 of (0, 0x3FF00000) is 1.0: with a float 1.0 already there no constant is added.
    const std::string text = R"(OpCapability Shader
OpCapability Float64
%20 = OpExtInstImport "GLSL.std.450"
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %1 "main" %30
OpExecutionMode %1 LocalSize 1 1 1
OpDecorate %30 DescriptorSet 0
OpDecorate %30 Binding 0
OpDecorate %31 Block
OpMemberDecorate %31 0 Offset 0
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeFloat 64
%6 = OpTypeInt 32 0
%7 = OpTypeVector %6 2
%8 = OpConstant %6 0
%9 = OpConstant %6 1072693248
%10 = OpConstantComposite %7 %8 %9
%11 = OpConstant %4 1
%12 = OpTypePointer Function %5
%31 = OpTypeStruct %4
%32 = OpTypePointer StorageBuffer %31
%33 = OpTypePointer StorageBuffer %4
%30 = OpVariable %32 StorageBuffer
%34 = OpConstant %6 0
%1 = OpFunction %2 None %3
%13 = OpLabel
%14 = OpVariable %12 Function
%15 = OpExtInst %5 %20 PackDouble2x32 %10
OpStore %14 %15
%16 = OpLoad %5 %14
%17 = OpFConvert %4 %16
%35 = OpAccessChain %33 %30 %34
OpStore %35 %17
OpReturn
OpFunctionEnd
)";
    // The entry point lists %30, a storage buffer: from SPIR-V 1.4 on the interface names the
    // global variables in use, not just inputs and outputs.
    const Words module = qorn_test::assemble(text, SpvEnv::v15);
    ASSERT_FALSE(module.empty());
    Words out;
    ASSERT_TRUE(lower_float64_module(module, out));
    EXPECT_EQ(out[3], module[3]) << "the existing 1.0 is reused: no new id";
    const std::string dis = qorn_test::disassemble(out);
    // %15 keeps its id but becomes a copy of the float constant %11. %17 was the conversion from
    // double to float; with both sides 32 bits wide OpFConvert is not allowed, so it turns into a
    // copy too.
    EXPECT_EQ(qorn_test::lines_with(dis, "OpCopyObject"),
              "%15 = OpCopyObject %4 %11\n%17 = OpCopyObject %4 %16\n");
    EXPECT_EQ(qorn_test::lines_with(dis, "Float64"), "");
    // The local's pointer type keeps its id %12 and now points to the 32-bit float %4, so the
    // store and load through %14 agree with the new value type.
    EXPECT_EQ(qorn_test::lines_with(dis, "OpTypePointer Function"), "%12 = OpTypePointer Function %4\n");
    EXPECT_VALID_SPIRV(out, SpvEnv::v15);
}

class SpirvFixupsGpu : public GpuTest {};

// Each fix-up over its fixture in both versions: valid output, same results on the GPU.
TEST_F(SpirvFixupsGpu, RewrittenModulesComputeWhatTheOriginalsDid) {
    struct Pass {
        const char* name;
        const char* source;
        std::function<bool(const Words&, Words&)> run;
    };
    // Each pass is paired with a shader it has to change, because a run that reports no rewrite
    // fails the test before anything is dispatched.
    const Pass passes[] = {
        {"drop_no_contraction", kPreciseShader,
         [](const Words& m, Words& o) { return drop_no_contraction(m, o) > 0; }},
        {"mark_dont_unroll", kUnrollShader,
         [](const Words& m, Words& o) { return mark_dont_unroll(m, o) > 0; }},
        {"lower_float64_module", kDoubleShader,
         [](const Words& m, Words& o) { return lower_float64_module(m, o); }},
    };
    ASSERT_TRUE(gpu->device().shader_float64) << "the original double shader needs shaderFloat64";
    for (const Pass& p : passes)
        for (SpvEnv env : kEnvs) {
            SCOPED_TRACE(std::string(p.name) + (env == SpvEnv::v13 ? " 1.3" : " 1.5"));
            const Words module = qorn_test::glsl(p.source, "comp", env);
            ASSERT_FALSE(module.empty());
            Words out;
            ASSERT_TRUE(p.run(module, out));
            EXPECT_VALID_SPIRV(out, env);
            // Both runs start from their own copy of the same inputs, since the shaders overwrite
            // the buffer they read.
            const auto before = values_of<float>(run_compute(module, bytes_of(inputs())));
            const auto after = values_of<float>(run_compute(out, bytes_of(inputs())));
            ASSERT_EQ(before.size(), after.size());
            // Fused operations and 32-bit arithmetic round differently, so equality is too strict.
            // The tolerance is 1e-5 absolute up to magnitude 1 and relative above it: a result of
            // 40.5 may differ by about 4e-4.
            for (size_t i = 0; i < before.size(); ++i)
                EXPECT_NEAR(before[i], after[i], 1e-5f * std::max(1.0f, std::fabs(before[i]))) << i;
        }
}

} // namespace
