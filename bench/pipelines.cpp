// Pipelines: the look-up of a stored key against a std::unordered_map keyed by the key's 328
// bytes with FNV-1a, and on lavapipe a fast link of four ready parts and an optimised link,
// each against a whole build of the same key; and the pipeline cache at the start of a run: a
// whole build with the cache file of an earlier run (warm) against one without a file (cold),
// each with the cache's load. The driver keeps a shader cache of its own, so the cold side is
// warm below the pipeline cache: the ratio is what our cache file adds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "gfx/nvn/pipelines/compile_threads.h"
#include "gfx/nvn/pipelines/gpl_link.h"
#include "gfx/nvn/pipelines/graphics_pipelines.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/pipeline_teardown.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/pipelines/whole_pipeline.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "gfx/spirv/reflection.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/process.h"
#include "support/gpu_harness.h"
#include "support/spirv_kit.h"

using namespace zelk::nvn;

namespace {

constexpr size_t kKeys = 100000;

std::vector<GraphicsKey> make_keys() {
    std::vector<GraphicsKey> keys(kKeys);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < kKeys; ++i) {
        GraphicsKey& k = keys[i];
        k.vs = reinterpret_cast<const ShaderInfo*>(uintptr_t(0x1000 + 64 * (i % 97)));
        k.fs = reinterpret_cast<const ShaderInfo*>(uintptr_t(0x9000 + 64 * (i / 97)));
        k.color_formats[0] = 37;
        k.color_count = 1;
        k.attr_count = 2;
        k.attrs[0] = {0, 0, 0, 103};
        k.attrs[1] = {1, uint8_t(rng() % 4), uint16_t(rng() % 64), 37};
        k.write_mask[0] = uint8_t(rng() % 16);
        k.topology = 3;
    }
    return keys;
}

const std::vector<GraphicsKey>& keys() {
    static const std::vector<GraphicsKey> k = make_keys();
    return k;
}

struct Fnv {
    size_t operator()(const std::string& bytes) const {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : bytes)
            h = (h ^ c) * 1099511628211ull;
        return size_t(h);
    }
};

void BM_LookupGraphicsPipeline(benchmark::State& state) {
    for (size_t i = 0; i < kKeys; ++i)
        store_graphics_pipeline(keys()[i], reinterpret_cast<VkPipeline>(uintptr_t(i + 1)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_graphics_pipeline(keys()[i]));
        i = (i + 7919) % kKeys;
    }
    // The stand-in handles leave the store without reaching a device: the link benchmarks'
    // tear-down destroys what is stored.
    zelk::gfx::Device* device = pipe_device();
    set_pipe_device(nullptr);
    release_graphics_pipelines();
    set_pipe_device(device);
}
BENCHMARK(BM_LookupGraphicsPipeline);

void BM_LookupUnorderedMapFnv(benchmark::State& state) {
    static std::unordered_map<std::string, VkPipeline, Fnv> map = [] {
        std::unordered_map<std::string, VkPipeline, Fnv> m;
        for (size_t i = 0; i < kKeys; ++i)
            m.emplace(std::string(reinterpret_cast<const char*>(&keys()[i]), sizeof(GraphicsKey)),
                      reinterpret_cast<VkPipeline>(uintptr_t(i + 1)));
        return m;
    }();
    size_t i = 0;
    std::string probe(sizeof(GraphicsKey), '\0');
    for (auto _ : state) {
        std::memcpy(probe.data(), &keys()[i], sizeof(GraphicsKey));
        benchmark::DoNotOptimize(map.find(probe));
        i = (i + 7919) % kKeys;
    }
}
BENCHMARK(BM_LookupUnorderedMapFnv);

// One device and one program for the link benchmarks.
struct LinkFixture {
    std::unique_ptr<qorn_test::GpuHarness> gpu;
    std::unique_ptr<ShaderInfo> vs, fs;
    GraphicsKey key;
    const ProgLayout* layout = nullptr;

