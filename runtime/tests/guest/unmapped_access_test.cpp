// Unmapped guest accesses end to end: lifted test functions (host functions registered as
// recompiled code) load and store through bad guest pointers on a guest thread, and the
// handler answers them by redirecting one step, by mapping zero granules, or not at all.
#include "guest/unmapped_access.h"
#include "hooks_support.h"
#include "support/child_case.h"
#include "support/wait_until.h"

#include "guest/address_space.h"
#include "guest/guest_interface.h"
#include "guest/lifted_functions.h"
#include "guest/memory_regions.h"
#include "platform/faults.h"
#include "platform/vmem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace zelk;

namespace {

// The lifted test functions: each one access whose registers the asm fixes. They must stay the
// very code their addresses name: no inlining and no constant-propagated clones (mingw's g++
// clones lifted_write_rdx per constant value, and the clones are nobody's lifted function).
#if defined(__clang__)
#define FIXED_CODE __attribute__((noinline))
#else
#define FIXED_CODE __attribute__((noipa))
#endif
FIXED_CODE void lifted_read_rcx(GuestContext* ctx) {
    uint64_t address = ctx->x[1], value = 0x5555;
    asm volatile("movq (%%rcx), %%rax" : "=a"(value), "+c"(address) : : "memory");
    ctx->x[0] = value;
    ctx->x[1] = address; // the base register after the step
}
FIXED_CODE void lifted_load_own_base(GuestContext* ctx) {
    uint64_t v = ctx->x[1];
    asm volatile("movq 8(%%rax), %%rax" : "+a"(v) : : "memory");
    ctx->x[0] = v;
}
FIXED_CODE void lifted_store_own_base(GuestContext* ctx) {
    uint64_t v = ctx->x[1];
    asm volatile("movq %%rax, (%%rax)" : "+a"(v) : : "memory");
    ctx->x[0] = v;
}
FIXED_CODE void lifted_write_rdx(GuestContext* ctx) {
    uint64_t address = ctx->x[1];
    uint32_t value = static_cast<uint32_t>(ctx->x[2]);
    asm volatile("movl %1, (%%rdx)" : "+d"(address) : "r"(value) : "memory");
    ctx->x[1] = address;
}
FIXED_CODE void lifted_read_indexed(GuestContext* ctx) {
    uint64_t base = ctx->x[1], index = ctx->x[2];
    uint32_t value = 0x77;
    asm volatile("movl 0x10(%%rsi,%%rdi,4), %0" : "=r"(value), "+S"(base), "+D"(index) : : "memory");
    ctx->x[0] = value;
    ctx->x[1] = base;
}
// Not registered as lifted: its faults are no one's.
FIXED_CODE void host_read_rcx(GuestContext* ctx) {
    uint64_t address = ctx->x[1], value = 0;
    asm volatile("movq (%%rcx), %%rax" : "=a"(value), "+c"(address) : : "memory");
    ctx->x[0] = value;
}

mem::LiftedStarts lifted_sources() {
    mem::LiftedStarts s = {
        reinterpret_cast<uint64_t>(&lifted_read_rcx),       reinterpret_cast<uint64_t>(&lifted_load_own_base),
        reinterpret_cast<uint64_t>(&lifted_store_own_base), reinterpret_cast<uint64_t>(&lifted_write_rdx),
        reinterpret_cast<uint64_t>(&lifted_read_indexed),
    };
    std::sort(s.begin(), s.end());
    return s;
}

GuestContext g_ctx;

void set_up(const char* mode = "zero", const char* reserve_mb = "0") {
    set_setting("memory", "unmapped_access", mode);
    set_setting("memory", "unmapped_reserve_mb", reserve_mb);
    mem::set_lifted_starts_source(lifted_sources);
    mem::publish_lifted_starts(mem::build_lifted_starts());
    mem::setup_unmapped_access();
    set_current_guest_ctx(&g_ctx);
}

GuestContext call(GuestFn fn, uint64_t x1, uint64_t x2 = 0) {
    GuestContext ctx{};
    ctx.x[1] = x1;
    ctx.x[2] = x2;
    fn(&ctx);
    return ctx;
}

// A granule below 4 GiB that nothing maps.
uint64_t free_granule(uint64_t from) {
    for (uint64_t a = from; a < 0x100000000ull; a += 0x10000) {
        platform::VmemRegion r;
        if (platform::vmem_query(a, &r, 0x10000) && r.state == platform::PageState::free && r.size >= 0x10000)
            return a;
    }
    return 0;
}

using hooktest::maps_perms;

// The report thread logs every 500 ms, later on a loaded machine.
void wait_for_log(hooktest::LogCapture& log, const std::string& needle) {
    qorn_test::wait_until([&] { return log.has(needle); });
}

} // namespace

