// The gauge registry and the steady clock.
#include "core/metrics.h"

#include "log_child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace zelk;

namespace {
// Publishes gauges as callbacks or through GaugeCounter objects and reads them back by name, then
// checks that clock readings do not step back between threads and that tick conversion matches
// 128-bit arithmetic. Each lookup takes a fresh snapshot, so a later change to a captured variable
// or a counter shows in the next call. INT64_MIN stands for a missing name, so no gauge looked up
// here may hold that value. The registry is shared by the process, so a gauge that captures a
// local must be unregistered before that local dies.
int64_t value_of(const char* name) {
    for (const auto& [n, v] : snapshot_gauges()) {
        if (n == name) return v;
    }
    return INT64_MIN;
}
} // namespace

TEST(GaugeRegistry, LastRegistrationWinsAndUnregisterRemoves) {
    register_gauge("kernel.svc_calls", [] { return int64_t(1); });
    register_gauge("kernel.svc_calls", [] { return int64_t(2); });
    auto snap = snapshot_gauges();
    // The lookup stops at its first match, so a leftover duplicate has to be caught by counting
    // the entries.
    EXPECT_EQ(std::count_if(snap.begin(), snap.end(), [](auto& p) { return p.first == "kernel.svc_calls"; }),
              1);
    EXPECT_EQ(value_of("kernel.svc_calls"), 2);
    unregister_gauge("kernel.svc_calls");
    unregister_gauge("kernel.svc_calls"); // missing: ignored
    unregister_gauge("never.registered");
    unregister_gauge(nullptr); // a handle whose add_gauge never ran
    EXPECT_EQ(value_of("kernel.svc_calls"), INT64_MIN);
}

TEST(GaugeRegistry, SnapshotIsSortedByteByByte) {
    for (const char* n : {"vk.buffers.bytes", "kernel.svc_calls", "vk.buffers", "audio.underruns", "Vk.upper",
                          "vk.buffers_x"})
        register_gauge(n, [] { return int64_t(0); });
    // Other units publish their own gauges from static initialisers: look at ours, in order.
    std::vector<std::string> all, names;
    for (const auto& p : snapshot_gauges()) {
        all.push_back(p.first);
        if (p.first.find("vk.") == 0 || p.first.find("Vk.") == 0 || p.first == "audio.underruns" ||
            p.first == "kernel.svc_calls")
            names.push_back(p.first);
    }
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    // Upper case 'V' (0x56) comes before the lower-case letters. "vk.buffers" precedes the longer
    // names that start with it, and '.' (0x2E) puts ".bytes" ahead of "_x", whose '_' is 0x5F.
    const std::vector<std::string> expected = {"Vk.upper",   "audio.underruns",  "kernel.svc_calls",
                                               "vk.buffers", "vk.buffers.bytes", "vk.buffers_x"};
    EXPECT_EQ(names, expected);
}

TEST(GaugeRegistry, CounterAndAddGaugePublishTheirValues) {
    int64_t modules = 6;
    // The callback holds a reference to modules, so the gauge follows the change from 6 to 7 and
    // must be removed before the variable goes out of scope.
    GaugeHandle h = add_gauge("test.modules", [&] { return modules; });
    EXPECT_STREQ(h, "test.modules");
    {
        GaugeCounter draws("nvn.cnt.draws");
        draws.add(5);
        draws.sub(2);
        EXPECT_EQ(value_of("nvn.cnt.draws"), 3);
        draws.store(-40);
        EXPECT_EQ(value_of("nvn.cnt.draws"), -40);
        EXPECT_EQ(draws.load(), -40);
        EXPECT_EQ(draws.name(), "nvn.cnt.draws");
        modules = 7;
        EXPECT_EQ(value_of("test.modules"), 7);
    }
    EXPECT_EQ(value_of("nvn.cnt.draws"), INT64_MIN) << "a destroyed counter leaves the registry";
    unregister_gauge(h);
    EXPECT_EQ(value_of("test.modules"), INT64_MIN);
}

TEST(GaugeRegistry, CountsFromManyThreadsAddUp) {
    GaugeCounter c("ipc.requests");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                c.add(1);
                if (i % 1000 == 0) {
                    // The eight threads register and remove this one name, 100 times each, so one
                    // may drop another's entry; only the counter's total is checked.
                    register_gauge("ipc.scratch", [] { return int64_t(1); });
                    snapshot_gauges();
                    unregister_gauge("ipc.scratch");
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(value_of("ipc.requests"), 800000);
}

// An owner made before the first gauge existed is destroyed after everything made later;
// its exit-time unregistration must still find a live registry.
TEST(GaugeRegistry, UnregisteringFromTheLastStaticDestructorIsClean) {
    auto r = logtest::run_child([] {
        struct Owner {
            GaugeHandle handle = nullptr;
            ~Owner() { unregister_gauge(handle); }
        };
        static Owner owner;
        static GaugeCounter samplers("vk.samplers");
        owner.handle = add_gauge("loader.modules", [] { return int64_t(6); });
        samplers.add(1);
        std::exit(0); // runs the static destructors: samplers first, owner last
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Clock, NowNsIsMonotonicAcrossThreads) {
    std::atomic<uint64_t> last{0};
    std::atomic<bool> backwards{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Take a reading after the latest published one: it must not be smaller.
                uint64_t seen = last.load();
                uint64_t now = now_ns();
                if (now < seen) backwards = true;
                uint64_t cur = last.load();
                // On failure compare_exchange_weak reloads cur, so the loop ends once this reading
                // is stored or one at least as large is already there; last never goes down.
                while (now > cur && !last.compare_exchange_weak(cur, now)) {
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(backwards.load());
}

TEST(Clock, ConversionDoesNotOverflowForLargeCounters) {
    struct Case {
        uint64_t counter;
        uint64_t frequency;
    };
    const Case cases[] = {
        {uint64_t(1) << 62, 10000000},   // 2^62 ticks at 10 MHz: about 14,600 years
        {uint64_t(1) << 62, 1000000000}, // this platform's frequency
        {123456789012345ull, 3579545},   // an odd frequency
        {999, 1000},
        {0, 10000000},
    };
    for (const Case& c : cases) {
        // The product can need more than 64 bits. So can the quotient: 2^62 ticks at 10 MHz make
        // 2^62 * 100 ns, so the cast keeps the low 64 bits and the conversion has to wrap the same
        // way. 999 ticks at 1000 Hz give 999000000.
        unsigned __int128 exact = (unsigned __int128)c.counter * 1000000000u / c.frequency;
        EXPECT_EQ(now_ns_from(c.counter, c.frequency), uint64_t(exact)) << c.counter << " @ " << c.frequency;
    }
}
