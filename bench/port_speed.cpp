// The port layer's speed figures, each against a reference in the same run:
// - an inline constant fix per call against the bare site dispatch with an empty callback;
// - the step clock's wait_until lateness (p50, p99) and processor time at 30, 60 and 120 Hz
//   against clock_nanosleep on the same absolute deadlines alone;
// - a 1 MB MessagePack scan against Python's msgpack.unpackb of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guest/hook_registry.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "port/frame_fixes.h"
#include "port/graphics_detail.h"
#include "port/step_clock.h"
#include "support/run_command.h"

namespace {

using namespace zelk;

constexpr uint64_t kBase = 0x7500000000ull;
constexpr uint64_t kEmptySite = kBase + 0x10;

void empty_inline(GuestContext*, uint64_t, void*) {}

void setup_sites() {
    static bool done = false;
    if (done) return;
    done = true;
    port::install_frame_fixes(kBase);
    GuestContext ctx{};
    nx_site_inline(&ctx, kBase + 0x7BF1C0); // native 30
    add_inline_hook(kEmptySite, empty_inline, nullptr);
}

void BM_SiteEmptyCallback(benchmark::State& state) {
    setup_sites();
    GuestContext ctx{};
    for (auto _ : state) {
        ctx.x[9] = 0x3D08AB86;
        nx_site_inline(&ctx, kEmptySite);
        benchmark::DoNotOptimize(ctx.x[9]);
    }
}
BENCHMARK(BM_SiteEmptyCallback);

void BM_SiteConstantFix(benchmark::State& state) {
    setup_sites();
    port::update_fix_step(1, 60); // factor 0.5: the fix acts on every call
    GuestContext ctx{};
    for (auto _ : state) {
        ctx.x[9] = 0x3D08AB86;
        nx_site_inline(&ctx, kBase + 0x107EAD8 + 4);
        benchmark::DoNotOptimize(ctx.x[9]);
    }
    state.counters["changed"] = ctx.x[9] != 0x3D08AB86 ? 1 : 0;
}
BENCHMARK(BM_SiteConstantFix);

// Frames paced to absolute deadlines one period apart; lateness in microseconds.
template <bool StepClock> void BM_Pacing(benchmark::State& state) {
    const double period = 1.0 / double(state.range(0));
    std::vector<double> late;
    const uint64_t cpu0 = platform::current_thread_cpu_time_ns();
    const double start = clock_now();
    double deadline = clock_now() + period;
    for (auto _ : state) {
        if (StepClock) {
            wait_until(deadline);
        } else {
            const uint64_t ticks = uint64_t(deadline * double(platform::perf_frequency()));
            platform::sleep_until_perf_counter(ticks);
        }
        late.push_back((clock_now() - deadline) * 1e6);
        deadline += period;
    }
    const double wall = clock_now() - start;
    std::sort(late.begin(), late.end());
    state.counters["late_p50_us"] = late[late.size() / 2];
    state.counters["late_p99_us"] = late[std::min(late.size() - 1, late.size() * 99 / 100)];
    state.counters["cpu_share"] = double(platform::current_thread_cpu_time_ns() - cpu0) * 1e-9 / wall;
}
BENCHMARK_TEMPLATE(BM_Pacing, true)
    ->Arg(30)
    ->Arg(60)
    ->Arg(120)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Pacing, false)
    ->Arg(30)
    ->Arg(60)
    ->Arg(120)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

// A 1 MB graphics settings file from python3-msgpack (Debian's python3).
const std::filesystem::path& msgpack_file() {
    static const std::filesystem::path path = [] {
        const std::filesystem::path p = std::filesystem::temp_directory_path() / "zelk_bench_1mb.set";
        qorn_test::run(
            "/usr/bin/python3 -c \"import msgpack,sys\n"
            "d={'S%d'%i:{'Enabled':{'value':True},'RaySamplingCount':{'value':16},'Radius':{'value':0.5},'"
            "Name':{'value':'x'*40}}"
            " for i in range(9000)}\nopen(sys.argv[1],'wb').write(msgpack.packb(d,use_single_float=True))\" "
            "'" +
            p.string() + "'");
        return p;
    }();
    return path;
}

void BM_MsgpackScan1MB(benchmark::State& state) {
    std::ifstream in(msgpack_file(), std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<port::MsgpackLeaf> leaves;
    for (auto _ : state)
        benchmark::DoNotOptimize(port::scan_msgpack(bytes.data(), bytes.size(), &leaves));
    state.counters["bytes"] = double(bytes.size());
    state.counters["leaves"] = double(leaves.size());
}
BENCHMARK(BM_MsgpackScan1MB)->Unit(benchmark::kMillisecond);

// Python's own timer over msgpack.unpackb of the same file, reported as manual time.
void BM_PythonUnpackb1MB(benchmark::State& state) {
    const std::string out =
        qorn_test::run("/usr/bin/python3 -c \"import msgpack,sys,timeit\nb=open(sys.argv[1],'rb').read()\n"
                       "n=20\nprint(timeit.timeit(lambda: msgpack.unpackb(b), number=n)/n)\" '" +
                       msgpack_file().string() + "'");
    const double seconds = std::atof(out.c_str());
    for (auto _ : state)
        state.SetIterationTime(seconds);
}
BENCHMARK(BM_PythonUnpackb1MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
