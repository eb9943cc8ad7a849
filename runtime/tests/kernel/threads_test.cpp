// Guest threads from guest code: creation rules, start, exit by ExitThread and by return,
// waits on thread handles, names as the system shows them, and the main thread conversion.
#include "kernel_support.h"

#include "core/metrics.h"
#include "guest/memory_regions.h"
#include "kernel/handle_table.h"
#include "kernel/host_sched_policy.h"
#include "kernel/kthread.h"
#include "kernel/main_thread.h"
#include "platform/memory_map.h"
#include "platform/process.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"
#include "support/gauges.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace zelk::kernel;
using ktest::Svc;

namespace {

// The names the system shows for this process's threads.
std::set<std::string> task_names() {
    std::set<std::string> names;
    for (uint64_t tid : zelk::platform::process_thread_ids())
        names.insert(zelk::platform::os_thread_name(tid));
    return names;
}

using qorn_test::gauge;

// Shared with the guest entries (guest memory): [0] event handle to wait on (the low word is
// the handle array), [1] id seen, [2] reached after
// ExitThread (must stay 0), [3] return marker.
uint64_t g_block = 0;
uint64_t* slots() {
    return reinterpret_cast<uint64_t*>(g_block);
}

void entry_exits(GuestContext* ctx) {
    ktest::svc(ctx, 0x25, {0, kCurrentThreadHandle});
    slots()[1] = ctx->x[1];
    ktest::svc(ctx, 0x18, {0, reinterpret_cast<uint64_t>(&slots()[0]), 1, ~0ull});
    ktest::svc(ctx, 0x0A, {});
    slots()[2] = 1; // never reached
}

void entry_returns(GuestContext* ctx) {
    ktest::svc(ctx, 0x18, {0, reinterpret_cast<uint64_t>(&slots()[0]), 1, ~0ull});
    slots()[3] = ctx->x[0] == 0 ? 0x600D : 0xBAD;
}

void entry_empty(GuestContext*) {}

// Notes its host priority and affinity as it starts ([4], [5]), waits for the event of [0], and
// notes them again ([6], [7]).
void entry_notes_placement(GuestContext* ctx) {
    const uint64_t tid = zelk::platform::current_thread_id();
    slots()[4] = static_cast<uint64_t>(zelk::platform::thread_priority(tid));
    slots()[5] = zelk::platform::thread_affinity(tid);
    ktest::svc(ctx, 0x18, {0, reinterpret_cast<uint64_t>(&slots()[0]), 1, ~0ull});
    slots()[6] = static_cast<uint64_t>(zelk::platform::thread_priority(tid));
    slots()[7] = zelk::platform::thread_affinity(tid);
}

uint32_t create(Svc& s, uint64_t entry, uint64_t prio = 44, int64_t core = -2) {
    EXPECT_EQ(s(0x08, {0, entry, 0, 0, prio, static_cast<uint64_t>(core)}), 0u);
    return static_cast<uint32_t>(s.x(1));
}

uint32_t wait_one(uint32_t handle, int64_t timeout) {
    Svc s;
    uint32_t h = handle;
    uint64_t array = ktest::guest_alloc(0x1000);
    std::memcpy(reinterpret_cast<void*>(array), &h, 4);
    return s(0x18, {0, array, 1, static_cast<uint64_t>(timeout)});
}

} // namespace

