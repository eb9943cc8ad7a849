// SPIR-V reflection and every rewrite, in words per second over a small corpus compiled at
// start by glslangValidator, against SPIRV-Tools' spvBinaryParse of the same words (one walk
// with empty callbacks) and a memcpy of them.
#include <benchmark/benchmark.h>
#include <spirv-tools/libspirv.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "gfx/spirv/float_atomic.h"
#include "gfx/spirv/int_fetch_retype.h"
#include "gfx/spirv/interface_rewrites.h"
#include "gfx/spirv/module_fixups.h"
#include "gfx/spirv/pool_array_rewrite.h"
#include "gfx/spirv/predicted_inputs.h"
#include "gfx/spirv/reflection.h"
#include "gfx/spirv/tonemap.h"
#include "gfx/spirv/xfb_outputs.h"
#include "platform/process.h"
#include "support/run_command.h"

using namespace zelk::gfx::spirv;

namespace {

// Each benchmark passes a callable to over_corpus, which applies it to every corpus module in each
// iteration and reports the words covered. The corpus is compiled on first use, kept in memory and
// handed out as const, so the benchmarks share identical input. Rewrites go through rewrite_bench,
// which adds an output buffer that lives for the whole run. A pass meets all three shaders,
// including those that hold nothing for it to change, so its rate mixes scanning with rewriting.
const std::pair<const char*, const char*> kSources[] = {
    {"frag", R"(#version 450
layout(set = 0, binding = 0) uniform sampler s_cb0_40000000[32];
layout(set = 0, binding = 1) uniform texture2D t_cb0_40000000[32];
layout(set = 1, binding = 0) uniform U { vec4 tint; mat4 m; } u;
layout(location = 0) in vec4 uv;
layout(location = 0) out vec4 o;
void main() {
    vec4 c = vec4(0.0);
    for (int i = 0; i < 8; ++i) c += texture(sampler2D(t_cb0_40000000[i], s_cb0_40000000[i]), uv.xy + float(i) * 0.01);
    o = u.m * c * u.tint;
}
)"},
    {"comp", R"(#version 450
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) buffer B { uint v[]; } b;
layout(set = 0, binding = 1) uniform sampler3D vol;
void add_at(uint i, float value) {
    float old = uintBitsToFloat(b.v[i]);
    for (;;) {
        float expected = old;
        uint prev = atomicCompSwap(b.v[i], floatBitsToUint(expected), floatBitsToUint(expected + value));
        if (prev == floatBitsToUint(expected)) break;
        old = uintBitsToFloat(prev);
    }
}
void main() {
    ivec3 p = ivec3(gl_GlobalInvocationID);
    add_at(0u, uintBitsToFloat(floatBitsToUint(texelFetch(vol, p, 0).x)));
    double d = double(b.v[1]);
    b.v[1] = uint(d * d);
}
)"},
    {"vert", R"(#version 450
layout(location = 0) in vec4 pos;
layout(location = 1) in vec4 bits;
layout(location = 2) in vec4 uv[2];
layout(location = 0) out vec4 ouv;
layout(location = 1) flat out uint oidx;
layout(location = 2) out vec4 unwritten;
layout(set = 0, binding = 0) uniform M { mat4 m; } m;
void main() {
    gl_Position = m.m * pos;
    ouv = uv[0] + uv[1];
    oidx = floatBitsToUint(bits.x);
}
)"},
};

// The lambda runs once, on the first call. That call comes from over_corpus before its timed loop,
// so running the compiler is never part of a measurement.
std::vector<std::vector<uint32_t>>& corpus() {
    static std::vector<std::vector<uint32_t>> modules = [] {
        std::vector<std::vector<uint32_t>> out;
        const auto dir = std::filesystem::temp_directory_path() /
                         ("zelk_spirv_bench_" + std::to_string(zelk::platform::process_id()));
        std::filesystem::create_directories(dir);
        int n = 0;
        for (auto& [stage, source] : kSources) {
            // The stage serves as the file extension, giving s0.frag, s1.comp and s2.vert, because
            // glslangValidator picks the shader stage from the extension.
            const auto src = dir / ("s" + std::to_string(n++) + "." + stage);
            const auto spv = src.string() + ".spv";
            // The temporary stream is flushed and closed when the statement ends, before the
            // compiler opens the file.
            std::ofstream(src) << source;
            qorn_test::run("glslangValidator --target-env vulkan1.2 -o " + spv + " " + src.string() +
                           " >/dev/null 2>&1");
            // If the compiler failed there is no file to open, the read yields no bytes, and the
            // module is left out below. The size check in over_corpus then notices the gap.
            std::ifstream in(spv, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The division drops trailing bytes that do not fill a word: 10 bytes would give 2
            // words.
            std::vector<uint32_t> words(bytes.size() / 4);
            if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
            if (!words.empty()) out.push_back(std::move(words));
        }
        // The modules are in memory by now, so the files can go before any benchmark starts.
        std::filesystem::remove_all(dir);
        return out;
    }();
    return modules;
}

// The shared loop for passes and references alike. Calling through std::function costs the same
// indirect call per module for each of them, so the references carry that overhead too.
void over_corpus(benchmark::State& state, const std::function<void(const std::vector<uint32_t>&)>& pass) {
    size_t words = 0;
    for (auto& m : corpus())
        words += m.size();
    // An error set before the loop keeps the loop from running, so no rate is measured over a
    // partial corpus.
    if (corpus().size() != std::size(kSources))
        state.SkipWithError("glslangValidator did not build the corpus");
    for (auto _ : state)
        for (auto& m : corpus())
            pass(m);
    // words is the sum over the whole corpus, because one iteration visits each module once. With
    // 1000 words in total, 50 iterations count as 50000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(words));
    state.SetLabel("items = words");
}

void BM_memcpy(benchmark::State& state) {
    std::vector<uint32_t> copy;
    over_corpus(state, [&](const std::vector<uint32_t>& m) {
        // copy lives outside the callable and keeps its capacity, so allocation stops once it has
        // held the largest module.
        copy.resize(m.size());
        std::memcpy(copy.data(), m.data(), m.size() * 4);
        benchmark::DoNotOptimize(copy.data());
    });
}

void BM_spvBinaryParse(benchmark::State& state) {
    // One context serves the whole run; creating and destroying it stays outside the timed loop.
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_2);
    over_corpus(state, [&](const std::vector<uint32_t>& m) {
        size_t count = 0;
        // The lambda has to be captureless to convert to the C callback type, so the counter
        // travels through the user pointer. Returning SPV_SUCCESS lets the parser go on to the
        // next instruction. The null arguments leave out the header callback and the diagnostic.
        spvBinaryParse(
            ctx, &count, m.data(), m.size(), nullptr,
            [](void* user, const spv_parsed_instruction_t*) {
                ++*static_cast<size_t*>(user);
                return SPV_SUCCESS;
            },
            nullptr);
        benchmark::DoNotOptimize(count);
    });
    spvContextDestroy(ctx);
}

