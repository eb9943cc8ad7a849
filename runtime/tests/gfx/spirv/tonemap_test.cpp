// Both tone-map rewrites: recognition, refusals, id growth and, rendered to RGBA16F on lavapipe,
// the per-pixel formula within half-float precision.
#include <cmath>

#include "gfx/spirv/tonemap.h"
#include "spirv_test_util.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

// Builds a fragment shader whose lookup coordinate is made directly of three fma results, the
// shape find_tonemap accepts. No other literal in the text is 1.0, so alpha decides whether the
// module already holds that constant: "1.0" supplies it, "0.5" doesn't. second_sample adds another
// read of the same 3D texture, which must make the rewrite refuse.
std::string lut_shader(const std::string& alpha = "1.0", bool second_sample = false) {
    return std::string(R"(#version 450
layout(set = 0, binding = 0) uniform sampler3D lut;
layout(location = 0) out vec4 o;
void main() {
    vec3 scene = vec3(gl_FragCoord.x * 0.5, gl_FragCoord.y * 0.5, 1.5);
    vec3 r = texture(lut, vec3(fma(scene.x, 0.25, 0.5), fma(scene.y, 0.25, 0.5), fma(scene.z, 0.25, 0.5))).rgb;
)") + (second_sample ? "    r += texture(lut, vec3(0.5)).rgb;\n" : "") +
           "    o = vec4(r, " + alpha + ");\n}\n";
}

// Here the fma results are multiplied by 0.1 before the lookup, so no coordinate is itself an Fma.
// That is why find_tonemap refuses this shader while make_hdr_tonemap, which looks for the scale
// and bias pair, accepts it. The int term in scene.z is zero: z stays 1.5 at every pixel, though
// its expression still reads gl_FragCoord.
std::string scale_bias_shader(int fmas = 3, bool early_return = false) {
    std::string s = R"(#version 450
layout(set = 0, binding = 0) uniform sampler3D lut;
layout(location = 0) out vec4 o;
void main() {
    vec3 scene = vec3(gl_FragCoord.x * 0.5, gl_FragCoord.y * 0.5, 1.5 + float(int(gl_FragCoord.x) * 0));
    float x0 = fma(scene.x, 5.555555820465088, 0.047995999455451965);
    float x1 = fma(scene.y, 5.555555820465088, 0.047995999455451965);
    float x2 = fma(scene.z, 5.555555820465088, 0.047995999455451965);
)";
    // Repeats the same scale and bias a fourth time; only the value 4 triggers it, and any other
    // count gives the plain three.
    if (fmas == 4) s += "    x2 += fma(scene.z, 5.555555820465088, 0.047995999455451965);\n";
    s += "    vec3 l = texture(lut, vec3(x0, x1, x2) * 0.1).rgb;\n    o.r = l.r; o.g = l.g; o.b = l.b; o.a = "
         "1.0;\n";
    // Gives main two exits, so a rewrite that works at each return has two places to handle.
    if (early_return) s += "    if (gl_FragCoord.x > 100.0) return;\n    o.a = 0.5;\n";
    return s + "}\n";
}

TEST(SpirvToneMap, FindTonemapShapes) {
    for (SpvEnv env : kEnvs) {
        const Words with_one = qorn_test::glsl(lut_shader(), "frag", env);
        Words out;
        ASSERT_TRUE(find_tonemap(with_one, out));
        EXPECT_VALID_SPIRV(out, env);
        // Word 3 of a SPIR-V header is the id bound, so the difference counts the ids the rewrite
        // reserved: five here, and six below, where the 1.0 constant has to be added.
        EXPECT_EQ(out[3], with_one[3] + 5) << "the existing 1.0 is reused";
        const Words without_one = qorn_test::glsl(lut_shader("0.5"), "frag", env);
        ASSERT_TRUE(find_tonemap(without_one, out));
        EXPECT_VALID_SPIRV(out, env);
        EXPECT_EQ(out[3], without_one[3] + 6);
        // A marker value shared by both refusals below; one comparison afterwards shows that
        // neither wrote to its output.
        Words untouched = {4};
        EXPECT_FALSE(find_tonemap(qorn_test::glsl(lut_shader("1.0", true), "frag", env), untouched))
            << "two 3D samples";
        EXPECT_FALSE(find_tonemap(qorn_test::glsl(scale_bias_shader(), "frag", env), untouched))
            << "no Fma coordinate";
        EXPECT_EQ(untouched, Words{4});
        expect_refuses_malformed(with_one, [](const Words& in, Words& o) { return find_tonemap(in, o); });
    }
}

TEST(SpirvToneMap, MakeHdrTonemapShapes) {
    for (SpvEnv env : kEnvs) {
        const Words module = qorn_test::glsl(scale_bias_shader(), "frag", env);
        Words out = {4};
        // Peaks of 1.0 and 1.001 are refused and 1.002 is accepted further down, which pins the
        // cutoff between them. The curve divides by peak - 1, so a peak of exactly 1 has no usable
        // result.
        EXPECT_FALSE(make_hdr_tonemap(module, 1.0f, out));
        EXPECT_FALSE(make_hdr_tonemap(module, 1.001f, out));
        EXPECT_FALSE(make_hdr_tonemap(qorn_test::glsl(scale_bias_shader(4), "frag", env), 2.0f, out))
            << "four matching Fma";
        EXPECT_FALSE(make_hdr_tonemap(qorn_test::glsl(lut_shader(), "frag", env), 2.0f, out))
            << "no scale and bias";
        EXPECT_EQ(out, Words{4});
        ASSERT_TRUE(make_hdr_tonemap(module, 1.002f, out));
        EXPECT_VALID_SPIRV(out, env);
        // Nine ids are added once per module and 24 for each return; the two-return shader below
        // therefore expects 9 + 48.
        EXPECT_EQ(out[3], module[3] + 9 + 24);
        const std::string entry = qorn_test::lines_with(qorn_test::disassemble(out), "OpEntryPoint");
        const std::string old_entry = qorn_test::lines_with(qorn_test::disassemble(module), "OpEntryPoint");
        // From SPIR-V 1.4 on, the entry point must list every global variable it uses, not just
        // inputs and outputs. The line must therefore change for v15 and stay identical for v13.
        EXPECT_EQ(entry != old_entry, env == SpvEnv::v15);

        const Words two_returns = qorn_test::glsl(scale_bias_shader(3, true), "frag", env);
        ASSERT_TRUE(make_hdr_tonemap(two_returns, 2.0f, out));
        EXPECT_VALID_SPIRV(out, env);
        EXPECT_EQ(out[3], two_returns[3] + 9 + 48);
        expect_refuses_malformed(module,
                                 [](const Words& in, Words& o) { return make_hdr_tonemap(in, 2.0f, o); });
    }
}

float half_to_float(uint16_t h) {
    const uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    // Exponent 0 covers zero and subnormals, which have no implicit leading bit. Otherwise 0x400
    // restores that bit: 0x3800 has exponent 14 and mantissa 0, giving 1024 * 2^-11 = 0.5.
    float v = exponent == 0 ? std::ldexp(float(mantissa), -24)
                            : std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
    return sign ? -v : v;
}

class SpirvToneMapGpu : public GpuTest {
  protected:
    // Renders the fragment shader over a 4x4 RGBA16F target with a constant 3D lookup.
    std::vector<float> render(const Words& fragment, SpvEnv env, const std::vector<float>& lut_value) {
        qorn_test::GpuDraw d;
        d.vertex = qorn_test::glsl(kFullscreenVertex, "vert", env);
        d.fragment = fragment;
        d.color_format = VK_FORMAT_R16G16B16A16_SFLOAT;
        qorn_test::GpuBinding lut;
        lut.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        lut.image.type = VK_IMAGE_TYPE_3D;
        lut.image.view_type = VK_IMAGE_VIEW_TYPE_3D;
        lut.image.format = VK_FORMAT_R32G32B32A32_SFLOAT;
        lut.image.width = lut.image.height = lut.image.depth = 2;
        std::vector<float> texels;
        // Eight texels fill the 2x2x2 volume with one value, so filtering and coordinates can't
        // affect the result. lut_value must hold exactly four floats to match the RGBA32F format.
        for (int i = 0; i < 8; ++i)
            texels.insert(texels.end(), lut_value.begin(), lut_value.end());
        lut.image.texels = bytes_of(texels);
        d.bindings.push_back(lut);
        std::string error;
        EXPECT_TRUE(gpu->draw(d, &error)) << error;
        std::vector<float> out;
        for (uint16_t h : values_of<uint16_t>(d.pixels))
            out.push_back(half_to_float(h));
        return out;
    }
    // The tolerance is absolute up to 1 and relative above it: wanting 0.5 allows 0.002, wanting
    // 2.0 allows 0.004. Half floats step by about 0.001 of their value, so this leaves some room
    // for shader arithmetic.
    static void expect_half_near(float got, float want, const std::string& what) {
        EXPECT_NEAR(got, want, 2e-3f * std::max(1.0f, std::fabs(want))) << what;
    }
};

TEST_F(SpirvToneMapGpu, CurveFollowsTheFormula) {
    const std::vector<float> lut = {0.5f, 0.25f, 0.125f, 1.0f};
    for (SpvEnv env : kEnvs) {
        Words out;
        ASSERT_TRUE(find_tonemap(qorn_test::glsl(lut_shader(), "frag", env), out));
        const auto pixels = render(out, env, lut);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                // Pixel centres lie at x + 0.5, so sx runs 0.25, 0.75, 1.25, 1.75 and crosses the
                // threshold of 1. Red is thus 0.5 in the first two columns and 0.875 in the last.
                const float sx = (x + 0.5f) * 0.5f, sy = (y + 0.5f) * 0.5f, sz = 1.5f;
                const float* p = &pixels[(y * 4 + x) * 4];
                const std::string at = std::to_string(x) + "," + std::to_string(y);
                expect_half_near(p[0], 0.5f * std::max(sx, 1.0f), at);
                expect_half_near(p[1], 0.25f * std::max(sy, 1.0f), at);
                expect_half_near(p[2], 0.125f * std::max(sz, 1.0f), at);
            }
    }
}