TEST(GuestThreads, CreationRulesForPriorityAndIdealCore) {
    Svc s;
    uint64_t entry = ktest::lift(entry_empty);
    struct Case {
        uint64_t prio;
        int64_t core;
        uint32_t result;
        int32_t ideal;
        uint64_t mask;
    } cases[] = {
        {64, 0, 0xE001, 0, 0}, {~0ull, 0, 0xE001, 0, 0}, {44, -2, 0, 0, 1},
        {44, 7, 0, 2, 4},      {44, 8, 0xE201, 0, 0},    {44, -1, 0xE201, 0, 0},
    };
    bool first = true;
    for (const Case& c : cases) {
        uint32_t r = s(0x08, {0, entry, 0, 0x7000, c.prio, static_cast<uint64_t>(c.core)});
        ASSERT_EQ(r, c.result) << c.prio << " " << c.core;
        if (r) continue;
        uint32_t h = static_cast<uint32_t>(s.x(1));
        auto t = lookup_kthread(h);
        if (first) {
            EXPECT_EQ(t->id, 80u);
            EXPECT_EQ(t->name, "guest-80");
            first = false;
        }
        EXPECT_EQ(s(0x0E, {0, 0, h}), 0u);
        EXPECT_EQ(s.x(1), static_cast<uint64_t>(c.ideal));
        EXPECT_EQ(s.x(2), c.mask);
        // The guest-visible layout.
        EXPECT_EQ(*reinterpret_cast<uint32_t*>(t->tls_page + 0x110), h);
        EXPECT_EQ(*reinterpret_cast<uint64_t*>(t->tls_page + 0x1F0), t->tls_block);
        EXPECT_EQ(t->context.sp, 0x7000u);
        EXPECT_EQ(t->context.recomp_b[0], ~0ull);
    }
}

TEST(GuestThreads, StartRulesAndHandleKinds) {
    Svc s;
    uint32_t h = create(s, ktest::lift(entry_empty));
    EXPECT_EQ(s(0x09, {h}), 0u);
    EXPECT_EQ(s(0x09, {h}), 0xFA01u);
    ASSERT_EQ(s(0x45, {}), 0u);
    uint32_t event = static_cast<uint32_t>(s.x(1));
    for (uint32_t n : {0x09u})
        EXPECT_EQ(s(n, {event}), 0xE401u);
    EXPECT_EQ(s(0x0C, {0, event}), 0xE401u);
    EXPECT_EQ(s(0x0D, {event, 30}), 0xE401u);
    EXPECT_EQ(s(0x0E, {0, 0, event}), 0xE401u);
    EXPECT_EQ(s(0x25, {0, event}), 0xE401u);
    EXPECT_EQ(s.x(1), 0u);
    EXPECT_EQ(s(0x0D, {h, 64}), 0xE001u);
    EXPECT_EQ(s(0x0D, {h, 30}), 0u);
    EXPECT_EQ(s(0x0C, {0, h}), 0u);
    EXPECT_EQ(s.x(1), 30u);
    EXPECT_EQ(wait_one(h, 5000000000), 0u);
}

TEST(GuestThreads, SetThreadCoreMaskFoldsAndPicks) {
    Svc s;
    uint32_t h = create(s, ktest::lift(entry_empty));
    struct Case {
        int64_t ideal;
        uint64_t mask;
        uint32_t result;
        int32_t want_ideal;
        uint64_t want_mask;
    } cases[] = {
        {-1, 0b110, 0, 1, 0b110}, {-1, 0b1000, 0, 2, 0b100},      {-3, 0, 0xE801, 2, 0b100},
        {-3, 0b1, 0, 0, 0b1},     {1, 0, 0xE801, 0, 0b1},         {9, 1, 0xE201, 0, 0b1},
        {-2, 0b10, 0, 1, 0b10},   {0, 0b110000, 0xE801, 1, 0b10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s(0x0F, {h, static_cast<uint64_t>(c.ideal), c.mask}), c.result) << c.ideal << " " << c.mask;
        auto t = lookup_kthread(h);
        EXPECT_EQ(t->ideal_core.load(), c.want_ideal) << c.ideal << " " << c.mask;
        EXPECT_EQ(t->core_mask.load(), c.want_mask) << c.ideal << " " << c.mask;
    }
    EXPECT_EQ(s(0x0F, {0x12345, 0, 1}), 0xE401u);
}

