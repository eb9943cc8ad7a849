// The integer-fetch retype: which images qualify, what the rewrite refuses, and on lavapipe a
// 3D R32G32B32A32_UINT image fetched through a float sampler3D comes through bit-exact.
#include "gfx/spirv/int_fetch_retype.h"
#include "spirv_test_util.h"
#include "support/log_capture.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

// A compute shader over a 3D float image at set 0 binding 1; `body` reads it into `r` (uvec4).
std::string fetch_shader(const std::string& body, const std::string& image_decl = "uniform sampler3D vol") {
    // Four invocations each read the texel at x = 0 to 3 and write its components to four
    // consecutive words: x = 2 fills words 8 to 11. `body` can use `p` and must set `r`, and a
    // replaced `image_decl` has to keep the name `vol`, since the bodies refer to it.
    return "#version 450\nlayout(local_size_x = 4) in;\nlayout(std430, set = 0, binding = 0) buffer B { uint "
           "v[]; } b;\n"
           "layout(set = 0, binding = 1) " +
           image_decl +
           ";\nvoid main() {\n    ivec3 p = ivec3(gl_GlobalInvocationID.x, 0, 0);\n"
           "    uvec4 r;\n" +
           body +
           "    b.v[p.x * 4 + 0] = r.x; b.v[p.x * 4 + 1] = r.y; b.v[p.x * 4 + 2] = r.z; b.v[p.x * 4 + 3] = "
           "r.w;\n}\n";
}

// Four separate fetches, each reduced to one component that goes straight into a bitcast, three to
// uint and one to int. The number of fetches matters to the bitcast and id counts checked further
// down.
const char* kBitsOnly = "    r.x = floatBitsToUint(texelFetch(vol, p, 0).x);\n    r.y = "
                        "floatBitsToUint(texelFetch(vol, p, 0).y);\n"
                        "    r.z = floatBitsToUint(texelFetch(vol, p, 0).z);\n    r.w = "
                        "uint(floatBitsToInt(texelFetch(vol, p, 0).w));\n";

// The image is fetched in main and also passed to a function: found by the scan, declined by the rewrite.
const char* kPassedToFunction = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 0) buffer B { uint v[]; } b;
layout(set = 0, binding = 1) uniform sampler3D vol;
uint read(sampler3D s) { return floatBitsToUint(texelFetch(s, ivec3(0), 0).x); }
void main() { b.v[0] = read(vol) + floatBitsToUint(texelFetch(vol, ivec3(0), 0).x); }
)";

TEST(SpirvIntFetch, WhichImagesQualify) {
    struct Case {
        const char* name;
        std::string source;
        bool found;
    };
    // An image qualifies when it is 3D and its fetched components are seen just as bits. One
    // filtered sample rules it out, and so does arithmetic on a component. Bitcasting the whole
    // vector is turned down as well, although it reads nothing but bits: the scan looks for single
    // components.
    const Case cases[] = {
        {"fetched, components only bitcast", fetch_shader(kBitsOnly), true},
        {"also sampled",
         fetch_shader(std::string(kBitsOnly) + "    r.x += uint(texture(vol, vec3(0.5)).x);\n"), false},
        {"a 2D image",
         fetch_shader("    r = uvec4(floatBitsToUint(texelFetch(vol, p.xy, 0).x));\n",
                      "uniform sampler2D vol"),
         false},
        {"a fetch used whole",
         fetch_shader("    vec4 t = texelFetch(vol, p, 0);\n    r = floatBitsToUint(t);\n"), false},
        {"a component used as a float", fetch_shader("    r = uvec4(texelFetch(vol, p, 0).x * 2.0);\n"),
         false},
    };
    for (SpvEnv env : kEnvs)
        for (const Case& c : cases) {
            const Words module = qorn_test::glsl(c.source, "comp", env);
            ASSERT_FALSE(module.empty()) << c.name;
            const auto found = find_int_fetch_images(module);
            EXPECT_EQ(found.size(), c.found ? 1u : 0u) << c.name;
            if (c.found && !found.empty()) {
                // Set 0, binding 1, and 0 for unsigned: the scan asks for uint even though one
                // component is read through floatBitsToInt.
                EXPECT_EQ(found[0], (RetypeRequest{0, 1, 0}));
            }
        }
}