TEST(UnmappedAccess, NullGranuleReadsZeroAndRestoresTheBase) {
    hooktest::LogCapture log;
    set_up();
    ASSERT_TRUE(mem::unmapped_access_enabled());
    GuestContext r = call(lifted_read_rcx, 0x20);
    EXPECT_EQ(r.x[0], 0u);
    EXPECT_EQ(r.x[1], 0x20u);
    // The destination is its own base: the loaded 0 stays.
    r = call(lifted_load_own_base, 0x18);
    EXPECT_EQ(r.x[0], 0u);
    // Storing the base register itself: the store is dropped and the register restored.
    r = call(lifted_store_own_base, 0x100);
    EXPECT_EQ(r.x[0], 0x100u);
    // Base, index, scale and displacement: the whole effective address is redirected.
    r = call(lifted_read_indexed, 0x1000, 0x10);
    EXPECT_EQ(r.x[0], 0u);
    EXPECT_EQ(r.x[1], 0x1000u);
    EXPECT_EQ(mem::unmapped_counters().dropped_writes, 1u);

    wait_for_log(log, "unmapped read at 0x20 (guest function f_0): answered, it reads 0 "
                      "(that instruction is pointed at zeros each time; logged once)");
    EXPECT_TRUE(log.has("unmapped write at 0x100 (guest function f_0): answered, the write is "
                        "dropped (that instruction is pointed at scratch zeros each time; logged once)"));
    EXPECT_TRUE(log.has("unmapped guest accesses below 4 GiB read 0 ([memory] unmapped_access = zero)"));
}

// No test source: the lifted-function registry feeds the handler once functions register.
TEST(UnmappedAccess, RegisteredLiftedFunctionsAreRecompiledCode) {
    hooktest::LogCapture log;
    set_setting("memory", "unmapped_access", "zero");
    set_setting("memory", "unmapped_reserve_mb", "0");
    mem::setup_unmapped_access();
    set_current_guest_ctx(&g_ctx);
    const uint64_t guest = 0x7180000100ull;
    register_lifted_function(guest, lifted_read_rcx);
    const uint64_t host = reinterpret_cast<uint64_t>(&lifted_read_rcx);
    auto published = [&] {
        const mem::LiftedStarts* s = mem::current_lifted_starts();
        return s && std::binary_search(s->begin(), s->end(), host);
    };
    qorn_test::wait_until(published); // the report thread publishes the registry's starts
    EXPECT_TRUE(mem::in_recompiled_code(host + 4));
    EXPECT_FALSE(mem::in_recompiled_code(reinterpret_cast<uint64_t>(&host_read_rcx) + 4));
    GuestContext r = call(lifted_read_rcx, 0x28);
    EXPECT_EQ(r.x[0], 0u);
    EXPECT_EQ(r.x[1], 0x28u);
    wait_for_log(log, "unmapped read at 0x28 (guest function f_7180000100)");
}

TEST(UnmappedAccess, OneInstructionIsLoggedOnceAndEveryDropCounted) {
    hooktest::LogCapture log;
    set_up();
    for (int i = 0; i < 1000; ++i)
        call(lifted_write_rdx, 0x40 + (i & 7) * 4, 7);
    EXPECT_EQ(mem::unmapped_counters().dropped_writes, 1000u);
    EXPECT_EQ(mem::unmapped_counters().redirects_logged, 1);
    wait_for_log(log, "unmapped write at 0x40");
    // Another instruction's access, entered after that line: once its own line is out, the
    // report thread has gone over its log again and had its chance to repeat the first.
    call(lifted_read_rcx, 0x48);
    wait_for_log(log, "unmapped read at 0x48");
    EXPECT_EQ(log.count("unmapped write at"), 1u);
}

TEST(UnmappedAccess, GranuleMapsOnReadAndTurnsWritableAfterItsBudget) {
    set_up();
    uint64_t g = free_granule(0x40000000);
    ASSERT_NE(g, 0u);
    uint64_t before = platform::faults_dispatched();
    EXPECT_EQ(call(lifted_read_rcx, g + 0x1238).x[0], 0u);
    EXPECT_EQ(maps_perms(g), "r--");
    uint64_t after_first = platform::faults_dispatched();
    EXPECT_EQ(after_first - before, 1u); // mapped, not stepped
    EXPECT_EQ(call(lifted_read_rcx, g + 0x8000).x[0], 0u);
    EXPECT_EQ(platform::faults_dispatched(), after_first); // the granule is there now

    // Writes are dropped until more than 20000 have faulted; the 20001st makes it writable.
    for (int i = 0; i < 20000; ++i)
        call(lifted_write_rdx, g + 0x10, 0xAB);
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(g + 0x10), 0u);
    EXPECT_EQ(mem::unmapped_counters().dropped_writes, 20000u);
    EXPECT_EQ(mem::unmapped_counters().writable_granules, 0u);
    call(lifted_write_rdx, g + 0x10, 0xAB);
    EXPECT_EQ(maps_perms(g), "rw-");
    EXPECT_EQ(mem::unmapped_counters().writable_granules, 1u);
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(g + 0x10), 0xABu); // that write ran again and stayed
    EXPECT_EQ(mem::unmapped_granules().mapped.load(), 1u);
}

