// Module making: the fix-up chain, the content hash and subgroup traits, replacement files, the
// 64-bit float rule on GPUs without them, and one plain module per shader across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "gfx/nvn/shaders/module_device_fixture.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "support/gpu_harness.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/spirv_kit.h"

using namespace zelk::nvn;
using qorn_test::LogCapture;
using qorn_test::SpvEnv;
namespace fs = std::filesystem;

namespace {

// Both outputs, gl_Position and c, are written here. The replacement test also relies on this
// shader passing through unchanged once init_outputs is off.
const char* kVertex = R"(#version 450
layout(location = 0) in vec4 p;
layout(location = 0) out vec4 c;
void main() { gl_Position = p; c = p; })";
// The output at location 2 is declared but never stored to, so a store to it in the result can
// only come from the chain.
const char* kVertexUnwritten = R"(#version 450
layout(location = 0) in vec4 p;
layout(location = 2) out vec4 unwritten;
void main() { gl_Position = p; })";
const char* kFragment = R"(#version 450
layout(location = 0) in vec4 c;
layout(location = 0) out vec4 o;
layout(location = 1) out vec4 unwritten;
void main() { o = c; })";
// "precise" makes the compiler mark the multiply and the add as not to be contracted, which gives
// relax_exact something to drop. The local size leaves out z, and the traits test expects that to
// be read as 1.
const char* kCompute = R"(#version 450
layout(local_size_x = 4, local_size_y = 2) in;
layout(std430, set = 0, binding = 0) buffer B { float v[]; } b;
void main() { precise float x = b.v[gl_LocalInvocationIndex] * 2.0 + 1.0; b.v[gl_LocalInvocationIndex] = x; })";
// A float add built from a compare-and-swap on uint bits, the pattern the chain replaces by one
// native atomic add. If two invocations both read 2.0, one stores 3.0; the other gets the bits of
// 3.0 back, sees they differ from its expected 2.0, and tries again with 3.0 to store 4.0. The
// test for success compares bits, not float values.
const char* kCasAdd = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) buffer B { uint v[]; } b;
void add_at(uint i, float value) {
    float old = uintBitsToFloat(b.v[i]);
    for (;;) {
        float expected = old;
        uint prev = atomicCompSwap(b.v[i], floatBitsToUint(expected), floatBitsToUint(expected + value));
        if (prev == floatBitsToUint(expected)) break;
        old = uintBitsToFloat(prev);
    }
}
void main() { add_at(0, 1.0); })";
// packDouble2x32 takes the low word first, so (0, 0x3FF00000) is the double 1.0 and an element of
// 3 becomes 3 * 3 + 1 = 10. The constant arrives as two 32-bit halves of a double, so narrowing
// the types alone would not keep its value.
const char* kDouble = R"(#version 450
layout(local_size_x = 16) in;
layout(std430, set = 0, binding = 0) buffer B { float v[]; } b;
void main() {
    uint i = gl_GlobalInvocationID.x;
    double one = packDouble2x32(uvec2(0u, 0x3FF00000u));
    double d = double(b.v[i]);
    b.v[i] = float(d * d + one);
})";
// Uses a vector of doubles, which the lowering turns down, while the scalar doubles of kDouble are
// accepted.
const char* kDoubleVector = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 0) buffer B { float v[]; } b;
void main() { dvec2 d = dvec2(b.v[0], b.v[1]); b.v[0] = float(d.x + d.y); })";
// The one shader in the corpus that uses a subgroup operation, so the one whose module hash is
// expected to carry the extra constant.
const char* kSubgroup = R"(#version 450
#extension GL_KHR_shader_subgroup_basic : require
layout(local_size_x = 32) in;
layout(std430, set = 0, binding = 0) buffer B { uint v[]; } b;
void main() { if (subgroupElect()) b.v[0] = 1u; })";

class ShaderModules : public shader_test::ModuleDeviceTest {
  protected:
    // Returns the SPIR-V words, or an empty vector with a test failure that shows the source. The
    // check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
    std::vector<uint32_t> compile(const char* src, const char* stage, SpvEnv env = SpvEnv::v13) {
        auto w = qorn_test::glsl(src, stage, env);
        EXPECT_FALSE(w.empty()) << src;
        return w;
    }
};

