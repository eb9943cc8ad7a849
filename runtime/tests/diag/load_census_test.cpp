// The load census: item changes against the previous census, the driver's labels over a load,
// a play spell and a load that starts again early, the off switch, and RAM outside the heap
// against the kernel's own smaps_rollup figure.
#include "diag/load_census.h"

#include "core/config.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "support/child_case.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

using namespace zelk;
using namespace zelk::diag;

namespace {

std::vector<std::string> labels_of(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(": RAM: ") != std::string::npos) out.push_back(l.substr(0, l.find(':')));
    return out;
}

// Waits until the detached walks have logged their lines (one per census).
void wait_outside_lines(const qorn_test::LogCapture& log, size_t n) {
    for (int i = 0; i < 3000 && log.count("RAM outside the heap") < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

uint64_t smaps_rss_bytes() {
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string key; in >> key;) {
        uint64_t kib = 0;
        if (key == "Rss:" && in >> kib) return kib * 1024;
    }
    return 0;
}

} // namespace

TEST(LoadCensus, ItemsShowTheirChangeSinceThePreviousCensus) {
    EXPECT_EQ(census_items("t", {{"all", 3, 3 << 20}, {"virtual", 0, 0}}),
              "all 3 / 3 MiB (+3 / +3), virtual 0 / 0 MiB (+0 / +0)");
    EXPECT_EQ(census_items("t", {{"all", 1, 5 << 20}, {"virtual", 2, 1 << 20}}),
              "all 1 / 5 MiB (-2 / +2), virtual 2 / 1 MiB (+2 / +1)");
    EXPECT_EQ(census_items("other line", {{"all", 1, 0}}), "all 1 / 0 MiB (+1 / +0)");
}

TEST(LoadCensus, LabelsOverLoadsAndPlay) {
    qorn_test::LogCapture log(LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    load_census(1, 5);  // load start 1
    load_census(2, 10); // play: the end-of-load census is due at 1210
    load_census(0, 1209);
    load_census(0, 1210); // loaded 1
    load_census(0, 1211);
    load_census(2, 2000);
    load_census(1, 2500); // loading again before 3200: load start 2, no end-of-load census
    load_census(0, 3200);
    wait_outside_lines(log, 3);
    const auto lines = log.lines("nvn.census");
    EXPECT_EQ(labels_of(lines), (std::vector<std::string>{"load start 1", "loaded 1", "load start 2"}));
    EXPECT_EQ(log.count("RAM outside the heap"), 3u);
    EXPECT_EQ(log.count(": video memory: images "), 3u);
    EXPECT_TRUE(log.has("process heaps not counted ([diag] census_heaps)"));
}

TEST(LoadCensus, OffWritesNothing) {
    auto r = qorn_test::run_child_case("off", [] {
        qorn_test::LogCapture log(LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
        set_setting("diag", "load_census", "0");
        load_census(1, 1);
        if (!log.lines("nvn.census").empty()) _exit(1);
    });
    EXPECT_EQ(r.code, 0);
}

TEST(LoadCensus, RamOutsideTheHeapMatchesTheKernelsFigure) {
    std::vector<char> touched(64 << 20, 1); // a large private allocation in RAM
    const uint64_t ours = ram_outside_heap_bytes(0, 0);
    const uint64_t kernel = smaps_rss_bytes();
    ASSERT_GT(kernel, 0u);
    EXPECT_LT(std::fabs(double(ours) - double(kernel)), 0.05 * double(kernel)) << ours << " vs " << kernel;
    EXPECT_EQ(touched[12345], 1);
}

// The RAM line's shares of the heap: touched pages under each kind of range, texture storage
// inside a pool counted under both, a pool outside the heap only by size.
std::vector<CensusRange> g_ranges;
std::vector<CensusRange> test_ranges() {
    return g_ranges;
}

TEST(LoadCensus, RamLineSharesOfPoolsAndTextures) {
    constexpr uint64_t kMiBytes = 1ull << 20;
    ASSERT_TRUE(mem::heap_create(16 * kMiBytes));
    ASSERT_TRUE(mem::heap_commit(0, 16 * kMiBytes));
    const uint64_t base = mem::kHeapRegionBase;
    auto touch = [](uint64_t at, uint64_t bytes) {
        for (uint64_t a = at; a < at + bytes; a += 4096)
            *reinterpret_cast<volatile uint8_t*>(a) = 1;
    };
    touch(base, 2 * kMiBytes);                // a gpu-only pool, all of it touched
    touch(base + 4 * kMiBytes, 2 * kMiBytes); // half of a cpu-cached pool (the heap commits 2 MiB at a time)
    using K = CensusRangeKind;
    g_ranges = {{base, 2 * kMiBytes, K::gpu_only},
                {base + 4 * kMiBytes, 4 * kMiBytes, K::cpu_cached},
                {base + 4 * kMiBytes, 1 * kMiBytes, K::uploaded_texture},
                {0x100000000ull, 3 * kMiBytes, K::shader_code}};
    set_census_ranges(test_ranges);
    const std::string line = census_ram();
    EXPECT_NE(line.find("of it under the game's GPU pools 4 MiB (in RAM / pool size, MiB: gpu only 2 of 2, "
                        "cpu cached 2 of 4, "
                        "cpu uncached 0 of 0, shader code 0 of 3; pools outside the heap 3), texture storage "
                        "1 MiB (of 1; of "
                        "textures whose image is uploaded 1)"),
              std::string::npos)
        << line;
    set_census_ranges(nullptr);
}
