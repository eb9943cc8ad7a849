// Shader loading costs against references measured in the same run:
// - repeated load_shader of a 1 MiB code block (key + lookup) against libcrypto's SHA-1 of it;
// - the pack read-ahead, into scratch and into a fresh resident image as the runtime does by
//   default, against `cat pack > /dev/null` (all with the file in the page cache);
// - make_shader_module from 1, 4 and 8 threads against direct vkCreateShaderModule.
#include <benchmark/benchmark.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/config.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_fixture.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/shader_pack.h"
#include "gfx/vulkan/vk_api.h"
#include "platform/process.h"
#include "support/gpu_harness.h"
#include "support/spirv_kit.h"

using namespace zelk::nvn;
namespace fs = std::filesystem;

namespace {
// Each benchmark gets its input from a fixture held in a function-local static, built on first use
// and fetched before the timed loop, so setup costs stay out of the figures. The load and pack
// fixtures write a directory under the temp path, open a cache on it and remove the directory when
// the program ends; the module fixture opens a GPU device and compiles one vertex shader. A
// reference benchmark takes its data from the same fixture as the benchmark it stands beside, so
// the two rates can be compared directly.
const uint32_t kMiB = 1u << 20;

// Holds one shader with 1 MiB of code and a cache whose directory contains a module under that
// shader's key, so load_shader has something to look up.
struct LoadFixture {
    std::unique_ptr<shader_test::GameShader> shader;
    std::unique_ptr<ShaderCache> cache;
    fs::path dir;
    LoadFixture() {
        shader_test::install_range_check();
        shader_test::ControlFields f;
        f.code_size = kMiB;
        shader = std::make_unique<shader_test::GameShader>(7, f);
        // The process id keeps two runs at the same time from sharing, and then deleting, one
        // directory.
        dir = fs::temp_directory_path() /
              ("zelk_bench_shaders_" + std::to_string(zelk::platform::process_id()));
        fs::create_directories(dir);
        auto words =
            qorn_test::glsl("#version 450\nlayout(location=0) in vec4 p;\nvoid main(){gl_Position=p;}",
                            "vert", qorn_test::SpvEnv::v13);
        qorn_test::write_words(dir / (shader->key + ".spv"), words);
        // The temporary stream is closed at the end of this statement, so the table is complete on
        // disk before open_shader_cache gets the directory. The single row is the key, a tab and
        // an empty resources column.
        std::ofstream(dir / "results.tsv") << "key\tresources\n" << shader->key << "\t\n";
        zelk::set_setting("nvn", "shader_order", "");
        cache = make_shader_cache();
        open_shader_cache(*cache, dir.string());
        // The first load happens here, outside the timed loop, so BM_LoadShaderRepeated measures
        // only repeats with the same two addresses.
        load_shader(*cache, shader->code_address, shader->control_address);
    }
    ~LoadFixture() {
        // The error_code overload reports a failed removal through ec; the throwing one would end
        // the program if it threw out of a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
LoadFixture& load_fixture() {
    static LoadFixture f;
    return f;
}

void BM_LoadShaderRepeated(benchmark::State& state) {
    auto& f = load_fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(load_shader(*f.cache, f.shader->code_address, f.shader->control_address));
    // Counts the 1 MiB set as code_size above, the same amount BM_Sha1Reference reports, so both
    // print comparable bytes per second.
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
void BM_Sha1Reference(benchmark::State& state) {
    auto& f = load_fixture();
    unsigned char digest[SHA_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA1(f.shader->code.data(), f.shader->code.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_LoadShaderRepeated);
BENCHMARK(BM_Sha1Reference);

// Builds a pack of 48 modules of 1 MiB each with one cache, then opens a second cache on the
// finished directory for the benchmarks to read through.
struct PackFixture {
    fs::path dir;
    std::unique_ptr<ShaderCache> cache;
    PackFixture() {
        // The modules go into a "spirv" directory below the per-process one. The destructor
        // removes the parent, so anything written beside "spirv" goes as well.
        dir = fs::temp_directory_path() /
              ("zelk_bench_pack_" + std::to_string(zelk::platform::process_id())) / "spirv";
        fs::create_directories(dir);
        // The fixed seed gives the same module contents in each run.
        std::mt19937 rng(1);
        std::string tsv = "key\tresources\n";
        auto first = make_shader_cache();
        for (int i = 0; i < 48; ++i) {
            // Keys come from the consecutive numbers 0x1000 to 0x102f, so no two modules share a
            // file name.
            std::string key = zelk::nvn::key_text(0x1000 + uint64_t(i));
            // 1048576 / 4 = 262144 words make exactly 1 MiB. They are random numbers, not SPIR-V,
            // so these modules can be stored and read but not turned into shader modules.
            std::vector<uint32_t> words(kMiB / 4);
            for (auto& w : words)
                w = rng(); // incompressible: the pack is as large as the modules
            qorn_test::write_words(dir / (key + ".spv"), words);
            tsv += key + "\t\n";
            first->pack_list.push_back(key);
        }
        std::ofstream(dir / "results.tsv") << tsv;
        zelk::set_setting("nvn", "shader_order", "");
        open_shader_cache(*first, dir.string());
        // The 48 matches the loop count above and the number of keys put in pack_list; change them
        // together.
        write_shader_pack(*first, 48);
        // A new cache, opened only after the pack is written, carries over none of the state the
        // writing cache gathered in memory.
        cache = make_shader_cache();
        open_shader_cache(*cache, dir.string());
    }
    ~PackFixture() {
        // Members are destroyed after this body, so without the reset the cache would outlive its
        // directory.
        cache.reset();
        std::error_code ec;
        fs::remove_all(dir.parent_path(), ec);
    }
};
PackFixture& pack_fixture() {
    static PackFixture f;
    return f;
}

void BM_PackReadAhead(benchmark::State& state) {
    auto& f = pack_fixture();
    for (auto _ : state)
        read_shader_pack(*f.cache);
    // The three pack benchmarks use pack_table_offset as the bytes of one pass, so their rates
    // share one basis.
    state.SetBytesProcessed(int64_t(state.iterations() * f.cache->pack_table_offset));
}
void BM_CatReference(benchmark::State& state) {
    auto& f = pack_fixture();
    std::string cmd = "cat " + pack_path(f.dir.string(), "") + " > /dev/null";
    // Each iteration starts a shell and a cat process, so the reference includes the cost of
    // starting them.
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(cmd.c_str()));
    state.SetBytesProcessed(int64_t(state.iterations() * f.cache->pack_table_offset));
}
// As the runtime reads it by default ([nvn] shader_pack_resident): into a fresh image of the pack.
void BM_PackReadAheadResident(benchmark::State& state) {
    auto& f = pack_fixture();
    for (auto _ : state) {
        // The old image is dropped first so that each pass fills a new one. Dropping it and making
        // the next are both inside the timed loop.
        f.cache->pack_image.reset();
        make_pack_image(*f.cache);
        read_shader_pack(*f.cache);
    }
    // The cache is shared through the fixture. Leaving the image attached would let a later run of
    // BM_PackReadAhead start with it in place.
    f.cache->pack_image.reset();
    state.SetBytesProcessed(int64_t(state.iterations() * f.cache->pack_table_offset));
}
// Wall time is used for the three runs alike: the work of cat happens in a child process, whose
// CPU time would not show up in this thread's.
BENCHMARK(BM_PackReadAhead)->UseRealTime();
BENCHMARK(BM_PackReadAheadResident)->UseRealTime();
BENCHMARK(BM_CatReference)->UseRealTime();

// When no device opens, gpu stays null and words stays empty; both module benchmarks test gpu and
// skip with an error before touching either.
struct ModuleFixture {
    std::unique_ptr<qorn_test::GpuHarness> gpu;
    std::vector<uint32_t> words;
    ModuleFixture() {
        gpu = qorn_test::GpuHarness::open();
        if (!gpu) return;
        // Gives the module code its device and two feature flags. It has to run before the first
        // make_shader_module, which receives only the words and a name.
        set_module_device(
            {gpu->device().device, gpu->device().shader_float64, gpu->device().shader_atomic_float_add});
        words =
            qorn_test::glsl("#version 450\nlayout(location=0) in vec4 p;\nlayout(location=1) out vec4 c;\n"
                            "void main(){gl_Position=p;}",
                            "vert", qorn_test::SpvEnv::v13);
    }
};
ModuleFixture& module_fixture() {
    static ModuleFixture f;
    return f;
}

// With several threads, each one runs this function. Initialising a function-local static is
// thread-safe, so one thread builds the fixture while the others wait, and afterwards they only
// read the shared words.
void BM_MakeShaderModule(benchmark::State& state) {
    auto& f = module_fixture();
    if (!f.gpu) return state.SkipWithError("no device");
    auto& vk = zelk::gfx::vk_entry_points;
    for (auto _ : state) {
        VkShaderModule m = make_shader_module(f.words, "bench000000000000");
        // Destroying the module inside the loop keeps modules from piling up; the reference does
        // the same, so the cost weighs on both sides.
        vk.vkDestroyShaderModule(f.gpu->device().device, m, nullptr);
    }
}
void BM_CreateShaderModuleReference(benchmark::State& state) {
    auto& f = module_fixture();
    if (!f.gpu) return state.SkipWithError("no device");
    auto& vk = zelk::gfx::vk_entry_points;
    auto info = zelk::gfx::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // codeSize is in bytes while the vector counts 32-bit words, hence the factor 4.
    info.codeSize = f.words.size() * 4;
    info.pCode = f.words.data();
    for (auto _ : state) {
        VkShaderModule m;
        vk.vkCreateShaderModule(f.gpu->device().device, &info, nullptr, &m);
        vk.vkDestroyShaderModule(f.gpu->device().device, m, nullptr);
    }
}
BENCHMARK(BM_MakeShaderModule)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CreateShaderModuleReference)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
