// Process, information and debug calls: every row of the information tables, the debug text,
// Break and ExitProcess (in child processes), the guest clock and sleeps against
// CLOCK_MONOTONIC.
#include "kernel_support.h"
#include "support/text_count.h"

#include "guest/address_space.h"
#include "guest/guest_interface.h"
#include "guest/memory_regions.h"
#include "guest/memory_svc.h"
#include "guest/title_info.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_lock.h"
#include "kernel/main_thread.h"
#include "kernel/process_svc.h"
#include "platform/process.h"
#include "platform/thread_info.h"
#include "support/child_case.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace zelk::kernel;
using ktest::Svc;

namespace {

constexpr uint64_t kSeed = 0x7A656C6B2D726E67ull;

// Runs body in a child process with its log in a file; returns the exit code and the log. The
// file's name comes to a Windows child (a new run of this program) through the environment.
std::pair<int, std::string> in_child(const char* id, void (*body)()) {
    static std::filesystem::path log;
    if (const char* inherited = std::getenv("QORN_KCHILD_LOG")) {
        log = inherited;
    } else {
        log = qorn_test::scratch_dir("kchild_") / "child.log";
        zelk::platform::set_env("QORN_KCHILD_LOG", log.string().c_str());
    }
    const std::string file = log.string() + "." + id;
    std::filesystem::remove(file);
    const qorn_test::ChildExit exit = qorn_test::run_child_case(id, [&] {
        zelk::open_log(file.c_str(), zelk::LOG_DEBUG, 0, 0, 0);
        body();
        std::fflush(nullptr);
        _exit(77); // the body was expected to end the process
    });
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return {exit.signal ? -1 : exit.code, ss.str()};
}

} // namespace

TEST(GetInfo, EveryRowOfTheTable) {
    Svc s;
    ASSERT_EQ(s(0x45, {}), 0u);
    uint32_t event = static_cast<uint32_t>(s.x(1));
    struct Row {
        uint32_t type;
        uint64_t sub;
        uint32_t handle;
        uint32_t result;
        uint64_t value;
    } rows[] = {
        {0, 0, 0, 0, 7},
        {1, 0, 0, 0, 0xFFFFFFFF0000000ull},
        {2, 0, 0, 0, 0x6000000000ull},
        {3, 0, 0, 0, 0x200000000ull},
        {4, 0, 0, 0, 0x7800000000ull},
        {5, 0, 0, 0, 0x300000000ull},
        {6, 0, 0, 0, zelk::mem::app_memory_size()},
        {21, 0, 0, 0, zelk::mem::app_memory_size()},
        {8, 0, 0, 0, 0},
        {9, 0, 0, 0, 0},
        {10, 0, 0, 0, 0},
        {17, 0, 0, 0, 0},
        {31, 0, 0, 0, 0},
        {32, 0, 0, 0, 0},
        {37, 0, 0, 0, 0},
        {38, 0, 0, 0, 0},
        {11, 0, 0, 0, kSeed},
        {11, 7, 0, 0, kSeed ^ (7 * 0x9E3779B97F4A7C15ull)},
        {11, 8, 0, 0xE801, 0},
        {12, 0, 0, 0, 0x8000000},
        {13, 0, 0, 0, 0x7FF8000000ull},
        {14, 0, 0, 0, 0x7C00000000ull},
        {15, 0, 0, 0, 0x100000000ull},
        {16, 0, 0, 0, zelk::title_info().system_resource_size},
        {18, 0, 0, 0, zelk::title_info().program_id},
        {23, 0, 0, 0, 1},
        {25, 9, kCurrentThreadHandle, 0xE801, 0},
        {25, ~0ull, event, 0, 0},
        {25, 0, 0x4444, 0xE401, 0},
        {0xF0000002u, ~0ull, kCurrentThreadHandle, 0, 0}, // not a guest thread: no value
        {28, 0, 0, 0, 0},
        {28, 1, 0, 0xE801, 0},
        {29, 0, 0, 0, 0x7200000000ull},
        {29, 1, 0, 0xE801, 0},
        {30, 0, 0, 0, 0x100000000ull},
        {30, 2, 0, 0xE801, 0},
        {33, 0, 0, 0, 0x1000},
        {36, 0, 0, 0, 0x8000000000ull},
    };
    for (const Row& r : rows) {
        s.ctx.x[1] = 0x5555;
        EXPECT_EQ(s(0x29, {0, r.type, r.handle, r.sub}), r.result) << r.type << " sub " << r.sub;
        EXPECT_EQ(s.x(1), r.value) << r.type << " sub " << r.sub;
    }
    ktest::LogCapture log;
    for (uint32_t type : {19u, 24u, 26u, 27u, 34u, 35u, 39u, 0xF0000001u}) {
        EXPECT_EQ(s(0x29, {0, type, 0, 3}), 0xE801u) << type;
        EXPECT_EQ(s.x(1), 0u);
    }
    EXPECT_NE(log.text().find("svc: svcGetInfo: unknown type 19 sub 3"), std::string::npos);
    // Used memory: the images, the heap and 64 MiB.
    EXPECT_EQ(s(0x29, {0, 7, 0, 0}), 0u);
    EXPECT_EQ(s.x(1), used_memory_bytes());
    EXPECT_GE(s.x(1), zelk::mem::guest_heap_size() + 0x4000000ull);
    // The user exception page stays the same while it is mapped.
    EXPECT_EQ(s(0x29, {0, 20, 0, 0}), 0u);
    uint64_t page = s.x(1);
    EXPECT_TRUE(zelk::mem::guest_range_mapped(page, 0x1000));
    s(0x29, {0, 20, 0, 0});
    EXPECT_EQ(s.x(1), page);
}