void BM_reflect_spirv(benchmark::State& state) {
    over_corpus(state, [](const std::vector<uint32_t>& m) {
        // A new reflection for each module keeps results from one module out of the next, and puts
        // building and destroying it into the timing.
        ShaderReflection r;
        benchmark::DoNotOptimize(reflect_spirv(m.data(), m.size(), r));
    });
}

// Runs f(module, out) over the corpus. out is reused between modules and iterations, so a pass
// that writes to it can find it already filled from the call before. Passing f's result to
// DoNotOptimize keeps the compiler from discarding the call.
template <typename F> void rewrite_bench(benchmark::State& state, F f) {
    Words out;
    over_corpus(state, [&](const std::vector<uint32_t>& m) { benchmark::DoNotOptimize(f(m, out)); });
}

void BM_drop_no_contraction(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return drop_no_contraction(m, o); });
}
void BM_mark_dont_unroll(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return mark_dont_unroll(m, o); });
}
// Only the compute source uses double, so the other two modules show what this pass costs when
// there is no 64-bit float to lower.
void BM_lower_float64_module(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return lower_float64_module(m, o); });
}
// Times three steps together: reflection, a copy of the module and the rewrite. The copy is needed
// because the corpus is const and shared, while the rewrite works on a Words of its own. Compare
// with BM_reflect_spirv to judge the share of the first step.
void BM_rewrite_pool_arrays(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words&) {
        ShaderReflection r;
        reflect_spirv(m.data(), m.size(), r);
        Words w = m;
        return rewrite_pool_arrays(w, r, PoolMarking{true, nullptr}, nullptr);
    });
}
// The search for images and the retyping are timed as one, since the second takes the result of
// the first. The compute source provides the pattern: a texelFetch whose float result is read as
// bits.
void BM_int_fetch_retype(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return retype_sampled_images(m, find_int_fetch_images(m), o); });
}
// Location 1 is the input "bits" in the vertex source, which that shader reads through
// floatBitsToUint.
void BM_retype_int_inputs(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return retype_int_inputs(m, {{1, 0}}, o); });
}
// No source declares an output at location 5; the fragment shader has location 0 and the vertex
// shader 0 to 2, so the requested output is missing from each module.
void BM_add_missing_outputs(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return add_missing_outputs(m, {{5, 0}}, o); });
}
// The vertex source declares "unwritten" at location 2 and never assigns it, which gives this pass
// an output without a value.
void BM_init_outputs_pass(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return init_outputs_pass(m, o); });
}
// The loop in add_at of the compute source, a compare-and-swap retried until the sum is stored, is
// the float addition meant for this pass.
void BM_float_add_to_atomic(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return float_add_to_atomic(m, o); });
}
void BM_predict_int_inputs(benchmark::State& s) {
    // Only the size of the prediction is returned, a plain number for DoNotOptimize; building the
    // full result is still timed.
    rewrite_bench(s, [](auto& m, Words&) { return predict_int_inputs(m).size(); });
}
void BM_find_tonemap(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return find_tonemap(m, o); });
}
void BM_make_hdr_tonemap(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return make_hdr_tonemap(m, 2.0f, o); });
}
void BM_add_xfb_outputs(benchmark::State& s) {
    rewrite_bench(s, [](auto& m, Words& o) { return add_xfb_outputs(m, o); });
}

} // namespace

BENCHMARK(BM_memcpy);
BENCHMARK(BM_spvBinaryParse);
BENCHMARK(BM_reflect_spirv);
BENCHMARK(BM_drop_no_contraction);
BENCHMARK(BM_mark_dont_unroll);
BENCHMARK(BM_lower_float64_module);
BENCHMARK(BM_rewrite_pool_arrays);
BENCHMARK(BM_int_fetch_retype);
BENCHMARK(BM_retype_int_inputs);
BENCHMARK(BM_add_missing_outputs);
BENCHMARK(BM_init_outputs_pass);
BENCHMARK(BM_float_add_to_atomic);
BENCHMARK(BM_predict_int_inputs);
BENCHMARK(BM_find_tonemap);
BENCHMARK(BM_make_hdr_tonemap);
BENCHMARK(BM_add_xfb_outputs);
BENCHMARK_MAIN();
