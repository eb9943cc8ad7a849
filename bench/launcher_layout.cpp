// The page's art inputs: read_game_layout of a zstd-compressed layout archive
// over the launcher's bridge (one curl a call) against `zstd -d` of the same
// file, and the page's BC1 decode of a 1024 x 1024 texture (Node) against
// Pillow's. Compare each pair's times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "launcher_bridge.h"
#include "launcher_config.h"
#include "overview_commands.h"

namespace {
namespace fs = std::filesystem;

// The static inside runs its lambda on the first call only, so later calls return the same path
// for the price of a check. The benchmarks make that first call ahead of their timed loops, which
// keeps the fixture's cost out of the results.
const fs::path& scratch() {
    static const fs::path root = [] {
        fs::path p = fs::temp_directory_path() / ("tervalis-bench-layout-" + std::to_string(std::rand()));
        fs::create_directories(p / "dump/romfs/Layout");
        // 48 MiB that compress about 4:1, like a layout archive's textures.
        std::string body(48 << 20, 0);
        // A linear congruential generator that wraps at 32 bits. The low bits of such a sequence
        // repeat quickly, so the top byte is the one used below.
        uint32_t seed = 69;
        for (size_t i = 0; i < body.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            // In each 64 bytes the first 16 are pseudo-random and the other 48 repeat one letter,
            // which changes every 4096 bytes. Bytes 0 to 15 are noise, 16 to 63 are 'a', and at
            // 4096 the letter becomes 'b'. The random quarter hardly shrinks, hence the 4:1.
            body[i] = (i / 16) % 4 == 0 ? char(seed >> 24) : char('a' + (i / 4096) % 26);
        }
        // The unnamed stream closes at the end of this statement, so the whole file is written
        // before zstd reads it.
        std::ofstream(p / "plain.arc", std::ios::binary) << body;
        std::system(("zstd -q -3 -f '" + (p / "plain.arc").string() + "' -o '" +
                     (p / "dump/romfs/Layout/Title.arc.zst").string() + "'")
                        .c_str());
        return p;
    }();
    return root;
}

void LayoutDirect(benchmark::State& state) {
    tervalis::LauncherConfig config;
    config.dump_dir = (scratch() / "dump").string();
    for (auto _ : state) {
        auto bytes = tervalis::read_game_layout(config, "Title.arc");
        if (!bytes) state.SkipWithError(bytes.error().c_str());
        benchmark::DoNotOptimize(bytes);
    }
    // The unpacked size is counted, as in the other layout benchmarks, so their rates compare
    // directly. The cast comes first because 43 iterations of 48 MiB already overflow a 32-bit
    // int.
    state.SetBytesProcessed(int64_t(state.iterations()) * (48 << 20));
}

void ZstdTool(benchmark::State& state) {
    const std::string cmd =
        "zstd -q -d -c '" + (scratch() / "dump/romfs/Layout/Title.arc.zst").string() + "' > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("zstd failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * (48 << 20));
}

#ifdef TERVALIS_LAUNCHER_EXE
void LayoutBridge(benchmark::State& state) {
    // Static, since the library may call this function several times while it settles the
    // iteration count; one launcher then serves all those calls.
    static tervalis::bench::Bridge bridge(
        scratch(), "{\"dump_dir\":\"" + (scratch() / "dump").string() + "\"}", TERVALIS_LAUNCHER_EXE);
    if (!bridge.ok) return state.SkipWithError("the launcher's bridge did not start");
    const std::string cmd = bridge.curl("read_game_layout", "{\"name\":\"Title.arc\"}");
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("read_game_layout failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * (48 << 20));
}
BENCHMARK(LayoutBridge)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(LayoutDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(ZstdTool)->Unit(benchmark::kMillisecond);

// One decode's time as the script measured it (its start-up left out).
void Script(benchmark::State& state, const std::string& cmd) {
    for (auto _ : state) {
        FILE* pipe = popen(cmd.c_str(), "r");
        // Stays negative when the pipe fails to open or prints no number, and that is the failure
        // test below. A measured 0 still counts as a time.
        double ms = -1;
        if (pipe) {
            if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1;
            pclose(pipe);
        }
        if (ms < 0) return state.SkipWithError(("no time from: " + cmd).c_str());
        // The script prints milliseconds and the library wants seconds: 12.5 becomes 0.0125. The
        // value is used because both registrations ask for manual time.
        state.SetIterationTime(ms / 1000.0);
    }
}

const std::string kBench = TERVALIS_BENCH_DIR;
BENCHMARK_CAPTURE(Script, bc1_1024_page, "node '" + kBench + "/launcher_bc1_page.mjs' 5")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Script, bc1_1024_pillow, "/usr/bin/python3 '" + kBench + "/launcher_bc1_pillow.py' 5")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    fs::remove_all(scratch());
}