TEST(GetInfo, ThreadCpuTimeOfTheCallingGuestThread) {
    ASSERT_NE(become_main_thread(0x10000, "main"), 0u);
    // Work until the thread's own time shows 20 ms (in 19.2 MHz ticks): how much wall time that
    // takes depends on the machine's load, but the processor time can never exceed the wall time.
    Svc s;
    EXPECT_EQ(s(0x29, {0, 25, kCurrentThreadHandle, ~0ull}), 0u);
    const uint64_t before = s.x(1); // the thread's time so far
    uint64_t t0 = ktest::monotonic_ns(), used = 0;
    do {
        uint64_t until = ktest::monotonic_ns() + 1000000;
        while (ktest::monotonic_ns() < until) {
        }
        EXPECT_EQ(s(0x29, {0, 25, kCurrentThreadHandle, ~0ull}), 0u);
        used = s.x(1) - before;
    } while (used < 384000u && ktest::monotonic_ns() - t0 < 60000000000ull);
    uint64_t wall_ticks = (ktest::monotonic_ns() - t0) * 192 / 10000;
    EXPECT_GE(used, 384000u);
#ifdef _WIN32
    // Windows counts a thread's time in whole clock ticks (15.6 ms; Wine's steps are as coarse):
    // two ticks of rounding.
    constexpr uint64_t kRounding = 2 * 300000u;
#else
    constexpr uint64_t kRounding = 19200u; // a millisecond for the tick rounding of the two clocks
#endif
    EXPECT_LE(used, wall_ticks + kRounding);
    EXPECT_EQ(s(0x29, {0, 25, kCurrentThreadHandle, 1}), 0u) << "another core than its ideal one";
    EXPECT_EQ(s.x(1), 0u);
    detach_main_thread();
}

TEST(SystemInfo, SystemInfoResourceLimitsAndProcessCalls) {
    Svc s;
    struct Row {
        uint32_t svc, a1, a2;
        uint64_t a3;
        uint32_t result;
        uint64_t value;
    } rows[] = {
        {0x6F, 0, 0, 0, 0, 0x100000000ull},
        {0x6F, 0, 0, 1, 0, 0x20000000},
        {0x6F, 0, 0, 2, 0, 0x10000000},
        {0x6F, 0, 0, 3, 0, 0x10000000},
        {0x6F, 0, 0, 4, 0xE801, 0},
        {0x6F, 1, 0, 1, 0, 0},
        {0x6F, 1, 0, 3, 0, 0},
        {0x6F, 1, 0, 4, 0xE801, 0},
        {0x6F, 2, 0, 0, 0, 81},
        {0x6F, 2, 0, 1, 0, 81},
        {0x6F, 2, 0, 2, 0xE801, 0},
        {0x6F, 3, 0, 0, 0xE801, 0},
        {0x30, 0, 1, 0, 0, 512},
        {0x30, 0, 2, 0, 0, 1536},
        {0x30, 0, 3, 0, 0, 128},
        {0x30, 0, 4, 0, 0, 128},
        {0x30, 0, 5, 0, 0xE801, 0},
        {0x30, 0, 0, 0, 0, zelk::mem::app_memory_size()},
        {0x31, 0, 1, 0, 0, 1},
        {0x37, 0, 1, 0, 0, 1},
        {0x31, 0, 2, 0, 0, 0},
        {0x37, 0, 4, 0, 0, 0},
        {0x31, 0, 5, 0, 0xE801, 0},
        {0x31, 0, 0, 0, 0, zelk::mem::guest_heap_size()},
        {0x24, kCurrentProcessHandle, 0, 0, 0, 81},
        {0x24, kCurrentThreadHandle, 0, 0, 0xE401, 0},
        {0x7C, 0, 0, 0, 0, 2},
        {0x7C, 0, 1, 0, 0xE801, 0},
    };
    for (const Row& r : rows) {
        s.ctx.x[1] = 0x5555;
        EXPECT_EQ(s(r.svc, {0, r.a1, r.a2, r.a3}), r.result)
            << std::hex << r.svc << " " << r.a1 << " " << r.a2;
        EXPECT_EQ(s.x(1), r.value) << std::hex << r.svc << " " << r.a1 << " " << r.a2 << " " << r.a3;
    }
    EXPECT_EQ(s(0x6F, {0, 1, 0, 0}), 0u);
    EXPECT_EQ(s.x(1), used_memory_bytes());
}

