/*
 * Registers benchmark functions and times them. BENCHMARK adds a function to the registry during
 * static initialization, and BENCHMARK_MAIN hands the command line to run_all, which walks the
 * registry in order. For each argument set, Benchmark::run calls the function with a new State per
 * round and reads the time and counters back from it. The range-for over the State is the clock:
 * begin() takes the start time and the comparison that finds nothing left takes the stop time, so
 * work before and after the loop is not counted.
 */
#pragma once
// The part of Google Benchmark's interface our cross-platform benchmarks use, for the Windows
// cross build (Debian has no mingw build of the library). Each benchmark runs with growing
// iteration counts until one run takes half a second; --benchmark_format=json prints the
// library's JSON shape (name, iterations, real_time, cpu_time in ns), which tools read.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchmark {

// The empty asm emits no instruction but claims to read the value and to touch memory, so the
// compiler must really compute the value and cannot drop the work behind it.
template <class T> inline void DoNotOptimize(T const& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}
// For a value that can be modified, the asm claims to change it as well, so the compiler cannot
// carry what it knew of the value past this point.
template <class T> inline void DoNotOptimize(T& value) {
    asm volatile("" : "+r,m"(value) : : "memory");
}
inline void ClobberMemory() {
    asm volatile("" : : : "memory");
}

struct Counter {
    double value = 0;
    Counter(double v = 0) : value(v) {}
};

class State {
  public:
    struct __attribute__((unused)) Value {}; // "for (auto _ : state)" leaves _ unused
    struct Iterator {
        State* state;
        uint64_t left;
        // The argument is ignored, as only the count in the left-hand iterator matters. With 3
        // iterations the body runs at left 3, 2 and 1, and the fourth comparison finds 0 and
        // records the stop time.
        bool operator!=(const Iterator&) {
            if (left) return true;
            state->stop_ = std::chrono::steady_clock::now();
            return false;
        }
        void operator++() { --left; }
        Value operator*() const { return {}; }
    };
    State(uint64_t iterations, std::vector<int64_t> args) : max_(iterations), args_(std::move(args)) {}
    Iterator begin() {
        start_ = std::chrono::steady_clock::now();
        return {this, max_};
    }
    Iterator end() { return {this, 0}; }
    // An argument that was not given reads as 0.
    int64_t range(size_t i = 0) const { return i < args_.size() ? args_[i] : 0; }
    int64_t iterations() const { return static_cast<int64_t>(max_); }
    // Accepted so that callers compile; the number is dropped and no rate is printed.
    void SetItemsProcessed(int64_t) {}
    double seconds() const { return std::chrono::duration<double>(stop_ - start_).count(); }
    std::map<std::string, Counter> counters;

  private:
    uint64_t max_;
    std::vector<int64_t> args_;
    // Both begin equal, so a function that returns before its loop reports 0 seconds.
    std::chrono::steady_clock::time_point start_{}, stop_{};
};

class Benchmark {
  public:
    Benchmark(const char* name, void (*fn)(State&)) : name_(name), fn_(fn) {}
    // Nothing to switch: the time is taken from steady_clock in either case, and real_time and
    // cpu_time print the same figure.
    Benchmark* UseRealTime() { return this; }
    // Each call adds a separate run with one argument, whereas Args adds one run with several. The
    // setters return this so that they can be chained after BENCHMARK.
    Benchmark* Arg(int64_t a) {
        args_.push_back({a});
        return this;
    }
    Benchmark* Args(std::vector<int64_t> a) {
        args_.push_back(std::move(a));
        return this;
    }
    Benchmark* ArgName(const char* n) {
        names_ = {n};
        return this;
    }
    Benchmark* ArgNames(std::vector<std::string> n) {
        names_ = std::move(n);
        return this;
    }
    Benchmark* Iterations(uint64_t n) {
        fixed_ = n;
        return this;
    }

