// The float atomic add pass: which compare-and-swap loops it converts, what it leaves, and on
// lavapipe 4096 invocations adding 1.0 give exactly 4096.0 before and after.
#include "gfx/spirv/float_atomic.h"
#include "spirv_test_util.h"

using namespace zelk::gfx::spirv;
using namespace spirv_test;
using qorn_test::SpvEnv;

namespace {

// `buffers` declares B (binding 0); `adds` is a list of statements, each calling add(...).
std::string cas_shader(const std::string& buffers, const std::string& adds, const std::string& extra = "",
                       const std::string& step = "floatBitsToUint(expected + value)") {
    // The buffer holds float bits in uints. The swap stores the new bits only if the word still
    // equals `expected`, and returns what was there: equal means the add went in, otherwise the
    // loop retries from the returned value. The test compares bits, not floats. `extra` goes ahead
    // of the layouts because #extension lines must precede other declarations, and `step` replaces
    // the expression for the new value.
    return "#version 450\n" + extra + "layout(local_size_x = 64) in;\n" + buffers + R"(
void add_at(uint i, float value) {
    float old = uintBitsToFloat(b.v[i]);
    for (;;) {
        float expected = old;
        uint prev = atomicCompSwap(b.v[i], floatBitsToUint(expected), )" +
           step + R"();
        if (prev == floatBitsToUint(expected)) break;
        old = uintBitsToFloat(prev);
    }
}
void main() {
)" + adds + "}\n";
}

const char* kBuffer = "layout(std430, set = 0, binding = 0) buffer B { uint v[]; } b;\n";

// lines_with ends each matching line with a newline, so counting newlines counts matches, and no
// match gives 0.
size_t count_lines(const std::string& text, const std::string& needle) {
    const std::string l = qorn_test::lines_with(text, needle);
    return static_cast<size_t>(std::count(l.begin(), l.end(), '\n'));
}

// Copies the five header words, then the instructions one by one, leaving out those whose first
// word (length and opcode) and third word match. Zero for `w1_or_any` matches any second word,
// which works because 0 is not a valid id. The module must be well formed, as the walk advances by
// each instruction's own word count.
Words without_instruction(const Words& module, uint32_t first, uint32_t w1_or_any, uint32_t w2) {
    Words out(module.begin(), module.begin() + 5);
    for (size_t at = 5; at < module.size();) {
        const uint32_t n = module[at] >> 16;
        // The length check comes before the two operand reads, so a short instruction at the end
        // is not read past.
        const bool drop = module[at] == first && n >= 3 && (w1_or_any == 0 || module[at + 1] == w1_or_any) &&
                          module[at + 2] == w2;
        if (!drop) out.insert(out.end(), module.begin() + at, module.begin() + at + n);
        at += n;
    }
    return out;
}