TEST(SpirvIntFetch, RewriteRefusals) {
    const Words good = qorn_test::glsl(fetch_shader(kBitsOnly), "comp", SpvEnv::v13);
    const Words passed = qorn_test::glsl(kPassedToFunction, "comp", SpvEnv::v13);
    struct Case {
        const char* name;
        // A reference, so `good` and `passed` must outlive the table.
        const Words& module;
        std::vector<RetypeRequest> requests;
    };
    // One bad request is enough to decline the call. The duplicate pair asks for both uint and int
    // on the same variable, which cannot both hold. Binding 0 exists but is the storage buffer.
    const Case cases[] = {
        {"no request", good, {}},
        {"a binding the module does not declare", good, {{0, 7, 0}}},
        {"two requests for one variable", good, {{0, 1, 0}, {0, 1, 1}}},
        {"the image passed to a function", passed, {{0, 1, 0}}},
        {"not an image", good, {{0, 0, 0}}},
    };
    for (const Case& c : cases) {
        Words out = {7};
        EXPECT_FALSE(retype_sampled_images(c.module, c.requests, out)) << c.name;
        EXPECT_EQ(out, Words{7}) << c.name;
    }
    // The request itself is valid for the undamaged module, so it is not a reason for refusal
    // here.
    expect_refuses_malformed(good, [](const Words& in, Words& out) {
        return retype_sampled_images(in, {{0, 1, 0}}, out);
    });
}

TEST(SpirvIntFetch, SignedRetypeReusesTheModulesInt) {
    for (SpvEnv env : kEnvs) {
        const Words module = qorn_test::glsl(fetch_shader(kBitsOnly), "comp", env);
        for (uint8_t is_signed : {0, 1}) {
            Words out;
            ASSERT_TRUE(retype_sampled_images(module, {{0, 1, is_signed}}, out));
            EXPECT_VALID_SPIRV(out, env);
            const std::string dis = qorn_test::disassemble(out);
            const std::string ints = qorn_test::lines_with(dis, "OpTypeInt 32 ");
            // The module has both ints already (int coordinates, uint buffer): none is added.
            EXPECT_EQ(std::count(ints.begin(), ints.end(), '\n'), 2) << ints;
            // Finds the line of the wanted signedness, then steps back to its '%' and takes the
            // text up to the next space: "%6 = OpTypeInt 32 0" gives "%6".
            const size_t at = ints.find(is_signed ? " 32 1" : " 32 0");
            const std::string int_id =
                ints.substr(ints.rfind('%', at), ints.find(' ', ints.rfind('%', at)) - ints.rfind('%', at));
            // The sampled type comes first among the image type's operands, so the id followed by
            // 3D shows that the image now yields that integer.
            const std::string images = qorn_test::lines_with(dis, "OpTypeImage " + int_id + " 3D");
            EXPECT_FALSE(images.empty()) << dis;
            // Every fetch now yields an integer vector with a bitcast back to the old float vector id:
            // one new id per fetch, plus the integer image and sampled image, their pointer and vector.
            const std::string bitcasts = qorn_test::lines_with(dis, "OpBitcast");
            // The shader's own floatBitsToUint and floatBitsToInt calls are bitcasts already, so
            // only the growth over the original says what the rewrite added.
            const std::string old_bitcasts =
                qorn_test::lines_with(qorn_test::disassemble(module), "OpBitcast");
            EXPECT_EQ(std::count(bitcasts.begin(), bitcasts.end(), '\n') -
                          std::count(old_bitcasts.begin(), old_bitcasts.end(), '\n'),
                      4);
            // The module has a uvec4 but no ivec4: the image, its sampled image and pointer, the
            // signed vector when needed, and one id per fetch.
            EXPECT_EQ(out[3], module[3] + 3 + (is_signed ? 1 : 0) + 4);
        }
    }
}

