// Pipelines ahead of play: loading a full key file (400,000 records) against a plain fread of
// the same bytes; appending a record with an open and close each time (the recorder's way,
// nothing lost in a crash) against one buffered stream; and on lavapipe the recorded build's
// keys per second on 1 and on 13 threads (compare the second with 13 times the first).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/pipeline_teardown.h"
#include "gfx/nvn/pipelines/prewarm/key_files.h"
#include "gfx/nvn/pipelines/prewarm/recorded_build.h"
#include "gfx/nvn/pipelines/prewarm/resolve_rec.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/spirv/reflection.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/process.h"
#include "support/gpu_harness.h"
#include "support/shader_info_kit.h"

using namespace zelk::nvn;
namespace fs = std::filesystem;

namespace {

// Prefers the memory-backed /dev/shm, which keeps disk speed out of the file figures. The process
// id in the name keeps runs side by side apart, and main removes the directory at the end.
fs::path scratch() {
    static const fs::path dir = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("zelk_bench_prewarm_" + std::to_string(zelk::platform::process_id()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

Rec rec_of(uint32_t i) {
    Rec r;
    // These two codes are the ones by_code answers to; with others the recorded build would find
    // no shaders.
    r.vs = 0xA1;
    r.fs = 0xB2;
    r.state[0] = 37;                 // R8G8B8A8_UNORM
    std::memcpy(r.state + 4, &i, 4); // an unused colour slot: distinct keys
    r.state[32] = 1;
    r.state[44] = 1;
    r.state[252] = 0xF;
    r.state[262] = 3;
    return r;
}

const std::string& full_key_file() {
    static const std::string path = [] {
        std::string p = (scratch() / "full.bin").string();
        std::FILE* f = zelk::platform::open_file(p, "wb");
        // The 16 header bytes are written by count, since the literal holds zero bytes that would
        // end a string early.
        std::fwrite("NXPKEYS1\x18\x01\0\0\0\0\0\0", 1, 16, f);
        for (uint32_t i = 0; i < kMaxRecords; ++i) {
            // Each record goes out as its raw bytes, so the file follows the layout of Rec in this
            // build.
            Rec r = rec_of(i);
            std::fwrite(&r, 1, sizeof r, f);
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

void BM_LoadKeyFile(benchmark::State& state) {
    const std::string& path = full_key_file();
    for (auto _ : state) {
        // A new table for each load, so that no pass starts with the records of the last one.
        KeyTables t;
        t.path = path;
        read_key_file(t);
        benchmark::DoNotOptimize(t.records.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kMaxRecords));
}
BENCHMARK(BM_LoadKeyFile)->Unit(benchmark::kMillisecond);

void BM_FreadKeyFile(benchmark::State& state) {
    const std::string& path = full_key_file();
    // Allocated once outside the loop, which leaves open, read and close as the timed work.
    std::vector<uint8_t> buffer(fs::file_size(path));
    for (auto _ : state) {
        std::FILE* f = zelk::platform::open_file(path, "rb");
        benchmark::DoNotOptimize(std::fread(buffer.data(), 1, buffer.size(), f));
        std::fclose(f);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kMaxRecords));
}
BENCHMARK(BM_FreadKeyFile)->Unit(benchmark::kMillisecond);

void BM_AppendOpenClose(benchmark::State& state) {
    const std::string path = (scratch() / "append.bin").string();
    // Appending needs a fresh start: a file left from an earlier call would otherwise go on
    // growing.
    fs::remove(path);
    uint32_t i = 0;
    for (auto _ : state)
        append_key_record(path, rec_of(i++));
    state.SetItemsProcessed(int64_t(state.iterations()));
    fs::remove(path);
}
BENCHMARK(BM_AppendOpenClose);

void BM_AppendBuffered(benchmark::State& state) {
    const std::string path = (scratch() / "buffered.bin").string();
    // The stream stays open for the whole loop, so most records are only copied into its buffer.
    // The closing flush falls outside the timed loop.
    std::FILE* f = zelk::platform::open_file(path, "wb");
    uint32_t i = 0;
    for (auto _ : state) {
        Rec r = rec_of(i++);
        std::fwrite(&r, 1, sizeof r, f);
    }
    std::fclose(f);
    state.SetItemsProcessed(int64_t(state.iterations()));
    fs::remove(path);
}
BENCHMARK(BM_AppendBuffered);

// --- The recorded build on lavapipe ---------------------------------------------------------

std::unique_ptr<ShaderInfo> g_vs, g_fs;
// Looks up a shader by the codes that rec_of writes, and gives null for any other. The pointers
// belong to g_vs and g_fs, which keep them valid until the process ends.
const ShaderInfo* by_code(uint64_t code) {
    return code == 0xA1 ? g_vs.get() : code == 0xB2 ? g_fs.get() : nullptr;
}

void BM_BuildKeys(benchmark::State& state) {
    // Static, so the runs with 1 and 13 threads share one device and it is opened only once.
    static std::unique_ptr<qorn_test::GpuHarness> gpu = qorn_test::GpuHarness::open();
    if (!gpu) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    set_pipe_device(&gpu->device());
    set_module_device(
        {gpu->device().device, gpu->device().shader_float64, gpu->device().shader_atomic_float_add});
    // Compiled in the first run only; the second reuses them.
    if (!g_vs || !g_fs) {
        g_vs = qorn_test::glsl_shader_info(
            "#version 450\nlayout(location = 0) in vec2 p; void main() { gl_Position = vec4(p, 0, 1); }",
            "vert", "00000000000000a1");
        g_fs = qorn_test::glsl_shader_info(
            "#version 450\nlayout(location = 0) out vec4 o; void main() { o = vec4(1); }", "frag",
            "00000000000000b2");
    }
    set_shader_by_code(by_code);
    const std::string keys = (scratch() / "build_keys.bin").string();
    zelk::set_setting("nvn", "pipeline_keys", keys);
    zelk::set_setting("nvn", "pipeline_cache", (scratch() / "build_cache.bin").string());
    constexpr uint32_t kKeysPerRun = 1500;
    // Not reset between iterations: the three passes use records 0 to 1499, 1500 to 2999 and 3000
    // to 4499.
    uint32_t next = 0;
    for (auto _ : state) {
        // Writing the key file and dropping the old state is preparation, so the clock stands
        // still until the build itself.
        state.PauseTiming();
        fs::remove(keys);
        // The companion file goes with the keys, so that nothing noted for the last pass carries
        // over to this one.
        fs::remove(keys + ".built");
        for (uint32_t i = 0; i < kKeysPerRun; ++i)
            append_key_record(keys, rec_of(next++)); // new keys every run
        // Releases the pipelines of the previous pass before the next build is timed.
        release_pipeline_cache();
        state.ResumeTiming();
        BuildRequest request;
        request.threads = int(state.range(0));
        PipelineBuildResult r;
        build_recorded_pipelines(request, r);
        benchmark::DoNotOptimize(r.built);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeysPerRun);
    // Takes the lookup out again, so it does not outlive this benchmark.
    set_shader_by_code(nullptr);
}
// Real time, because the build's threads do the work and the calling thread's CPU time would miss
// it.
BENCHMARK(BM_BuildKeys)->Arg(1)->Arg(13)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

// Written out in place of BENCHMARK_MAIN so that the scratch directory can be removed after the
// last benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(scratch());
    return 0;
}