// Counts the instructions with one opcode by walking the word stream. Each instruction starts with
// a word that holds its length in words in the high half and its opcode in the low half:
// 0x00020011 is opcode 17, two words long.
size_t count_op(const std::vector<uint32_t>& w, uint32_t opcode) {
    size_t n = 0;
    // The walk starts after the five-word SPIR-V header. A length of zero ends it, since adding
    // zero would keep the loop on the same word for ever.
    for (size_t i = 5; i < w.size() && (w[i] >> 16);) {
        if ((w[i] & 0xFFFF) == opcode) ++n;
        i += w[i] >> 16;
    }
    return n;
}

} // namespace

TEST_F(ShaderModules, EveryCorpusModuleGoesThroughTheChainAndIsCreated) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    // The value is a name prefix, so of the corpus names below only "cmp0000000000000" is
    // selected.
    zelk::set_setting("nvn", "relax_exact", "cmp");
    zelk::set_setting("nvn", "no_unroll", "all");
    struct Case {
        const char* src;
        const char* stage;
        const char* name;
    } corpus[] = {{kVertex, "vert", "vtx0000000000000"},  {kFragment, "frag", "frg0000000000000"},
                  {kCompute, "comp", "cmp0000000000000"}, {kCasAdd, "comp", "cas0000000000000"},
                  {kDouble, "comp", "dbl0000000000000"},  {kSubgroup, "comp", "sub0000000000000"}};
    // Each shader runs as SPIR-V 1.3 and as 1.5, twelve modules in all. The versions differ in
    // their rules: from 1.4 on, an entry point has to list all the global variables it uses, not
    // just inputs and outputs, so a step that adds or removes one must keep that list right.
    for (SpvEnv env : {SpvEnv::v13, SpvEnv::v15}) {
        for (const Case& c : corpus) {
            std::vector<uint32_t> in = compile(c.src, c.stage, env);
            // The chain runs here on its own and again inside make_shader_module, which gets the
            // untouched input. The hash check below therefore also needs the chain to give the
            // same words both times.
            std::vector<uint32_t> out = fix_up_module(in, c.name);
            ASSERT_FALSE(out.empty()) << c.name;
            EXPECT_EQ(qorn_test::validate(out, env), "") << c.name;
            VkShaderModule m = make_shader_module(in, c.name);
            ASSERT_NE(m, VK_NULL_HANDLE) << c.name;
            uint64_t h = 0;
            ASSERT_TRUE(module_hash(m, h));
            ModuleTraits t;
            ASSERT_TRUE(module_traits(m, t));
            // The hash kept for a module is that of the fixed-up words, not of the input. A module
            // that uses subgroups has a constant XORed in, so its hash differs from the plain
            // content hash of the same words.
            uint64_t expect = module_content_hash(out) ^ (t.uses_subgroups ? 0x6775657374333201ull : 0);
            EXPECT_EQ(h, expect) << c.name;
            // The test owns the handle it was given and destroys it straight through the driver
            // entry point.
            zelk::gfx::vk_entry_points.vkDestroyShaderModule(gpu->device().device, m, nullptr);
        }
    }
    // What the chain did: outputs initialised, the float add made native, relax only by prefix.
    EXPECT_TRUE(log.has("float adds to buffers: native atomic adds"));
    EXPECT_TRUE(log.has("cas0000000000000: 1 float add loop(s) to a buffer are native atomic adds"));
    EXPECT_TRUE(log.has("cmp0000000000000: ") && log.has("exact-maths marks dropped ([nvn] relax_exact)"));
    EXPECT_FALSE(log.has("vtx0000000000000: 1 exact-maths"));
    // Opcode 62 is OpStore. The check asks for more stores than before rather than an exact
    // number, so it does not depend on how many outputs are initialised. The null name shows that
    // the chain also runs for a module without one.
    std::vector<uint32_t> vert = compile(kVertexUnwritten, "vert");
    EXPECT_GT(count_op(fix_up_module(vert, nullptr), 62),
              count_op(vert, 62)); // OpStore of the unwritten output
}