TEST(SpirvFloatAtomic, ConvertsAndRefuses) {
    for (SpvEnv env : kEnvs) {
        SCOPED_TRACE(env == SpvEnv::v13 ? "1.3" : "1.5");
        const Words one = qorn_test::glsl(cas_shader(kBuffer, "    add_at(0u, 1.0);\n"), "comp", env);
        Words out;
        ASSERT_EQ(float_add_to_atomic(one, out), 1u);
        EXPECT_VALID_SPIRV(out, env);
        std::string dis = qorn_test::disassemble(out);
        EXPECT_EQ(count_lines(dis, "OpAtomicFAddEXT"), 1u);
        EXPECT_EQ(count_lines(dis, "OpCapability AtomicFloat32AddEXT"), 1u);
        const std::string entry = qorn_test::lines_with(dis, "OpEntryPoint");
        const std::string old_entry = qorn_test::lines_with(qorn_test::disassemble(one), "OpEntryPoint");
        // The new float view is a storage buffer variable. In 1.3 the interface holds just inputs
        // and outputs, so there the entry point must stay the same.
        EXPECT_EQ(entry != old_entry, env == SpvEnv::v15) << "1.4 and later list the view";

        // Two loops on one buffer: one view, two adds (the helper is called twice but holds one loop:
        // write the loop twice by using two helpers).
        std::string two = cas_shader(kBuffer, "    add_at(0u, 1.0);\n    add_at2(1u, 2.0);\n");
        // Cuts out the helper's text, from its signature up to main, so that a renamed copy can be
        // put in front of main.
        const std::string helper =
            two.substr(two.find("void add_at("), two.find("void main()") - two.find("void add_at("));
        std::string helper2 = helper;
        // The first "add_at(" in the copy is the function's own name. Its 7 characters are
        // replaced, giving the add_at2 that main already calls.
        helper2.replace(helper2.find("add_at("), 7, "add_at2(");
        two.insert(two.find("void main()"), helper2);
        const Words twice = qorn_test::glsl(two, "comp", env);
        ASSERT_EQ(float_add_to_atomic(twice, out), 2u);
        EXPECT_VALID_SPIRV(out, env);
        dis = qorn_test::disassemble(out);
        EXPECT_EQ(count_lines(dis, "OpAtomicFAddEXT"), 2u);
        // One runtime array is the original uint one and the other the float view, which both adds
        // share.
        EXPECT_EQ(count_lines(dis, "OpTypeRuntimeArray"), 2u) << "one float view";

        // Already has the capability and extension (a native float add elsewhere).
        const Words native = qorn_test::glsl(
            cas_shader(kBuffer +
                           std::string("layout(std430, set = 0, binding = 1) buffer F { float f[]; } fb;\n"),
                       "    add_at(0u, 1.0);\n    atomicAdd(fb.f[0], 1.0);\n",
                       "#extension GL_EXT_shader_atomic_float : require\n"),
            "comp", env);
        // The native atomicAdd on `fb` is already a float add, so the count covers just the
        // converted loop. The checks below make sure the capability and the extension are not
        // declared a second time.
        ASSERT_EQ(float_add_to_atomic(native, out), 1u);
        EXPECT_VALID_SPIRV(out, env);
        dis = qorn_test::disassemble(out);
        EXPECT_EQ(count_lines(dis, "OpCapability AtomicFloat32AddEXT"), 1u);
        EXPECT_EQ(count_lines(dis, "SPV_EXT_shader_atomic_float_add"), 1u);

        struct Refusal {
            const char* name;
            Words module;
        };
        // Each module breaks one thing the pass relies on. In "local stored between", multiplying
        // by 1.0 looks harmless but still stores to `expected` while the swap's arguments are
        // being built. The last one takes the good module and strips the four-word DescriptorSet
        // decorations, whatever their target.
        const Refusal refusals[] = {
            {"two members",
             qorn_test::glsl(
                 cas_shader("layout(std430, set = 0, binding = 0) buffer B { uint n; uint v[]; } b;\n",
                            "    add_at(0u, 1.0);\n"),
                 "comp", env)},
            {"an int array", qorn_test::glsl(R"(#version 450
layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 0) buffer B { int v[]; } b;
void main() {
    float expected = intBitsToFloat(b.v[0]);
    int prev = atomicCompSwap(b.v[0], floatBitsToInt(expected), floatBitsToInt(expected + 1.0));
}
)",
                                             "comp", env)},
            {"local stored between",
             qorn_test::glsl(cas_shader(kBuffer, "    add_at(0u, 1.0);\n", "",
                                        "floatBitsToUint((expected = expected * 1.0) + value)"),
                             "comp", env)},
            {"no DescriptorSet",
             without_instruction(one, first_word(4, op::Decorate), 0, dec::DescriptorSet)},
        };
        for (const Refusal& r : refusals) {
            ASSERT_FALSE(r.module.empty()) << r.name;
            // The marker must survive: a return of 0 goes with an untouched output.
            Words untouched = {3};
            EXPECT_EQ(float_add_to_atomic(r.module, untouched), 0u) << r.name;
            EXPECT_EQ(untouched, Words{3}) << r.name;
        }
        expect_refuses_malformed(one,
                                 [](const Words& in, Words& o) { return float_add_to_atomic(in, o) > 0; });
    }
}

class SpirvFloatAtomicGpu : public GpuTest {};

TEST_F(SpirvFloatAtomicGpu, FourThousandAddsOfOneGiveExactlyFourThousand) {
    // The converted shader uses the native float add, so the device has to offer it.
    ASSERT_TRUE(gpu->device().shader_atomic_float_add);
    for (SpvEnv env : kEnvs) {
        const Words module = qorn_test::glsl(cas_shader(kBuffer, "    add_at(0u, 1.0);\n"), "comp", env);
        Words out;
        ASSERT_EQ(float_add_to_atomic(module, out), 1u);
        // The casts give both pointers one type; without them the braced list would mix const and
        // non-const pointers and not compile.
        for (const Words* shader : {static_cast<const Words*>(&module), static_cast<const Words*>(&out)}) {
            // Four zero bytes are a single float 0.0. 4096 / 64 = 64 workgroups of 64 invocations
            // make 4096 adds on that one element.
            const auto result = values_of<float>(run_compute(*shader, std::vector<uint8_t>(4, 0), 4096 / 64));
            // Exact comparison is right here: whole numbers up to 2^24 are exact in a 32-bit
            // float, so a single lost add would show as 4095.
            EXPECT_EQ(result[0], 4096.0f) << (shader == &module ? "before" : "after");
        }
    }
}

} // namespace