TEST(UnmappedAccess, TwoThreadsOnOneFreeGranuleMapItOnce) {
    set_up();
    uint64_t g = free_granule(0x50000000);
    ASSERT_NE(g, 0u);
    std::vector<std::thread> threads;
    std::atomic<int> zeros{0};
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            platform::ensure_fault_stack();
            GuestContext ctx{};
            set_current_guest_ctx(&ctx);
            for (int i = 0; i < 50; ++i)
                if (call(lifted_read_rcx, g + 0x100 * t + 8 * i).x[0] == 0) zeros.fetch_add(1);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(zeros.load(), 100);
    EXPECT_EQ(mem::unmapped_granules().mapped.load(), 1u);
}

TEST(UnmappedAccess, SetupReservesLowGranulesAndClampsTheBound) {
    struct Case {
        const char* mb;
        const char* line; // empty: no line
    } cases[] = {
        {"0", ""}, {"4", "granules below 5 MiB kept free"}, {"500", "granules below 128 MiB kept free"}};
    for (const Case& c : cases) {
        auto child = qorn_test::run_child_case(c.mb, [&] {
            hooktest::LogCapture log;
            set_up("zero", c.mb);
            if (*c.line ? !log.has(c.line) : log.has("kept free of host memory")) _exit(1);
            // A reserved granule of ours is committed on the first read. Which low granules are
            // free to take differs by system (under Wine the host holds all of the lowest 5 MiB).
            if (std::string(c.mb) == "500") {
                uint64_t ours = 0;
                for (uint64_t g = 0x10000; g < 0x8000000 && !ours; g += 0x10000)
                    if (mem::unmapped_granules().held[g >> 22].load() & (1ull << ((g >> 16) & 63))) ours = g;
                if (!ours) {
                    std::fprintf(stderr, "%s", log.text().c_str());
                    _exit(2);
                }
                if (call(lifted_read_rcx, ours + 0x10).x[0] != 0 || maps_perms(ours) != "r--") _exit(3);
            }
            _exit(0);
        });
        EXPECT_EQ(child.code, 0) << c.mb << " (1: log line, 2: no granule held, 3: the read)";
    }
}

TEST(UnmappedAccess, FaultsItDoesNotTakeStillCrash) {
    struct Case {
        const char* name;
        const char* mode;
        bool guest_thread;
        GuestFn fn;
    } cases[] = {
        {"crash mode", "crash", true, lifted_read_rcx},
        {"other mode text", "ignore", true, lifted_read_rcx},
        {"no guest context", "zero", false, lifted_read_rcx},
        {"not recompiled code", "zero", true, host_read_rcx},
    };
    for (const Case& c : cases) {
        auto child = qorn_test::run_child_case(c.name, [&] {
            set_up(c.mode);
            if (!c.guest_thread) set_current_guest_ctx(nullptr);
            call(c.fn, 0x20);
        });
        EXPECT_EQ(child.signal, SIGSEGV) << c.name;
    }
}

TEST(UnmappedAccess, CrashModeRunsNoReportThread) {
    hooktest::LogCapture log;
    set_up("crash");
    EXPECT_FALSE(mem::unmapped_access_enabled());
    EXPECT_TRUE(log.has("unmapped guest accesses crash ([memory] unmapped_access = crash)"));
#ifdef _WIN32
    GTEST_SKIP() << "the thread names are read from /proc";
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        if (comm >> n) names += n + " ";
    }
    EXPECT_EQ(names.find("unmapped-report"), std::string::npos);
#endif
}

TEST(UnmappedAccess, MaskedModeFollowsTaggedPointersAndZeroesTheRest) {
    set_setting("memory", "unmapped_masked", "true");
    set_up();
    const uint64_t page = 0x7000020000;
    ASSERT_TRUE(platform::vmem_reserve(page, 0x1000));
    ASSERT_TRUE(platform::vmem_commit(page, 0x1000, platform::PageProt::read_write));
    mem::set_region_state(page, 0x1000, mem::kStateHeap, mem::kPermRead | mem::kPermWrite);
    *reinterpret_cast<uint64_t*>(page + 0x10) = 0x1234;
    // A tag in the top byte: the access goes to the low 48 bits, which the guest has mapped.
    GuestContext r = call(lifted_read_rcx, 0x0100000000000000ull | (page + 0x10));
    EXPECT_EQ(r.x[0], 0x1234u);
    EXPECT_EQ(r.x[1], 0x0100000000000000ull | (page + 0x10)); // the register keeps its tag
    // A tagged pointer whose low bits the guest has not mapped reads 0; so does an unmapped
    // canonical address above 4 GiB.
    EXPECT_EQ(call(lifted_read_rcx, 0x0200000000000000ull | 0x6000000000ull).x[0], 0u);
    EXPECT_EQ(call(lifted_read_rcx, 0x123456789000ull).x[0], 0u);
    // Writes there are dropped, whatever the budget.
    call(lifted_write_rdx, 0x123456789000ull, 5);
    EXPECT_EQ(mem::unmapped_counters().dropped_writes, 1u);
}