TEST(GuestThreads, LifeCycleFromGuestCodeWithExitThreadAndReturn) {
    g_block = ktest::guest_alloc(0x1000);
    Svc s;
    ASSERT_EQ(s(0x45, {}), 0u);
    uint32_t write = static_cast<uint32_t>(s.x(1));
    slots()[0] = s.x(2);
    uint32_t a = create(s, ktest::lift(entry_exits));
    uint32_t b = create(s, ktest::lift(entry_returns));
    ASSERT_EQ(s(0x09, {a}), 0u);
    ASSERT_EQ(s(0x09, {b}), 0u);
    // Both block on the event: the system shows their names meanwhile.
    std::string na = lookup_kthread(a)->name, nb = lookup_kthread(b)->name;
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        auto names = task_names();
        seen = names.count(na) && names.count(nb);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen) << na << " " << nb;
    EXPECT_EQ(wait_one(a, 20000000), 0xEA01u) << "not signalled before it exits";
    EXPECT_EQ(s(0x11, {write}), 0u);
    EXPECT_EQ(wait_one(a, 5000000000), 0u);
    EXPECT_EQ(wait_one(b, 5000000000), 0u);
    EXPECT_EQ(slots()[1], lookup_kthread(a)->id) << "GetThreadId of the pseudo-handle";
    EXPECT_EQ(slots()[2], 0u) << "ExitThread returned into guest code";
    EXPECT_EQ(slots()[3], 0x600Du);
    EXPECT_TRUE(lookup_kthread(a)->exited.load());
}

TEST(GuestThreads, ThreadListDoesNotGrowOverCreateCloseCycles) {
    Svc s;
    uint64_t entry = ktest::lift(entry_empty);
    for (int i = 0; i < 1000; ++i) {
        uint32_t h = create(s, entry);
        ASSERT_EQ(s(0x09, {h}), 0u);
        ASSERT_EQ(wait_one(h, 5000000000), 0u);
        ASSERT_EQ(s(0x16, {h}), 0u);
    }
    // Nor do the stacks of the threads that ended: they serve the next ones.
    const size_t regions = zelk::platform::list_memory_regions().size();
    for (int i = 0; i < 200; ++i) {
        uint32_t h = create(s, entry);
        ASSERT_EQ(s(0x09, {h}), 0u);
        ASSERT_EQ(wait_one(h, 5000000000), 0u);
        ASSERT_EQ(s(0x16, {h}), 0u);
    }
    EXPECT_LE(zelk::platform::list_memory_regions().size(), regions + 32);
    // Exited threads leave at the next creation once nothing else holds them. A host thread
    // still ending when the next one is made is taken at a later creation, so a few may
    // remain (more under Wine, whose threads end slower); a thousand cycles must not add up.
    EXPECT_LE(gauge("kernel.threads"), 32);
    EXPECT_LE(live_handles(), 32u);
}

// A thread is placed before its entry runs, and a change of priority made while it starts (the
// start does not wait for the new thread) is the one it keeps. Made by a host thread, and by the
// guest main thread, whose affinity and priority a new thread inherits: its placement then leaves
// out the calls that would set what it has, and only those.
TEST(GuestThreads, EntriesRunPlacedAndKeepAPriorityChangedAtTheirStart) {
    g_block = ktest::guest_alloc(0x1000);
    Svc s;
    ASSERT_EQ(s(0x45, {}), 0u);
    uint32_t write = static_cast<uint32_t>(s.x(1));
    slots()[0] = s.x(2);
    const ConsoleCoreModel model = console_core_model();
    const uint64_t entry = ktest::lift(entry_notes_placement);
    for (const char* creator : {"a host thread", "the guest main thread"}) {
        SCOPED_TRACE(creator);
        if (creator[0] == 't') {
            ASSERT_NE(become_main_thread(0x40000, "main"), 0u);
        }
        // Priority 63 is the lowest host priority, 45 below normal, with the model on or off.
        uint32_t lowest = create(s, entry, 63);
        ASSERT_EQ(s(0x09, {lowest}), 0u);
        ASSERT_EQ(s(0x11, {write}), 0u);
        ASSERT_EQ(wait_one(lowest, 5000000000), 0u);
        EXPECT_EQ(static_cast<int>(slots()[4]), -2) << "the entry ran before its placement";
        if (model.enabled && model.soft) {
            EXPECT_EQ(slots()[5], model.pool);
        }
        ASSERT_EQ(s(0x12, {write}), 0u);
        ASSERT_EQ(s(0x16, {lowest}), 0u);
        for (int i = 0; i < 20; ++i) {
            uint32_t h = create(s, entry, 44);
            ASSERT_EQ(s(0x09, {h}), 0u);
            if (i % 2) {
                ASSERT_EQ(s(0x0D, {h, 45}), 0u);
            }
            ASSERT_EQ(s(0x11, {write}), 0u);
            ASSERT_EQ(wait_one(h, 5000000000), 0u);
            ASSERT_EQ(s(0x12, {write}), 0u);
            ASSERT_EQ(static_cast<int>(slots()[6]), i % 2 ? -1 : 0) << "round " << i;
            if (model.enabled && model.soft) {
                EXPECT_EQ(slots()[7], model.pool);
            }
            ASSERT_EQ(s(0x16, {h}), 0u);
        }
    }
    detach_main_thread();
}