TEST_F(ShaderModules, ContentHashTraitsAndSalt) {
    std::vector<uint32_t> sub = compile(kSubgroup, "comp");
    ModuleTraits t = scan_module_traits(sub);
    EXPECT_EQ(t.uses_subgroups, 1);
    EXPECT_EQ(t.local_size_x, 32u);
    ModuleTraits c = scan_module_traits(compile(kCompute, "comp"));
    EXPECT_EQ(c.uses_subgroups, 0);
    EXPECT_EQ(c.local_size_x, 4u);
    EXPECT_EQ(c.local_size_y, 2u);
    EXPECT_EQ(c.local_size_z, 1u);
    // With no words to mix in, the result is the start constant itself.
    EXPECT_EQ(module_content_hash({}), 0x14650fb0739d0383ull);
    std::vector<uint32_t> one{7};
    // For a single word, a second constant is XORed into the start value, then the word, and the
    // product is cut to 64 bits by unsigned overflow. Exact values are pinned here, so a change to
    // a constant or to the order of the steps fails the test.
    EXPECT_EQ(module_content_hash(one),
              ((0x9e3779b97f4a7c15ull ^ 0x14650fb0739d0383ull) ^ 7) * 0x100000001b3ull);
}

// SPIR-V strings end in a zero byte and are padded to whole words. "abc" and its terminator fill
// exactly one word, and the instruction word makes two.
TEST_F(ShaderModules, SaltOfThreeCharactersIsATwoWordInstruction) {
    zelk::set_setting("nvn", "spirv_salt", "abc");
    // With the initialising of outputs off, the growth in size measured below comes from the salt
    // alone.
    zelk::set_setting("nvn", "init_outputs", "false");
    std::vector<uint32_t> in = compile(kCompute, "comp");
    std::vector<uint32_t> out = fix_up_module(in, nullptr);
    // Opcode 4 is OpSourceExtension, an instruction without effect on what the shader does.
    // Exactly one is added.
    EXPECT_EQ(count_op(out, 4), count_op(in, 4) + 1);
    EXPECT_EQ(out.size(), in.size() + 2);
    // SPIR-V fixes the order of a module's sections, so validation also shows that the instruction
    // went in at an allowed place.
    EXPECT_EQ(qorn_test::validate(out, SpvEnv::v13), "");
    EXPECT_NE(qorn_test::disassemble(out).find("OpSourceExtension \"abc\""), std::string::npos);
}

// The boundary case: four characters and the zero byte are five bytes, padded to two words, so the
// instruction takes three. Leaving out the terminator would give two words and an unterminated
// string.
TEST_F(ShaderModules, SaltOfFourCharactersIsAThreeWordInstruction) {
    zelk::set_setting("nvn", "spirv_salt", "abcd");
    zelk::set_setting("nvn", "init_outputs", "false");
    std::vector<uint32_t> in = compile(kCompute, "comp");
    std::vector<uint32_t> out = fix_up_module(in, nullptr);
    EXPECT_EQ(out.size(), in.size() + 3);
    EXPECT_EQ(qorn_test::validate(out, SpvEnv::v13), "");
}

TEST_F(ShaderModules, Float64CapabilityWithoutTypeIsDroppedEverywhere) {
    std::vector<uint32_t> in = compile(kCompute, "comp");
    // Insert OpCapability Float64 after the first capability.
    std::vector<uint32_t> with = in;
    // Index 7 is the five header words plus the two words of the first capability. The inserted
    // pair is OpCapability (opcode 17, two words) with operand 10, Float64.
    with.insert(with.begin() + 7, {(2u << 16) | 17u, 10u});
    zelk::set_setting("nvn", "init_outputs", "false");
    std::vector<uint32_t> out = fix_up_module(with, nullptr);
    // Word-for-word equality: the capability goes and nothing else in the module moves or changes.
    EXPECT_EQ(out, in);
}

