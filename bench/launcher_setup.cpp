// The launcher set-up's child handling and RomFS walk, each against its
// natural reference in the same run:
// - run_step_child on a child printing 10^6 lines, against the same child with
//   its output on /dev/null (BM_ChildLines / BM_ChildToNull);
// - the cancel latency, flag set to the group gone, against the 150 ms bound
//   (the counter "of_150ms"): the flag alone (seen at the loop's next wait) and
//   the cancel command's way (flag and tree ended at once);
// - the RomFS count walk over a generated tree, against find | wc -l (warm).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "setup/runner.h"
#include "setup/step_child.h"

namespace {

namespace fs = std::filesystem;
using namespace tervalis;

const setup::Command kLines{"/bin/sh", {"-c", "seq 1000000"}, {}};
const setup::Command kLinesToNull{"/bin/sh", {"-c", "seq 1000000 > /dev/null"}, {}};

void BM_ChildLines(benchmark::State& state) {
    setup::Shared shared;
    setup::SetupContext context("/dev/null", shared, {}, {});
    for (auto _ : state) {
        const auto outcome =
            setup::run_step_child(context, "bench", "Printing", kLines, fs::temp_directory_path());
        if (!outcome.is_finished()) state.SkipWithError(outcome.message.c_str());
    }
}
BENCHMARK(BM_ChildLines)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChildToNull(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(setup::run_check(kLinesToNull));
}
BENCHMARK(BM_ChildToNull)->Unit(benchmark::kMillisecond)->Iterations(5);

// Flag to return of run_step_child, which is after the whole group is gone.
// With `command`, as cancel_setup does it: the flag, then the tree ended at once.
void cancel_latency(benchmark::State& state, bool command) {
    setup::Shared shared;
    setup::SetupContext context("/dev/null", shared, {}, {});
    const setup::Command sleeper{"/bin/sh", {"-c", "sleep 60 & sleep 60"}, {}};
    double total = 0;
    for (auto _ : state) {
        shared.cancel_requested.store(false);
        std::chrono::steady_clock::time_point asked;
        std::thread runner(
            [&] { setup::run_step_child(context, "bench", "Sleeping", sleeper, fs::temp_directory_path()); });
        while (shared.child_pid.load() == 0)
            std::this_thread::yield();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(20)); // let the shell start its background child
        asked = std::chrono::steady_clock::now();
        shared.cancel_requested.store(true);
        if (command) setup::kill_child_tree(shared);
        runner.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["of_150ms"] = total / static_cast<double>(state.iterations()) / 0.150;
}
void BM_CancelFlagOnly(benchmark::State& state) {
    cancel_latency(state, false);
}
void BM_CancelCommand(benchmark::State& state) {
    cancel_latency(state, true);
}
BENCHMARK(BM_CancelFlagOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CancelCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

const fs::path& tree() {
    static const fs::path root = [] {
        const fs::path r =
            fs::temp_directory_path() / ("tervalis-bench-romfs-" + std::to_string(std::random_device{}()));
        for (int d = 0; d < 200; ++d) {
            const fs::path folder = r / ("d" + std::to_string(d % 20)) / ("e" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f)
                std::ofstream(folder / ("f" + std::to_string(f))) << "data";
        }
        return r;
    }();
    return root;
}

void BM_RomfsWalk(benchmark::State& state) {
    setup::count_romfs_files(tree()); // warm
    for (auto _ : state)
        benchmark::DoNotOptimize(setup::count_romfs_files(tree()).files);
    state.counters["files"] = static_cast<double>(setup::count_romfs_files(tree()).files);
}
BENCHMARK(BM_RomfsWalk)->Unit(benchmark::kMillisecond);

void BM_FindWcReference(benchmark::State& state) {
    const std::string command = "find '" + tree().string() + "' -type f | wc -l > /dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed"); // warm
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_FindWcReference)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(tree(), ec);
    return 0;
}