TEST(GuestThreads, NamesKeep63CharactersAndTheSystemShowsThem) {
    std::string long_name(100, 'n');
    long_name.replace(0, 6, "worker");
    std::thread([&] {
        set_current_thread_name(long_name.c_str());
        EXPECT_EQ(std::string(zelk::platform::current_thread_name()), long_name.substr(0, 63));
        // Linux keeps 15 characters of a thread's name; Windows keeps it whole.
        bool shown = false;
        for (const std::string& n : task_names())
            shown |= n.size() >= 15 && n.size() <= 63 && long_name.compare(0, n.size(), n) == 0;
        EXPECT_TRUE(shown);
    }).join();
}

TEST(MainThread, UnknownSvcNamesTheCallingGuestThread) {
    ktest::LogCapture log;
    Svc s;
    s(0x38, {});
    ASSERT_NE(become_main_thread(0x40000, "main"), 0u);
    s(0x38, {});
    detach_main_thread();
    std::string text = log.text();
    EXPECT_NE(text.find("UNKNOWN SVC 0x38 (?) #1 "), std::string::npos) << text;
    EXPECT_NE(text.find("thread ?\n"), std::string::npos) << "a host thread has no kernel name";
    EXPECT_NE(text.find("thread main\n"), std::string::npos) << text;
}

TEST(MainThread, CallingThreadBecomesTheGuestMainThread) {
    ktest::LogCapture log;
    uint32_t h = become_main_thread(0x40000, "main");
    ASSERT_NE(h, 0u);
    KThread* t = current_kthread();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->handle, h);
    EXPECT_EQ(lookup_kobject(kCurrentThreadHandle).get(), t);
    EXPECT_TRUE(zelk::mem::guest_range_mapped(t->context.sp - 0x40000, 0x40000));
    Svc s;
    EXPECT_EQ(s(0x25, {0, kCurrentThreadHandle}), 0u);
    EXPECT_EQ(s.x(1), t->id);
    EXPECT_TRUE(task_names().count("main"));
    EXPECT_NE(log.text().find("is now the guest main thread (stack 0x"), std::string::npos);
    uint32_t result = 1;
    std::thread waiter([&] { result = wait_one(h, 5000000000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    detach_main_thread();
    waiter.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(current_kthread(), nullptr);
    EXPECT_EQ(lookup_kobject(kCurrentThreadHandle), nullptr);
}

// An ended thread's handle never reaches the system, whichever thread has its id now. The host
// thread of the guest main thread runs on after the guest entry returns, with the very id the
// ended thread had (as a thread that reused the id of an ended guest thread would).
TEST(MainThread, ChangesOnAnEndedThreadsHandleLeaveItsIdAlone) {
    zelk::platform::set_env("ZELK_SCHED_AFFINITY", "strict");
    const uint32_t h = become_main_thread(0x40000, "main");
    ASSERT_NE(h, 0u);
    const uint64_t tid = zelk::platform::current_thread_id();
    const int priority = zelk::platform::thread_priority(tid);
    const uint64_t affinity = zelk::platform::thread_affinity(tid);
    detach_main_thread();
    Svc s;
    EXPECT_EQ(s(0x0D, {h, 63}), 0u);
    EXPECT_EQ(s(0x0F, {h, 1, 0b10}), 0u);
    EXPECT_EQ(zelk::platform::thread_priority(tid), priority) << "SetThreadPriority moved another thread";
    EXPECT_EQ(zelk::platform::thread_affinity(tid), affinity) << "SetThreadCoreMask moved another thread";
    // The guest still reads what it set.
    EXPECT_EQ(s(0x0C, {0, h}), 0u);
    EXPECT_EQ(s.x(1), 63u);
    EXPECT_EQ(s(0x0E, {0, 0, h}), 0u);
    EXPECT_EQ(s.x(2), 0b10u);
}