TEST_F(ShaderModules, Float64OnAGpuWithoutThemIsLoweredOrNotMade) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    // The second field says whether the device has 64-bit floats. It is forced to false here, so
    // the lowering is tested even on a GPU that has them, while the handle and the atomic-add
    // field stay real.
    set_module_device({gpu->device().device, false, gpu->device().shader_atomic_float_add});
    std::vector<uint32_t> lowered = fix_up_module(compile(kDouble, "comp"), "dbl0000000000000");
    ASSERT_FALSE(lowered.empty());
    // SPIR-V does not allow the same float type to be declared twice. The lowered doubles must
    // therefore share the 32-bit type the buffer already uses, which leaves one declaration
    // instead of two.
    EXPECT_EQ(count_op(lowered, 22 /*OpTypeFloat*/), 1u);
    EXPECT_EQ(qorn_test::validate(lowered, SpvEnv::v13), "");
    EXPECT_TRUE(log.has("dbl0000000000000: 64-bit floats made 32-bit for this GPU"));
    // A form the lowering refuses: the warning, and no module for this device.
    EXPECT_EQ(make_shader_module(compile(kDoubleVector, "comp"), "dvc0000000000000"), VK_NULL_HANDLE);
    EXPECT_TRUE(log.has("dvc0000000000000 uses 64-bit floats, which this GPU lacks"));
}

// A replacement is found by shader name and by the module's length in words, as
// "<name>_<words>.spv". A shader that has some file in the folder but none that fits gets its own
// module written there as "<name>_<words>.orig.spv".
TEST_F(ShaderModules, ReplacementFilesByNameAndSize) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    fs::path dir = qorn_test::scratch_dir("replace");
    zelk::set_setting("nvn", "shader_replace_dir", dir.string());
    // Needed for the comparisons below, which expect a module without a replacement to come back
    // exactly as it went in.
    zelk::set_setting("nvn", "init_outputs", "false");
    std::vector<uint32_t> vert = compile(kVertex, "vert"), comp = compile(kCompute, "comp");
    const std::string key = "aaaaaaaaaaaaaaaa";
    // The file name carries the length of the vertex module but the file holds the compute module,
    // so the result shows which of the two was used.
    qorn_test::write_words(dir / (key + "_" + std::to_string(vert.size()) + ".spv"), comp);
    // "x_y" is not a length, so this file matches no module, yet it still makes the shader count
    // as listed.
    qorn_test::write_words(dir / ("bbbbbbbbbbbbbbbb_x_y.spv"), comp);
    // Sixteen bytes are whole words, but only four of them, fewer than the five of a SPIR-V
    // header.
    std::ofstream(dir / ("cccccccccccccccc_" + std::to_string(vert.size()) + ".spv"), std::ios::binary)
        << "0123456789abcdef";
    // Twenty-two bytes would be long enough for a header but are not a whole number of words.
    std::ofstream(dir / ("dddddddddddddddd_" + std::to_string(vert.size()) + ".spv"), std::ios::binary)
        << std::string(22, 'x');
    EXPECT_EQ(fix_up_module(vert, key.c_str()), comp);
    EXPECT_TRUE(log.has("module of " + std::to_string(vert.size()) + " words replaced by"));
    // 16 bytes and 4n+2 bytes count as missing: the module as it arrived is written beside.
    for (const char* name : {"cccccccccccccccc", "dddddddddddddddd", "bbbbbbbbbbbbbbbb"}) {
        EXPECT_EQ(fix_up_module(vert, name), vert) << name;
        EXPECT_TRUE(fs::exists(dir / (std::string(name) + "_" + std::to_string(vert.size()) + ".orig.spv")))
            << name;
    }
    // Files of a wrong size are treated as absent and do not get the message for a bad module,
    // which is tested at the end.
    EXPECT_FALSE(log.has("is not a SPIR-V module"));
    EXPECT_TRUE(log.has("files for 4 shader(s)"));
    EXPECT_EQ(fix_up_module(vert, "eeeeeeeeeeeeeeee"), vert); // not in the folder: nothing written
    EXPECT_FALSE(fs::exists(dir / ("eeeeeeeeeeeeeeee_" + std::to_string(vert.size()) + ".orig.spv")));
    // The 17th miss of a listed shader writes and logs nothing.
    for (int i = 0; i < 20; ++i) {
        std::vector<uint32_t> grown = vert;
        for (int k = 0; k <= i; ++k)
            grown.push_back((1u << 16) | 0u); // OpNop
        fix_up_module(grown, key.c_str());
    }
    // The count covers the whole capture, from the start of the test.
    EXPECT_EQ(log.count("written as"), 16u);
    // The length is right and only the first word, the SPIR-V magic number, is wrong, so this file
    // gets past the size checks and is refused for its content. It is added after the folder has
    // been in use, so finding it takes a new look at the folder.
    std::vector<uint32_t> bad = comp;
    bad[0] = 0x12345678;
    qorn_test::write_words(dir / ("ffffffffffffffff_" + std::to_string(vert.size()) + ".spv"), bad);
    EXPECT_EQ(fix_up_module(vert, "ffffffffffffffff"), vert);
    EXPECT_TRUE(log.has("is not a SPIR-V module, not used"));
}