    static std::unique_ptr<ShaderInfo> shader(const char* src, const char* stage, const char* name) {
        auto s = std::make_unique<ShaderInfo>();
        s->words = qorn_test::glsl(src, stage, qorn_test::SpvEnv::v13);
        s->key = name;
        zelk::gfx::spirv::reflect_spirv(s->words.data(), s->words.size(), s->reflection);
        s->stage = s->reflection.stage;
        return s;
    }
    LinkFixture() {
        gpu = qorn_test::GpuHarness::open();
        if (!gpu) return;
        set_module_device(
            {gpu->device().device, gpu->device().shader_float64, gpu->device().shader_atomic_float_add});
        set_pipe_device(&gpu->device());
        zelk::set_setting("nvn", "pipeline_cache", "");
        zelk::set_setting("nvn", "gpl_upgrade", "off");
        vs = shader("#version 450\nlayout(location = 0) in vec2 p;\nlayout(location = 0) out vec4 c;\n"
                    "void main() { gl_Position = vec4(p, 0.0, 1.0); c = vec4(p, 1.0 - p.x, 1.0); }",
                    "vert", "b000000000000001");
        fs = shader("#version 450\nlayout(location = 0) in vec4 c;\nlayout(location = 0) out vec4 o;\n"
                    "void main() { o = c * c + vec4(0.25); }",
                    "frag", "b000000000000002");
        key.vs = vs.get();
        key.fs = fs.get();
        key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
        key.color_count = 1;
        key.samples = 1;
        key.attr_count = 1;
        key.attrs[0] = {0, 0, 0, VK_FORMAT_R32G32_SFLOAT};
        key.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        key.write_mask[0] = 0xF;
        key.src_color[0] = key.src_alpha[0] = VK_BLEND_FACTOR_ONE;
        ProgramKey pk;
        pk.stages[0] = key.vs;
        pk.stages[1] = key.fs;
        layout = make_prog_layout(pk);
    }
    // The pipelines' and modules' tear-down before the device goes, as the runtime's own
    // shutdown orders it (the device's validation otherwise reports every leftover at exit).
    ~LinkFixture() {
        if (!gpu) return;
        release_pipeline_objects();
        release_shader_modules();
        set_pipe_device(nullptr);
    }
    void destroy(VkPipeline p) {
        zelk::gfx::vk_entry_points.vkDestroyPipeline(gpu->device().device, p, nullptr);
    }
};

LinkFixture& fixture() {
    static LinkFixture f;
    return f;
}

void link_benchmark(benchmark::State& state, bool lto) {
    LinkFixture& f = fixture();
    if (!f.gpu || !f.layout) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    gpl_finish();
    zelk::set_setting("nvn", "gpl_lto", lto ? "true" : "false");
    if (!gpl_enabled()) {
        state.SkipWithError("no graphics pipeline libraries");
        return;
    }
    f.destroy(gpl_link(f.key, *f.layout, nullptr, nullptr)); // the four parts are ready from here on
    for (auto _ : state)
        f.destroy(gpl_link(f.key, *f.layout, nullptr, nullptr));
}

void BM_FastLinkOfReadyParts(benchmark::State& state) {
    link_benchmark(state, false);
}
void BM_OptimisedLinkOfReadyParts(benchmark::State& state) {
    link_benchmark(state, true);
}
void BM_WholeBuild(benchmark::State& state) {
    LinkFixture& f = fixture();
    if (!f.gpu || !f.layout) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    for (auto _ : state)
        f.destroy(build_whole_pipeline(f.key, *f.layout));
}
// A whole build at the start of a run: the cache loaded from `path` (no file: cold) first.
void start_of_run_build(benchmark::State& state, bool warm) {
    LinkFixture& f = fixture();
    if (!f.gpu || !f.layout) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("zelk_bench_pipeline_cache_" + std::to_string(zelk::platform::process_id()) + ".bin");
    std::filesystem::remove(path);
    zelk::set_setting("nvn", "pipeline_cache", path.string());
    release_pipeline_cache();
    if (warm) { // an earlier run's file
        load_pipeline_cache();
        f.destroy(build_whole_pipeline(f.key, *f.layout));
        save_pipeline_cache();
    }
    for (auto _ : state) {
        state.PauseTiming();
        release_pipeline_cache();
        if (!warm) std::filesystem::remove(path);
        state.ResumeTiming();
        load_pipeline_cache();
        f.destroy(build_whole_pipeline(f.key, *f.layout));
    }
    release_pipeline_cache();
    std::filesystem::remove(path);
    zelk::set_setting("nvn", "pipeline_cache", "");
}
void BM_WholeBuildWarmCache(benchmark::State& state) {
    start_of_run_build(state, true);
}
void BM_WholeBuildColdCache(benchmark::State& state) {
    start_of_run_build(state, false);
}

BENCHMARK(BM_FastLinkOfReadyParts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OptimisedLinkOfReadyParts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeBuildWarmCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeBuildColdCache)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