TEST(SpirvIntFetch, LogsTheFirstFewResults) {
    // The capture's own repeat limit is switched off, so the counts below show the limits of the
    // code that logs.
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    const Words good = qorn_test::glsl(fetch_shader(kBitsOnly), "comp", SpvEnv::v13);
    // Found by the scan, declined by the rewrite: the variable is also passed to a function.
    const Words declined = qorn_test::glsl(kPassedToFunction, "comp", SpvEnv::v13);
    // Makes sure the module gets past the scan; otherwise the declined message would not be
    // reached.
    ASSERT_EQ(find_int_fetch_images(declined).size(), 1u);
    // Five rounds are more than either message is logged. The bytes are copied afresh each time
    // because retype_int_fetches works in place, and an already converted module would not be
    // converted again.
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> a = bytes_of(good), b = bytes_of(declined);
        retype_int_fetches("0123456789abcdef", a);
        retype_int_fetches("fedcba9876543210", b);
        EXPECT_EQ(b, bytes_of(declined));
    }
    // The two outcomes are limited separately: three lines for converted shaders and four for
    // declined ones, though each happened five times.
    EXPECT_EQ(log.count("shader 0123456789abcdef: 1 sampled image(s) read only as integer bits (set 0 "
                        "binding 1 first) are uint images"),
              3u);
    EXPECT_EQ(log.count("shader fedcba9876543210: integer fetch through set 0 binding 1 left as a float "
                        "image (the rewrite declined the module)"),
              4u);
}

TEST(SpirvIntFetch, SettingAndBytes) {
    const Words module = qorn_test::glsl(fetch_shader(kBitsOnly), "comp", SpvEnv::v13);
    std::vector<uint8_t> bytes = bytes_of(module);
    retype_int_fetches("0123456789abcdef", bytes);
    EXPECT_NE(bytes, bytes_of(module));
    EXPECT_VALID_SPIRV(values_of<uint32_t>(bytes), SpvEnv::v13);
    // One byte short, the length is no longer a multiple of four and cannot be a list of SPIR-V
    // words; the bytes must come back as they were.
    std::vector<uint8_t> odd = bytes_of(module);
    odd.pop_back();
    const auto kept = odd;
    retype_int_fetches("x", odd);
    EXPECT_EQ(odd, kept);
}

class SpirvIntFetchGpu : public GpuTest {};

TEST_F(SpirvIntFetchGpu, UintTexelsReachTheShaderBitExact) {
    // Sixteen words at four per texel make four texels in a row, one for each invocation.
    const std::vector<uint32_t> texels = {
        0x7FC00001, 0xFFFFFFFF, 0x00000001, 0x80000000, 0x3F800000, 0x12345678, 0xDEADBEEF, 0x7F800000,
        0,          1,          2,          3,          0xFF800001, 0x00800000, 0xCAFEF00D, 42};
    for (SpvEnv env : kEnvs) {
        const Words module = qorn_test::glsl(fetch_shader(kBitsOnly), "comp", env);
        Words out;
        // The scan's result is passed straight on as the request list, so this covers the two
        // steps together.
        ASSERT_TRUE(retype_sampled_images(module, find_int_fetch_images(module), out));
        qorn_test::GpuDispatch job;
        job.shader = out;
        job.bindings.push_back(storage_binding(0, 0, std::vector<uint8_t>(texels.size() * 4, 0)));
        qorn_test::GpuBinding vol;
        // The rewrite changes what the image yields, not how it is bound: the descriptor is still
        // a combined image sampler, while the view has an integer format to match the shader's new
        // integer type.
        vol.set = 0, vol.binding = 1, vol.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        vol.image.type = VK_IMAGE_TYPE_3D;
        vol.image.view_type = VK_IMAGE_VIEW_TYPE_3D;
        vol.image.format = VK_FORMAT_R32G32B32A32_UINT;
        vol.image.width = 4;
        vol.image.texels = bytes_of(texels);
        job.bindings.push_back(vol);
        std::string error;
        ASSERT_TRUE(gpu->dispatch(job, &error)) << error;
        // Texel x lands in words 4x to 4x + 3, so the buffer should equal the upload word for
        // word. Comparing as uint keeps the check on bits, where a float comparison would treat
        // some patterns as unequal to themselves.
        EXPECT_EQ(values_of<uint32_t>(job.bindings[0].data), texels);
    }
}

} // namespace