namespace {
std::atomic<int> g_creates{0};
// Stands in for the driver's function. It leaves the output handle untouched, so the caller has to
// go by the result code, which is the -2 in the expected log line.
VKAPI_ATTR VkResult VKAPI_CALL failing_create(VkDevice, const VkShaderModuleCreateInfo*,
                                              const VkAllocationCallbacks*, VkShaderModule*) {
    ++g_creates;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
} // namespace

TEST_F(ShaderModules, PlainModulesAreMadeOncePerShaderAcrossThreads) {
    std::vector<std::unique_ptr<ShaderInfo>> shaders;
    for (const char* src : {kVertex, kFragment}) {
        auto s = std::make_unique<ShaderInfo>();
        // Comparing pointers is enough, because the loop runs over these same two pointers.
        s->words = compile(src, src == kVertex ? "vert" : "frag");
        s->key = src == kVertex ? "1111111111111111" : "2222222222222222";
        shaders.push_back(std::move(s));
    }
    // Each thread writes only its own row, and the rows are read after the joins, so the array
    // needs no lock.
    VkShaderModule got[8][2] = {};
    std::vector<std::thread> threads;
    // Even threads ask for the vertex shader first and odd ones for the fragment shader, so four
    // threads compete for each first creation.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2; ++i)
                got[t][i] = module_for(shaders[(t + i) % 2].get());
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 2; ++i) {
            EXPECT_NE(got[t][i], VK_NULL_HANDLE);
            // A later call returns the handle every thread got, so one module was made per shader
            // and kept.
            EXPECT_EQ(got[t][i], module_for(shaders[(t + i) % 2].get()));
        }
    EXPECT_NE(module_for(shaders[0].get()), module_for(shaders[1].get()));
    EXPECT_EQ(module_for(nullptr), VK_NULL_HANDLE);

    // A failed creation is cached: no second driver call for that shader.
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    zelk::gfx::override_vk_entry("vkCreateShaderModule",
                                 reinterpret_cast<PFN_vkVoidFunction>(&failing_create));
    // A new ShaderInfo is needed, since shaders[0] already has its module. It has the same words,
    // so the driver call counted below also shows that modules are kept per ShaderInfo and not
    // shared by content.
    auto failing = std::make_unique<ShaderInfo>();
    failing->words = shaders[0]->words;
    failing->key = "3333333333333333";
    EXPECT_EQ(module_for(failing.get()), VK_NULL_HANDLE);
    EXPECT_EQ(module_for(failing.get()), VK_NULL_HANDLE);
    EXPECT_EQ(g_creates.load(), 1);
    EXPECT_TRUE(log.has("vkCreateShaderModule failed (-2) for 3333333333333333"));
    zelk::gfx::override_vk_entry("vkCreateShaderModule", nullptr);
}
