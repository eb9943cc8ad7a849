// Predicted integer vertex inputs over the edge cases, as one table in both versions.
#include "gfx/spirv/predicted_inputs.h"
#include "spirv_test_util.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

TEST(SpirvPredictedInputs, EdgeCaseTable) {
    // declarations and body are pasted into one vertex shader whose only user output is the uint
    // o. Each expected entry holds a Location and 0 for unsigned or 1 for signed.
    struct Case {
        const char* name;
        const char* declarations;
        const char* body;
        std::vector<PredictedInput> expected;
    };
    // A Location is predicted when its loads end only in bitcasts to one integer type. In the
    // second case a.x is bitcast, but a.y * 2.0 is float arithmetic on the same Location, which
    // rules out the whole attribute. For the array at Location 3, element 1 gives 3 + 1 = 4.
    const Case cases[] = {
        {"x only bitcast to uint", "layout(location = 2) in vec4 a;", "o = floatBitsToUint(a.x);", {{2, 0}}},
        {"y also multiplied",
         "layout(location = 2) in vec4 a;",
         "o = floatBitsToUint(a.x) + uint(a.y * 2.0);",
         {}},
        {"through a local",
         "layout(location = 2) in vec4 a;",
         "float t = a.x; o = floatBitsToUint(t);",
         {{2, 0}}},
        {"two locations in one local",
         "layout(location = 2) in vec4 a; layout(location = 3) in vec4 b;",
         "float t = a.x; t = b.y; o = floatBitsToUint(t);",
         {}},
        {"whole vector loaded",
         "layout(location = 2) in vec4 a;",
         "vec4 v = a; o = floatBitsToUint(v.x);",
         {}},
        {"an array element, signed",
         "layout(location = 3) in vec4 arr[2];",
         "o = uint(floatBitsToInt(arr[1].y));",
         {{4, 1}}},
        {"an array of 17 is not analysed",
         "layout(location = 0) in vec4 arr[17];",
         "o = floatBitsToUint(arr[1].y);",
         {}},
        {"no bitcast", "layout(location = 2) in vec4 a;", "o = uint(a.x);", {}},
    };
    for (SpvEnv env : kEnvs)
        for (const Case& c : cases) {
            const std::string src = std::string("#version 450\n") + c.declarations +
                                    "\nlayout(location = 0) flat out uint o;\nvoid main() {\n    " + c.body +
                                    "\n    gl_Position = vec4(0.0);\n}\n";
            const Words module = qorn_test::glsl(src, "vert", env);
            ASSERT_FALSE(module.empty()) << c.name;
            EXPECT_EQ(predict_int_inputs(module), c.expected) << c.name;
        }
    // Four words are one short of a SPIR-V header, so the result must be empty, without a read
    // past the end.
    EXPECT_TRUE(predict_int_inputs(Words{kMagic, 0x10300, 0, 5}).empty());
}

} // namespace
