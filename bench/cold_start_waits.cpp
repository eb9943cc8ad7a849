// The longest wait the GPU ASTC self-test adds to a game call at the cold start: the demo title
// (a copy built with every call into the runtime timed, bench/guest_call_timer) run in a fresh
// copy of its run folder with an empty cache folder (no pipeline cache, so no remembered verdict:
// the self-test runs), as configured and with the GPU ASTC route off ([gfx] astc_gpu = off), in
// turn, one pair a repetition. A call counts when it does not wait because the guest asked to
// (sleeps, waits for objects, locks, conditions, addresses). Per pair:
// - configured_ms / route_off_ms: the longest call of each run; added_ms their difference, ratio
//   their quotient (the route off at least 1 ms);
// - window_configured_ms / window_route_off_ms: the longest call of each run that overlaps the
//   window of the configured run's set-up (from the first line of the set-up thread to its
//   decision: pipelines, self-test, verdict; log times, which start within milliseconds of the
//   runtime's entry, as the call times do); window_added_ms their difference. The whole run's
//   longest call is mostly the game's own (lavapipe compiles the game's pipelines on the queue
//   too); the window's is what waited while the set-up ran.
// Figures are per repetition, with min / median / max across them. With the argument 1 each run
// also starts with an empty shader cache of the driver (Mesa's MESA_SHADER_CACHE_DIR), as after a
// new driver or on a fresh machine: lavapipe then compiles each pipeline at its first dispatch, on
// the queue that dispatch is on; with 0 the driver keeps its own cache.
#include "app/entry_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

struct Call {
    double ms = -1, at = 0;
    std::string text;
};

struct Run {
    Call longest;
    std::vector<Call> calls;               // of 5 ms and more
    double window_from = 0, window_to = 0; // ms, the configured run's set-up
    std::string set_up;                    // its decision line
};

Call parse_call(const std::string& rest) {
    Call c;
    std::istringstream fields(rest);
    std::string kind, what;
    fields >> c.ms >> kind >> what >> c.at;
    c.text = rest;
    return c;
}

// The log's time of a line: "[  1.539981 I t5205 nvn-astcgpu-init] ...", in ms.
double line_ms(const std::string& log, size_t at) {
    const size_t open = log.rfind('\n', at);
    return std::atof(log.c_str() + (open == std::string::npos ? 0 : open + 1) + 1) * 1000.0;
}

// The longest call that overlaps [from, to].
double longest_in(const std::vector<Call>& calls, double from, double to) {
    double best = 0;
    for (const Call& c : calls)
        if (c.at <= to && c.at + c.ms >= from) best = std::max(best, c.ms);
    return best;
}

// One cold run in a fresh copy of the run folder; false (with the reason) when the demo failed.
bool cold_run(bool route_off, bool empty_driver_cache, Run* out, std::string* why) {
    entry_test::ScratchDir dir;
    const std::string times = dir / "call_times.txt";
    std::vector<std::string> env = {"DEMO_MODE", "QORN_GUEST_CALL_TIMES=" + times};
    if (route_off) env.push_back("ZELK_GFX_ASTC_GPU=off");
    if (empty_driver_cache) {
        std::filesystem::create_directories(dir.path / "driver_cache");
        env.push_back("MESA_SHADER_CACHE_DIR=" + (dir / "driver_cache"));
    }
    const auto [r, log] = entry_test::run_demo_title(dir, env);
    if (r.code != 0) {
        *why = "the demo ended with " + std::to_string(r.code);
        return false;
    }
    const size_t decided = log.find("ASTC textures are decoded and encoded on the GPU ([gfx] astc_gpu");
    const bool tested = log.find("self-test: BC1 encode of a 126x62 image") != std::string::npos;
    if (tested == route_off || (!route_off && decided == std::string::npos)) {
        *why = route_off ? "the self-test ran with the route off"
                         : "the self-test did not run and pass at the cold start";
        return false;
    }
    std::istringstream in(entry_test::read_file(times));
    for (std::string key; in >> key;) {
        std::string rest;
        std::getline(in, rest);
        if (key == "longest_unrequested") out->longest = parse_call(rest);
        if (key == "long") out->calls.push_back(parse_call(rest));
    }
    if (out->longest.ms < 0) {
        *why = "no call times were written";
        return false;
    }
    if (!route_off) {
        out->window_from = line_ms(log, log.find(" nvn-astcgpu-init] "));
        out->window_to = line_ms(log, decided);
        out->set_up = log.substr(decided, log.find('\n', decided) - decided);
    }
    std::fprintf(stderr, "  %s: longest call%s\n", route_off ? "route off " : "configured",
                 out->longest.text.c_str());
    return true;
}

void BM_ColdStartLongestAddedWait(benchmark::State& state) {
    static int round = 0;
    const bool empty_driver_cache = state.range(0) == 1;
    for (auto _ : state) {
        Run on, off;
        std::string why;
        // In turn, so that neither run always has the machine's first or second turn.
        const bool off_first = round++ % 2 == 1;
        bool ok = true;
        for (bool route_off : {off_first, !off_first})
            ok = ok && cold_run(route_off, empty_driver_cache, route_off ? &off : &on, &why);
        if (!ok) {
            state.SkipWithError(why.c_str());
            return;
        }
        const double window_on = longest_in(on.calls, on.window_from, on.window_to),
                     window_off = longest_in(off.calls, on.window_from, on.window_to);
        std::fprintf(stderr,
                     "    set-up %.0f..%.0f ms: longest call overlapping it %.1f ms, route off %.1f ms\n",
                     on.window_from, on.window_to, window_on, window_off);
        state.counters["configured_ms"] = on.longest.ms;
        state.counters["route_off_ms"] = off.longest.ms;
        state.counters["added_ms"] = on.longest.ms - off.longest.ms;
        state.counters["ratio"] = on.longest.ms / std::max(off.longest.ms, 1.0);
        state.counters["window_configured_ms"] = window_on;
        state.counters["window_route_off_ms"] = window_off;
        state.counters["window_added_ms"] = window_on - window_off;
    }
}

double least(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
double most(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Each repetition is one pair of cold runs (about 20 s each on lavapipe).
BENCHMARK(BM_ColdStartLongestAddedWait)
    ->ArgName("empty_driver_cache")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", least)
    ->ComputeStatistics("max", most)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
