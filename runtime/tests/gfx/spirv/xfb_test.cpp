// The transform feedback variant: slot layouts as a table, and on lavapipe the Location 0 / 3
// example captured at offsets 0 and 16 with 24 bytes per vertex.
#include "gfx/spirv/xfb_outputs.h"
#include "spirv_test_util.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

// Checks add_xfb_outputs in two ways. The table test compiles small vertex shaders for each
// environment in kEnvs and compares the slots and the bytes per vertex with expected values; the
// GPU test draws with the rewritten module and compares the captured floats. Both use this shader,
// which writes only x and y at location 3.
const char* kLocation0And3 = R"(#version 450
layout(location = 0) out vec4 a;
layout(location = 3) out vec4 b;
void main() {
    float v = float(gl_VertexIndex);
    a = vec4(v, 1.0, 2.0, 3.0);
    b.x = 10.0 + v;
    b.y = 20.0 + v;
    gl_Position = vec4(0.0);
}
)";

TEST(SpirvXfb, SlotTable) {
    struct Case {
        const char* name;
        std::string source;
        bool ok;
        std::vector<XfbSlot> slots;
        uint32_t bytes;
    };
    // Slots read as location, components, byte offset. In the first row four floats at location 0
    // fill bytes 0 to 15, so location 3 starts at 16 and its two floats bring the total to 24. A
    // lone write to z counts three components, while a lone x, a computed index or an integer
    // output is expected to keep four.
    const Case cases[] = {
        {"locations 0 and 3", kLocation0And3, true, {{0, 4, 0}, {3, 2, 16}}, 24},
        {"only built-ins", "#version 450\nvoid main() { gl_Position = vec4(1.0); }\n", false, {}, 0},
        {"only component 0",
         "#version 450\nlayout(location = 1) out vec4 a;\nvoid main() { a.x = 1.0; gl_Position = vec4(0.0); "
         "}\n",
         true,
         {{1, 4, 0}},
         16},
        {"a non-constant index",
         "#version 450\nlayout(location = 1) out vec4 a;\nvoid main() { a[gl_VertexIndex & 1] = 1.0; "
         "gl_Position = vec4(0.0); }\n",
         true,
         {{1, 4, 0}},
         16},
        {"an integer output keeps four",
         "#version 450\nlayout(location = 2) flat out ivec4 a;\nvoid main() { a.x = 1; a.y = 2; gl_Position "
         "= vec4(0.0); }\n",
         true,
         {{2, 4, 0}},
         16},
        {"three components",
         "#version 450\nlayout(location = 0) out vec4 a;\nvoid main() { a.z = 1.0; gl_Position = vec4(0.0); "
         "}\n",
         true,
         {{0, 3, 0}},
         12},
    };
    for (SpvEnv env : kEnvs)
        for (const Case& c : cases) {
            const Words module = qorn_test::glsl(c.source, "vert", env);
            ASSERT_FALSE(module.empty()) << c.name;
            // A marker word already in the output shows that a refusal leaves it untouched.
            Words out = {8};
            std::vector<XfbSlot> slots;
            uint32_t bytes = 0;
            EXPECT_EQ(add_xfb_outputs(module, out, &slots, &bytes), c.ok) << c.name;
            if (!c.ok) {
                EXPECT_EQ(out, Words{8}) << c.name;
                continue;
            }
            EXPECT_EQ(slots, c.slots) << c.name;
            EXPECT_EQ(bytes, c.bytes) << c.name;
            EXPECT_VALID_SPIRV(out, env);
        }
    // Slots and byte count are left out here, as they are optional.
    expect_refuses_malformed(qorn_test::glsl(kLocation0And3, "vert", SpvEnv::v13),
                             [](const Words& in, Words& o) { return add_xfb_outputs(in, o); });
}

class SpirvXfbGpu : public GpuTest {};

TEST_F(SpirvXfbGpu, CapturesAtTheSlotOffsets) {
    ASSERT_TRUE(gpu->device().transform_feedback);
    for (SpvEnv env : kEnvs) {
        Words out;
        uint32_t bytes = 0;
        ASSERT_TRUE(add_xfb_outputs(qorn_test::glsl(kLocation0And3, "vert", env), out, nullptr, &bytes));
        ASSERT_EQ(bytes, 24u);
        qorn_test::GpuDraw d;
        d.vertex = out;
        // Room for three vertices: 3 * 24 = 72 bytes.
        d.xfb_bytes = 3 * bytes;
        std::string error;
        ASSERT_TRUE(gpu->draw(d, &error)) << error;
        const auto captured = values_of<float>(d.xfb);
        for (int v = 0; v < 3; ++v) {
            // Six floats make one vertex, so vertex 2 starts at float 12 and must read 2, 1, 2, 3,
            // 12, 22.
            const float* p = &captured[v * 6];
            EXPECT_EQ(std::vector<float>(p, p + 6),
                      (std::vector<float>{float(v), 1, 2, 3, 10.0f + v, 20.0f + v}))
                << v;
        }
    }
}

} // namespace