    // One line of JSON (or text) per argument set.
    void run(bool json, bool& first) const {
        // Without arguments, one empty set still gives one run, under the bare name.
        std::vector<std::vector<int64_t>> sets =
            args_.empty() ? std::vector<std::vector<int64_t>>{{}} : args_;
        for (const auto& set : sets) {
            char name[256];
            int at = std::snprintf(name, sizeof name, "%s", name_.c_str());
            // snprintf returns the length it wanted, which can exceed the buffer, so the bound is
            // tested before the subtraction below can wrap. Arguments 8 and 64 with the single
            // name "size" append "/size:8/64".
            for (size_t i = 0; i < set.size() && at > 0 && at < static_cast<int>(sizeof name); ++i)
                at += std::snprintf(name + at, sizeof name - static_cast<size_t>(at), "/%s%s%lld",
                                    i < names_.size() ? names_[i].c_str() : "", i < names_.size() ? ":" : "",
                                    static_cast<long long>(set[i]));
            uint64_t n = fixed_ ? fixed_ : 1;
            double secs = 0;
            std::map<std::string, Counter> counters;
            for (;;) {
                // A new State each round, so the time and counters printed belong to the last
                // round alone.
                State s(n, set);
                fn_(s);
                secs = s.seconds();
                counters = s.counters;
                if (std::getenv("QORN_BENCH_TRACE"))
                    std::fprintf(stderr, "%s: %llu in %.6f s\n", name, static_cast<unsigned long long>(n),
                                 secs);
                if (fixed_ || secs >= 0.5 || n >= (1ull << 40)) break;
                // At most ten times more a round: a first run too short to tell (the other
                // thread of a hand-off not started yet) must not choose a run of minutes.
                double grow = secs <= 0 ? 10.0 : std::min(10.0, 0.6 / secs);
                // Aiming at 0.6 s leaves a margin over the 0.5 s limit: 1000 iterations in 0.25 s
                // grow by 2.4 to 2401. The added 1 makes the count rise even when the product
                // rounds down to the old one.
                n = static_cast<uint64_t>(static_cast<double>(n) * grow) + 1;
            }
            double ns = secs * 1e9 / static_cast<double>(n);
            std::string extra;
            for (const auto& [key, c] : counters) {
                char part[96];
                // In JSON a counter starts with a comma, because it follows time_unit inside the
                // same object.
                std::snprintf(part, sizeof part, json ? ", \"%s\": %g" : " %s=%g", key.c_str(), c.value);
                extra += part;
            }
            if (json)
                std::printf(
                    "%s    {\"name\": \"%s\", \"iterations\": %llu, \"real_time\": %.4f, \"cpu_time\": %.4f, "
                    "\"time_unit\": \"ns\"%s}",
                    first ? "" : ",\n", name, static_cast<unsigned long long>(n), ns, ns, extra.c_str());
            else
                std::printf("%-48s %12.2f ns %12llu%s\n", name, ns, static_cast<unsigned long long>(n),
                            extra.c_str());
            // The flag belongs to run_all and is passed through the benchmarks, so commas separate
            // entries across them and none precedes the first.
            first = false;
        }
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    void (*fn_)(State&);
    std::vector<std::vector<int64_t>> args_;
    std::vector<std::string> names_;
    uint64_t fixed_ = 0;
};

// A static inside a function is built on first use, so registrations made during static
// initialization find it ready whatever order the source files start in.
inline std::vector<Benchmark*>& registry() {
    static std::vector<Benchmark*> all;
    return all;
}
inline Benchmark* register_benchmark(const char* name, void (*fn)(State&)) {
    // Never deleted: the pointer that BENCHMARK stores stays valid until the process ends.
    registry().push_back(new Benchmark(name, fn));
    return registry().back();
}

inline int run_all(int argc, char** argv) {
    bool json = false;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--benchmark_format=json")) json = true;
        // The filter is matched as a plain substring of the registered name, not as a regular
        // expression. Other arguments are ignored.
        if (!std::strncmp(argv[i], "--benchmark_filter=", 19)) filter = argv[i] + 19;
    }
    bool first = true;
    if (json) std::printf("{\n  \"benchmarks\": [\n");
    for (const Benchmark* b : registry())
        if (filter.empty() || b->name().find(filter) != std::string::npos) b->run(json, first);
    if (json) std::printf("\n  ]\n}\n");
    return 0;
}

} // namespace benchmark

// Two steps are needed so that __LINE__ is expanded before it is pasted; pasted directly, each
// variable would get the same name.
#define QORN_BENCH_CAT2(a, b) a##b
#define QORN_BENCH_CAT(a, b) QORN_BENCH_CAT2(a, b)
// Ends without a semicolon so that calls such as ->Arg(8) can follow, and the variable then holds
// what the chain returns.
#define BENCHMARK(fn)                                                                                        \
    [[maybe_unused]] static ::benchmark::Benchmark* QORN_BENCH_CAT(qorn_bench_, __LINE__) =                  \
        ::benchmark::register_benchmark(#fn, fn)
#define BENCHMARK_MAIN()                                                                                     \
    int main(int argc, char** argv) {                                                                        \
        return ::benchmark::run_all(argc, argv);                                                             \
    }
