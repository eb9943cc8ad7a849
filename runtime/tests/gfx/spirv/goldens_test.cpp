// Whole-module goldens for the rewrites whose ids, anchors and bound growth are pinned: the
// fixture is assembled with its ids kept, and the output's disassembly must match line for line.
#include "gfx/spirv/interface_rewrites.h"
#include "spirv_test_util.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

// A vertex shader with an array of two vec4 inputs at Location 4, a user output at Location 0
// and the position.
const char* kVertex = R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10 %11 %12
OpDecorate %10 Location 4
OpDecorate %11 Location 0
OpDecorate %12 BuiltIn Position
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypeInt 32 0
%7 = OpConstant %6 2
%8 = OpTypeArray %5 %7
%9 = OpTypePointer Input %8
%10 = OpVariable %9 Input
%13 = OpTypePointer Output %5
%11 = OpVariable %13 Output
%12 = OpVariable %13 Output
%14 = OpTypeInt 32 1
%15 = OpConstant %14 1
%16 = OpTypePointer Input %5
%1 = OpFunction %2 None %3
%17 = OpLabel
%18 = OpAccessChain %16 %10 %15
%19 = OpLoad %5 %18
OpStore %12 %19
OpReturn
OpFunctionEnd
)";

// One rewrite of kVertex with its full expected text. `pass` wraps the arguments, so passes with
// and without a request list run through the same loop.
struct Golden {
    const char* name;
    std::function<bool(const Words&, Words&)> pass;
    const char* expected; // the disassembly after the header
};

TEST(SpirvGoldens, RewritesMatchTheirDisassembly) {
    // The fixture's highest id is %19, so its bound is 20 and the ids a pass adds start at %20.
    // Changing the order in which a pass allocates ids therefore changes these texts even when the
    // module means the same.
    const Golden goldens[] = {
        {"retype_int_inputs, uint at location 5 of the array at 4",
         [](const Words& m, Words& o) {
             // The array covers locations 4 and 5 and only 5 is to become uint, so it is split:
             // %21 stays a float vec4 and %23 is a uvec4. %10 turns Private and is filled at entry
             // from both, with %27 bitcast back to float. The body still indexes %10, now through
             // the Private pointer type %25. Being Private, %10 also leaves the interface list,
             // which in 1.3 may name just inputs and outputs.
             return retype_int_inputs(m, {{5, 0}}, o);
         },
         R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %21 %23 %11 %12
OpDecorate %11 Location 0
OpDecorate %12 BuiltIn Position
OpDecorate %21 Location 4
OpDecorate %23 Location 5
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypeInt 32 0
%7 = OpConstant %6 2
%8 = OpTypeArray %5 %7
%9 = OpTypePointer Input %8
%20 = OpTypePointer Private %8
%16 = OpTypePointer Input %5
%22 = OpTypeVector %6 4
%24 = OpTypePointer Input %22
%25 = OpTypePointer Private %5
%10 = OpVariable %20 Private
%13 = OpTypePointer Output %5
%11 = OpVariable %13 Output
%12 = OpVariable %13 Output
%14 = OpTypeInt 32 1
%15 = OpConstant %14 1
%21 = OpVariable %16 Input
%23 = OpVariable %24 Input
%1 = OpFunction %2 None %3
%17 = OpLabel
%26 = OpLoad %5 %21
%27 = OpLoad %22 %23
%28 = OpBitcast %5 %27
%29 = OpCompositeConstruct %8 %26 %28
OpStore %10 %29
%18 = OpAccessChain %25 %10 %15
%19 = OpLoad %5 %18
OpStore %12 %19
OpReturn
OpFunctionEnd
)"},
        {"add_missing_outputs, a signed vec4 at location 2",
         [](const Words& m, Words& o) {
             // Location 2, with 1 for signed. The module's signed int %14 is reused, so the new
             // ids are the vector, its pointer and the variable. %22 joins the interface and gets
             // its Location, but nothing is stored to it.
             return add_missing_outputs(m, {{2, 1}}, o);
         },
         R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10 %11 %12 %22
OpDecorate %10 Location 4
OpDecorate %11 Location 0
OpDecorate %12 BuiltIn Position
OpDecorate %22 Location 2
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypeInt 32 0
%7 = OpConstant %6 2
%8 = OpTypeArray %5 %7
%9 = OpTypePointer Input %8
%10 = OpVariable %9 Input
%13 = OpTypePointer Output %5
%11 = OpVariable %13 Output
%12 = OpVariable %13 Output
%14 = OpTypeInt 32 1
%15 = OpConstant %14 1
%16 = OpTypePointer Input %5
%20 = OpTypeVector %14 4
%21 = OpTypePointer Output %20
%22 = OpVariable %21 Output
%1 = OpFunction %2 None %3
%17 = OpLabel
%18 = OpAccessChain %16 %10 %15
%19 = OpLoad %5 %18
OpStore %12 %19
OpReturn
OpFunctionEnd
)"},
        {"init_outputs_pass", [](const Words& m, Words& o) { return init_outputs_pass(m, o); },
         R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %1 "main" %10 %11 %12
OpDecorate %10 Location 4
OpDecorate %11 Location 0
OpDecorate %12 BuiltIn Position
%2 = OpTypeVoid
%3 = OpTypeFunction %2
%4 = OpTypeFloat 32
%5 = OpTypeVector %4 4
%6 = OpTypeInt 32 0
%7 = OpConstant %6 2
%8 = OpTypeArray %5 %7
%9 = OpTypePointer Input %8
%10 = OpVariable %9 Input
%13 = OpTypePointer Output %5
%11 = OpVariable %13 Output
%12 = OpVariable %13 Output
%14 = OpTypeInt 32 1
%15 = OpConstant %14 1
%16 = OpTypePointer Input %5
%20 = OpConstant %4 0
%21 = OpConstant %4 1
%22 = OpConstantComposite %5 %20 %20 %20 %21
%1 = OpFunction %2 None %3
%17 = OpLabel
OpStore %11 %22
%18 = OpAccessChain %16 %10 %15
%19 = OpLoad %5 %18
OpStore %12 %19
OpReturn
OpFunctionEnd
)"},
    };
    // The passes take this module as const, so each golden starts from the same input. For
    // init_outputs_pass that shows as one store of (0, 0, 0, 1) to the user output %11 at the top
    // of the body, ahead of the shader's own stores, while the position %12 gets none.
    const Words module = qorn_test::assemble(kVertex, SpvEnv::v13);
    ASSERT_FALSE(module.empty());
    for (const Golden& g : goldens) {
        Words out;
        ASSERT_TRUE(g.pass(module, out)) << g.name;
        EXPECT_VALID_SPIRV(out, SpvEnv::v13);
        // Plain text equality: a moved declaration or a different id fails, not just a change in
        // meaning.
        EXPECT_EQ(qorn_test::disassemble(out), g.expected) << g.name;
    }
}

} // namespace
