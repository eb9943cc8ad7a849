// The launcher's .nup unpack and game start, each against its natural reference
// in the same run:
// - nup_open of a 32 MiB tree stored and zstd-packed, against cp -r of the
//   same tree and zstd -d -c | cat > file of the same frames (BM_Unpack*);
// - peak RSS of the unpack (the counter "rss_mib", the peak reset first) for 8 and 32 MiB trees:
//   it stays flat as files grow;
// - start_game to its "started (process N)" record, against a bare start of
//   the same stand-in through the process layer (BM_PlayStarted / BM_BareStart).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "app.h"
#include "fs/nup_builder.h"
#include "nup/nup_unpack.h"
#include "platform/process.h"
#include "play/game_watch.h"

namespace {

namespace fs = std::filesystem;
using namespace tervalis;

// Removed again when the program ends.
struct Scratch {
    fs::path path;
    ~Scratch() {
        // Errors are collected and dropped: an exception leaving a destructor would terminate the
        // program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

fs::path scratch() {
    // The lambda returns a path that initialises the member directly. No temporary Scratch exists,
    // whose destructor would delete the directory at once. The name is fixed, so leftovers of an
    // earlier run are removed first.
    static const Scratch s{[] {
        fs::path d = fs::temp_directory_path() / "tervalis-bench-nup";
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }()};
    return s.path;
}

// The same seed gives the same bytes, so the trees are equal from run to run. Values stay within 0
// to 15, four bits of every eight, which leaves zstd about half to save.
std::string bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(gen() % 16);
    return s;
}

void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// A tree of 16 files, `mib` MiB in all, packed both ways.
fs::path tree(size_t mib) {
    const fs::path src = scratch() / ("src" + std::to_string(mib));
    // An existing folder means that its two packages exist as well, since one call makes all
    // three. Callers can therefore ask for a tree repeatedly and pay for it once.
    if (fs::exists(src)) return src;
    // The files are spread over four folders, so f5 lands in d1. For 32 MiB each holds 2 MiB, for
    // 8 MiB each holds 512 KiB, and the index as seed makes their contents differ.
    for (int i = 0; i < 16; ++i)
        write(src / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)), bytes((mib << 20) / 16, i));
    for (bool z : {false, true}) {
        nupb::TreePacker p(z);
        // Gives 32s.nup for the stored and 32z.nup for the compressed package. unpack() puts the
        // same names together, so the two places must change together.
        write(scratch() / (std::to_string(mib) + (z ? "z.nup" : "s.nup")), p.pack({{0, {}, src}}));
    }
    return src;
}

double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    // A line such as "VmHWM:   20480 kB" loses its first six characters; stod then skips the
    // blanks and stops before the unit. 20480 / 1024 reports 20 MiB. Without such a line the
    // result is 0.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void unpack(benchmark::State& state, bool zstd) {
    const size_t mib = size_t(state.range(0));
    // Must come before the peak is reset below, because generating and packing the tree takes
    // memory that would otherwise count towards the unpack.
    tree(mib);
    const fs::path pkg = scratch() / (std::to_string(mib) + (zstd ? "z.nup" : "s.nup"));
    std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak RSS
    for (auto _ : state) {
        fs::remove_all(scratch() / "out");
        const auto r = nup::nup_open(pkg, scratch() / "out", {}, [] { return false; });
        if (!r) state.SkipWithError(r.error().c_str());
    }
    // Counts the tree's size and not the package's, so the stored, compressed, cp and zstd rates
    // share one scale.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mib << 20));
    state.counters["rss_mib"] = peak_rss_mib();
}
void BM_UnpackStored(benchmark::State& state) {
    unpack(state, false);
}
void BM_UnpackZstd(benchmark::State& state) {
    unpack(state, true);
}
BENCHMARK(BM_UnpackStored)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(3);
// The two sizes run through the same code so that their rss_mib counters can be compared.
BENCHMARK(BM_UnpackZstd)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyTree(benchmark::State& state) {
    const fs::path src = tree(32);
    for (auto _ : state) {
        // Needed for correctness too: with the target already there, cp -r would put the tree
        // inside it as copy/src32.
        fs::remove_all(scratch() / "copy");
        if (std::system(("cp -r '" + src.string() + "' '" + (scratch() / "copy").string() + "'").c_str()) !=
            0)
            state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (32 << 20));
}
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZstdCommand(benchmark::State& state) {
    const fs::path src = tree(32);
    // The frames are made once and reused. They lie flat in one folder, which works because the
    // names f0 to f15 are unique across the tree's subfolders.
    const fs::path frames = scratch() / "frames";
    if (!fs::exists(frames)) {
        fs::create_directories(frames);
        for (const auto& e : fs::recursive_directory_iterator(src))
            if (e.is_regular_file())
                (void)std::system(("zstd -q -c '" + e.path().string() + "' > '" +
                                   (frames / e.path().filename()).string() + ".zst'")
                                      .c_str());
    }
    for (auto _ : state) {
        fs::remove_all(scratch() / "plain");
        fs::create_directories(scratch() / "plain");
        // Each frame loses its .zst ending on the way out, so frames/f5.zst is written to
        // plain/f5.
        const std::string cmd = "for f in '" + frames.string() + "'/*.zst; do zstd -d -c \"$f\" | cat > '" +
                                (scratch() / "plain").string() + "'/\"$(basename \"$f\" .zst)\"; done";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("zstd failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (32 << 20));
}
BENCHMARK(BM_ZstdCommand)->Unit(benchmark::kMillisecond)->Iterations(3);

fs::path standin() {
    const fs::path p = scratch() / "game" / "Tervalis";
    if (!fs::exists(p)) {
        write(p, "#!/bin/sh\nexit 0\n");
        // A newly written file is not executable, and both start benchmarks run this script
        // directly.
        fs::permissions(p, fs::perms::owner_all);
    }
    return p;
}

void BM_PlayStarted(benchmark::State& state) {
    App app;
    std::mutex m;
    std::condition_variable cv;
    int started = 0, exited = 0;
    // Adds one for each matching payload, whichever iteration caused it. The counters are only
    // touched under the mutex, and the notification wakes the waits below.
    app.events.listen([&](const std::string&, const std::string& payload) {
        std::lock_guard lock(m);
        started += payload.find("started (process") != std::string::npos;
        exited += payload.find("\"exited\"") != std::string::npos;
        cv.notify_all();
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        const int want = started + 1;
        // The listener takes the same mutex, so holding it across start_game could deadlock if the
        // record were delivered during the call. The target is read beforehand, so a record that
        // arrives before the wait is still counted.
        lock.unlock();
        if (!play::start_game(app, standin(), standin().parent_path(), scratch(), false))
            state.SkipWithError("refused");
        lock.lock();
        cv.wait(lock, [&] { return started >= want; });
        state.PauseTiming();
        cv.wait(lock, [&] { return exited >= want; });
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlayStarted)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_BareStart(benchmark::State& state) {
    platform::ChildLaunch launch;
    launch.program = standin().string();
    launch.capture_output = false;
    for (auto _ : state) {
        const auto child = platform::start_child(launch);
        if (!child) state.SkipWithError("no start");
        // Collecting the child is left out of the time, as in BM_PlayStarted, so both measure only
        // the way to a started process.
        state.PauseTiming();
        (void)platform::child_end(child->pid, true);
        platform::reap_child(child->pid);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareStart)->Unit(benchmark::kMicrosecond)->Iterations(50);

} // namespace

// The stock main is enough here: the static Scratch removes the directory when the program exits.
BENCHMARK_MAIN();
