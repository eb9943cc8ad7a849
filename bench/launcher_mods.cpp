// The mod manager against system tools on the same data: unpacking against
// bsdtar and 7z, listing against find | wc -l. Compare each pair's times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "launcher_bridge.h"
#include "mod_install/unpack.h"
#include "mods/mod_list.h"

namespace {
namespace fs = std::filesystem;

const fs::path& scratch() {
    static const fs::path root = [] {
        fs::path p = fs::temp_directory_path() / ("tervalis-bench-mods-" + std::to_string(std::rand()));
        fs::create_directories(p / "small/mod/romfs");
        // 2000 files of 512 bytes are only about 1 MB, so this archive mostly exercises the work
        // done per file, while the large one exercises the data path.
        for (int i = 0; i < 2000; ++i)
            std::ofstream(p / "small/mod/romfs" / ("f" + std::to_string(i) + ".bin"))
                << std::string(512, char('a' + i % 26));
        fs::create_directories(p / "large/mod/romfs");
        // Each byte is bits 24 to 31 of the index times a large odd constant, which avoids long
        // runs of one value. Index 1 gives 0x9E; index 2 gives the product 0x13C6EF362, of which
        // the cast keeps 0x3C.
        std::string big(64 << 20, 0);
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 2654435761u) >> 24);
        std::ofstream(p / "large/mod/romfs/big.bin", std::ios::binary) << big;
        for (const char* kind : {"small", "large"}) {
            const std::string dir = (p / kind).string();
            // Changing into the folder first makes the stored paths start at mod/ and not at the
            // temporary directory. The archives land one level up, as small.zip, small.7z and so
            // on, the names the registrations below pass in.
            std::system(("cd '" + dir + "' && zip -qr ../" + kind + ".zip mod && 7z a -bd ../" + kind +
                         ".7z mod >/dev/null")
                            .c_str());
        }
        // 200 mods of 250 files each, every file in every mod clashing.
        for (int m = 0; m < 200; ++m)
            for (int f = 0; f < 250; ++f) {
                // The path below the mod's folder does not depend on m, so Mod0 and Mod199 both
                // hold romfs/data/7.bin. That makes 200 x 250 = 50,000 files for a listing to go
                // through.
                const fs::path file = p / "game/mods" / ("Mod" + std::to_string(m)) / "romfs/data" /
                                      (std::to_string(f) + ".bin");
                fs::create_directories(file.parent_path());
                std::ofstream(file) << "x";
            }
        return p;
    }();
    return root;
}

// Leaves an empty, existing directory: bsdtar's -C needs it to exist, and files from the previous
// iteration would turn creation into overwriting. Unpack and Tool both call this inside the timed
// loop, so both carry its cost.
void fresh(const fs::path& out) {
    fs::remove_all(out);
    fs::create_directories(out);
}

// The flag picks the unpacker and nothing here checks it against the archive's name, so a
// registration must pass true with a .7z file and false with a .zip.
void Unpack(benchmark::State& state, const char* archive, bool seven) {
    const fs::path in = scratch() / archive, out = scratch() / "out";
    for (auto _ : state) {
        fresh(out);
        const auto s = seven ? tervalis::mods::unpack_7z(in, out) : tervalis::mods::unpack_zip(in, out);
        if (!s) state.SkipWithError(s.error().c_str());
    }
}

void Tool(benchmark::State& state, const char* archive, bool seven) {
    const fs::path in = scratch() / archive, out = scratch() / "out";
    // 7z takes the output directory attached to -o, with no space between, and -y answers its
    // prompts so that it cannot stop to wait for input. bsdtar recognises the zip format by
    // itself.
    const std::string cmd = seven ? "7z x -bd -y -o'" + out.string() + "' '" + in.string() + "' >/dev/null"
                                  : "bsdtar -xf '" + in.string() + "' -C '" + out.string() + "'";
    for (auto _ : state) {
        fresh(out);
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("tool failed");
    }
}

// Registered in pairs: each Unpack is followed by the Tool run on the same archive, so the two
// times stand next to each other in the report.
BENCHMARK_CAPTURE(Unpack, zip_small_files, "small.zip", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Tool, bsdtar_small_files, "small.zip", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Unpack, zip_large_file, "large.zip", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Tool, bsdtar_large_file, "large.zip", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Unpack, sevenz_small_files, "small.7z", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Tool, sevenz_tool_small_files, "small.7z", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Unpack, sevenz_large_file, "large.7z", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Tool, sevenz_tool_large_file, "large.7z", true)->Unit(benchmark::kMillisecond);

void ListMods(benchmark::State& state) {
    scratch(); // the fixture is made once, outside the timing
    for (auto _ : state)
        benchmark::DoNotOptimize(tervalis::mods::list_mods(scratch() / "game"));
}
void FindCount(benchmark::State& state) {
    // Built before the loop, which also makes sure that the fixture exists before timing starts.
    const std::string cmd = "find '" + (scratch() / "game/mods").string() + "' -type f | wc -l >/dev/null";
    for (auto _ : state)
        std::system(cmd.c_str());
}
BENCHMARK(ListMods)->Unit(benchmark::kMillisecond);
BENCHMARK(FindCount)->Unit(benchmark::kMillisecond);

#ifdef TERVALIS_LAUNCHER_EXE
// The page's whole path: the launcher's bridge answering "mods_list" over HTTP
// (one curl a call), against the same listing by find | wc -l.
void ListModsBridge(benchmark::State& state) {
    // Everything up to the bridge may run again when the library repeats this function. That does
    // no harm: existing directories are accepted, and opening the two files again just leaves them
    // empty.
    const fs::path root = scratch();
    fs::create_directories(root / "repo/recomp/games/qorn");
    fs::create_directories(root / "repo/runtime");
    std::ofstream(root / "repo/recomp/games/qorn/config.py");
    std::ofstream(root / "repo/runtime/CMakeLists.txt");
    // Constructed on the first call only, after the folders named in its settings exist. The paths
    // go into the JSON text unescaped, so they must contain no quote or backslash.
    static tervalis::bench::Bridge bridge(root,
                                          "{\"repo_dir\":\"" + (root / "repo").string() +
                                              "\",\"game_dir\":\"" + (root / "game").string() + "\"}",
                                          TERVALIS_LAUNCHER_EXE);
    if (!bridge.ok) {
        state.SkipWithError("the launcher's bridge did not start");
        return;
    }
    const std::string cmd = bridge.curl("mods_list", "{}");
    // curl runs with -f, so an HTTP error status also gives a non-zero exit and is caught here,
    // not timed as a quick success.
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("mods_list failed");
}
BENCHMARK(ListModsBridge)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    fs::remove_all(scratch());
}