TEST(DebugCalls, OutputDebugStringTrimsAndChecksTheText) {
    ktest::LogCapture log;
    uint64_t text = ktest::guest_alloc(0x1000);
    std::memcpy(reinterpret_cast<void*>(text), "abc\r\n", 5);
    std::memcpy(reinterpret_cast<void*>(text + 16), "two\0hidden", 10);
    Svc s;
    EXPECT_EQ(s(0x27, {text, 5}), 0u);
    EXPECT_EQ(s(0x27, {text + 16, 10}), 0u);
    EXPECT_EQ(s(0x27, {0x10, 4}), 0xE601u);
    std::string t = log.text();
    EXPECT_NE(t.find("guest: abc\n"), std::string::npos) << t;
    EXPECT_NE(t.find("guest: two\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("hidden"), std::string::npos);
    // The runtime's own "%s" lines use up their repeat budget; the game's line still shows.
    for (int i = 0; i < 40; ++i)
        zelk::log_message(zelk::LOG_INFO, "test", "%s", "a runtime line");
    EXPECT_EQ(s(0x27, {text, 3}), 0u);
    t = log.text();
    EXPECT_LT(qorn_test::count_of(t, "a runtime line"), 40u) << "the runtime's lines were limited";
    EXPECT_EQ(qorn_test::count_of(t, "guest: abc\n"), 2u) << t;
}

TEST(DebugCalls, BreakNotificationReturnsAndAFatalBreakEndsTheProcess) {
    ktest::LogCapture log;
    Svc s;
    s.ctx.x[0] = 0x1234;
    s.ctx.x[30] = 0x7100000010;
    s(0x26, {0x80000000u, 0, 0});
    EXPECT_EQ(s.x(0), 0x80000000u) << "X0 left as it was";
    EXPECT_NE(log.text().find("svcBreak reason 0x80000000 arg 0x0 size 0x0 lr=0x7100000010"),
              std::string::npos);
    auto [code, text] = in_child("break", [] {
        uint64_t arg = ktest::guest_alloc(0x1000);
        *reinterpret_cast<uint32_t*>(arg) = 0x2A8;
        Svc c;
        c(0x26, {0, arg, 4});
    });
    EXPECT_EQ(code, 2);
    EXPECT_NE(text.find("(4-byte argument 0x2a8: as a Result module 168, description 1)"), std::string::npos)
        << text;
    // The run state holds the SVC summary, each of its lines a log line of its own.
    EXPECT_NE(text.find("runtime: state at svcBreak:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] runtime: svc: "), std::string::npos) << text;
    EXPECT_NE(text.find("(most: Break x"), std::string::npos);
    auto [code2, text2] = in_child("return", [] {
        Svc c;
        c(0x28, {0x77});
    });
    EXPECT_EQ(code2, 2);
    EXPECT_NE(text2.find("svcReturnFromException(0x77): guest exception handlers are not supported"),
              std::string::npos);
}

// The crash path gets the guest-break code; the sink's own exit status shows it ran with it.
TEST(DebugCalls, FatalBreakAndReturnFromExceptionReachTheCrashPath) {
    struct Case {
        const char* name;
        void (*body)();
    };
    static constexpr Case kCases[] = {
        {"fatal break",
         [] {
             Svc c;
             c(0x26, {1, 0, 0});
         }},
        {"return from exception",
         [] {
             Svc c;
             c(0x28, {0});
         }},
    };
    for (const Case& k : kCases) {
        static void (*body)();
        body = k.body;
        auto [code, text] = in_child(k.name, [] {
            zelk::set_guest_exception_sink(
                [](uint32_t c) { _exit(c == zelk::kGuestBreakException ? 42 : 43); });
            body();
        });
        EXPECT_EQ(code, 42) << k.name << ": " << text;
    }
}

TEST(DebugCalls, ExitProcessWalksOnlyReadableFramesAndExitsZero) {
    auto [code, text] = in_child("exit", [] {
        // Three frame records in guest memory; the last points at unmapped memory.
        uint64_t f = ktest::guest_alloc(0x1000);
        uint64_t* r = reinterpret_cast<uint64_t*>(f);
        r[0] = f + 0x100;
        r[1] = 0x7100000100;
        r[0x20] = 0x10; // below: the walk stops
        r[0x21] = 0x7100000200;
        Svc c;
        c.ctx.x[29] = f;
        c.ctx.x[30] = 0x7100000004;
        c(0x07, {});
    });
    EXPECT_EQ(code, 0);
    EXPECT_NE(text.find("svcExitProcess from thread ?"), std::string::npos) << text;
    EXPECT_NE(text.find("svcExitProcess caller chain: lr=0x7100000004 <- 0x7100000100 <- 0x7100000200\n"),
              std::string::npos)
        << text;
}

TEST(GuestClock, RunsAt19Point2MHzAgainstTheMonotonicClock) {
    // Each reading pairs the guest clock with the monotonic one read just before and after it;
    // a pair the scheduler split (a loaded machine) is read again, so the pairing error stays
    // far below the tolerance.
    auto paired = [] {
        for (;;) {
            const uint64_t a = ktest::monotonic_ns(), g = guest_ticks(), b = ktest::monotonic_ns();
            if (b - a < 20000) return std::pair<uint64_t, uint64_t>{a + (b - a) / 2, g};
        }
    };
    auto [t0, g0] = paired();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto [t1, g1] = paired();
    double hz = static_cast<double>(g1 - g0) * 1e9 / static_cast<double>(t1 - t0);
    EXPECT_NEAR(hz, 19200000.0, 19200.0);
    Svc s;
    s(0x1E, {});
    EXPECT_GE(s.x(0), g1);
}

TEST(SleepThread, ShortAndLongSleepsNeverEndEarly) {
    Svc s;
    // 0 and -1 are yields: they return (how soon depends on the machine's load, so no bound here).
    s(0x0B, {0});
    s(0x0B, {static_cast<uint64_t>(-1)});
    std::vector<int64_t> overshoot;
    for (int64_t n : {50000ll, 150000ll, 200000ll, 1000000ll, 3000000ll}) {
        for (int i = 0; i < 20; ++i) {
            uint64_t a = ktest::monotonic_ns();
            s(0x0B, {static_cast<uint64_t>(n)});
            int64_t took = static_cast<int64_t>(ktest::monotonic_ns() - a);
            ASSERT_GE(took, n) << "SleepThread(" << n << ") returned early";
            overshoot.push_back(took - n);
        }
    }
    std::sort(overshoot.begin(), overshoot.end());
    std::printf("SleepThread overshoot: median %lld us, 99th percentile %lld us\n",
                static_cast<long long>(overshoot[overshoot.size() / 2] / 1000),
                static_cast<long long>(overshoot[overshoot.size() * 99 / 100] / 1000));
}

TEST(SleepThread, LongSleepOnThePumpThreadRunsThePumpEvery10ms) {
    // Only lower bounds hold on a loaded machine: a slice never ends early, so 25 ms give one
    // slice at least (25 > 10) and two at most, each pump at least 10 ms after the one before.
    static std::vector<uint64_t> pumps;
    pumps.clear();
    set_wait_pump(zelk::platform::current_thread_id(), [] { pumps.push_back(ktest::monotonic_ns()); });
    Svc s;
    uint64_t t0 = ktest::monotonic_ns();
    s(0x0B, {25000000});
    uint64_t took = ktest::monotonic_ns() - t0;
    ASSERT_GE(pumps.size(), 1u);
    EXPECT_LE(pumps.size(), 2u);
    uint64_t previous = t0;
    for (uint64_t at : pumps) {
        EXPECT_GE(at - previous, 10000000u);
        previous = at;
    }
    EXPECT_GE(took, 25000000u);
    set_wait_pump(0, nullptr);
}