TEST_F(SpirvToneMapGpu, HighlightsFollowTheFormula) {
    const std::vector<float> lut = {0.95f, 0.97f, 1.0f, 1.0f};
    const float peak = 4.0f;
    for (SpvEnv env : kEnvs) {
        Words out;
        ASSERT_TRUE(make_hdr_tonemap(qorn_test::glsl(scale_bias_shader(), "frag", env), peak, out));
        const auto pixels = render(out, env, lut);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                // Blue is fixed at 1.5, so mx is 1.5 except in the last row or column, where it is
                // 1.75.
                const float s[3] = {(x + 0.5f) * 0.5f, (y + 0.5f) * 0.5f, 1.5f};
                const float mx = std::max({s[0], s[1], s[2]});
                const float e = std::max(mx - 1.0f, 0.0f);
                // Rises from 0 towards peak - 1 without reaching it, which keeps the gain under
                // peak. With e = 0.5 and peak 4, h is about 0.46.
                const float h = (peak - 1.0f) * (1.0f - std::exp(e * (-1.0f / (peak - 1.0f))));
                const float c = std::max({lut[0], lut[1], lut[2]});
                // A smoothstep over lookup maxima from 0.9 to 1.0 limits the boost to bright
                // results. This lut has a maximum of 1.0, so w is about 1 and red becomes roughly
                // 0.95 * 1.46 = 1.39.
                const float t = std::clamp((c - 0.9f) / 0.1f, 0.0f, 1.0f);
                const float w = t * t * (3.0f - 2.0f * t);
                const float g = h * w + 1.0f;
                const float* p = &pixels[(y * 4 + x) * 4];
                for (int k = 0; k < 3; ++k)
                    expect_half_near(p[k], lut[k] * g, std::to_string(x) + "," + std::to_string(y));
            }
    }
}

} // namespace
