// Priorities, placement plans, the CPU limit and the busy-mutex replacement; the live cases
// check the host's view of this process's threads with taskset, which nobody here wrote.
#include "core/config.h"
#include "guest/hle_thunks.h"
#include "kernel/host_sched_policy.h"
#include "kernel/kthread.h"
#include "kernel/thread_hooks.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"
#include "sched_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

using namespace zelk;
using namespace zelk::kernel;

namespace {

// The mask taskset reports for a thread ("pid N's current affinity mask: 7fff").
uint64_t taskset_mask(uint64_t tid) {
    // Error output is discarded, so when taskset can't report the thread no line is read and 0
    // comes back, a mask that no running thread has.
    std::string cmd = "taskset -p " + std::to_string(tid) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[256] = {};
    uint64_t mask = 0;
    if (std::fgets(line, sizeof line, p)) {
        // The mask is the text after the last colon: strtoull skips the space, reads hex without a
        // 0x prefix and stops at the newline, so ": 7fff" gives 0x7fff.
        const char* colon = std::strrchr(line, ':');
        if (colon) mask = std::strtoull(colon + 1, nullptr, 16);
    }
    pclose(p);
    return mask;
}

// Nice value from /proc/self/task/<tid>/stat (field 19).
int proc_nice(uint64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The thread's name is field 2, in parentheses, and may itself hold spaces or a ')', so
    // counting by spaces is only reliable after the last one.
    size_t at = text.rfind(')');
    std::istringstream fields(text.substr(at + 2));
    std::string f;
    // The stream starts at field 3, so i is the number of the field being read and f holds field
    // 19 when the loop ends.
    for (int i = 3; i <= 19 && fields >> f; ++i) {
    }
    return std::atoi(f.c_str());
}

// A host thread that waits until released; its id is known once it runs.
struct ParkedThread {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    // 0 means the thread has not run yet. The constructor polls this without taking the mutex, so
    // it has to be atomic.
    std::atomic<uint64_t> tid{0};
    std::thread t;
    ParkedThread() {
        // Started in the constructor's body, when the mutex, the condition variable and the flag
        // that the thread reaches through this are already built.
        t = std::thread([this] {
            tid = platform::current_thread_id();
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [this] { return go; });
        });
        // Callers pass tid straight to the scheduler calls, so construction ends only once the id
        // is there. The thread may not be waiting yet; the predicate on go covers that.
        while (!tid)
            std::this_thread::yield();
    }
    ~ParkedThread() {
        {
            // Setting go under the mutex closes the gap between the waiter's test of go and its
            // sleep. Without it the notify could fall into that gap and join() would hang.
            std::lock_guard<std::mutex> lock(m);
            go = true;
        }
        cv.notify_all();
        t.join();
    }
};

// Three console cores on host processors 6, 4 and 2 (masks 0x40, 0x10, 0x4), with a pool of
// processors 2 to 7. The descending order makes a mix-up of core number and processor number show.
ConsoleCoreModel soft_model() {
    ConsoleCoreModel m;
    m.enabled = 1;
    m.soft = 1;
    m.core_count = 3;
    m.core_masks[0] = 0x40;
    m.core_masks[1] = 0x10;
    m.core_masks[2] = 0x4;
    m.pool = 0xFC;
    return m;
}

// Called before console_core_model() in the live tests that need the model. The variable stays set
// for the rest of the process.
void isolate_slots() {
    auto dir = sched_test::temp_dir("slots");
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

} // namespace

// The rows pin both ends of each priority band, with the console core model on and off. With it
// on, 32 is the last priority to give 15 and 33 the first to give 2; 45 alone gives -1. With it
// off, -1 runs from 45 to 55.
TEST(Priorities, GuestPriorityMap) {
    struct Case {
        int guest, on, off;
    } cases[] = {{0, 15, 2}, {20, 15, 2},  {32, 15, 2},  {33, 2, 1},   {36, 2, 1},   {37, 1, 1},  {43, 1, 1},
                 {44, 0, 0}, {45, -1, -1}, {46, -2, -1}, {55, -2, -1}, {56, -2, -2}, {63, -2, -2}};
    for (const Case& c : cases) {
        EXPECT_EQ(host_thread_priority(c.guest, true), c.on) << c.guest;
        EXPECT_EQ(host_thread_priority(c.guest, false), c.off) << c.guest;
    }
    EXPECT_STREQ(priority_name(15), "time critical");
    EXPECT_STREQ(priority_name(-1), "below normal");
    EXPECT_STREQ(priority_name(7), "?");
}

TEST(Placement, PlansForSoftStrictAndOff) {
    ConsoleCoreModel soft = soft_model();
    // Ideal core 1 allowed by the mask: the pool, ideal processor 4 (core 1's processor).
    Placement p = plan_thread_placement(soft, {1, 44, 0x3, 1});
    // The braces hold the thread id, guest priority, core mask and ideal core. In soft mode the
    // core mask doesn't narrow the affinity: 0x3 still gets the whole pool.
    EXPECT_TRUE(p.set_affinity);
    EXPECT_EQ(p.affinity, 0xFCu);
    EXPECT_EQ(p.ideal_processor, 4);
    EXPECT_EQ(p.windows_priority, 0);
    // Ideal core outside the mask: the lowest allowed core (2).
    EXPECT_EQ(plan_thread_placement(soft, {1, 44, 0x4, 0}).ideal_processor, 2);

    ConsoleCoreModel strict = soft;
    strict.soft = 0;
    Placement s = plan_thread_placement(strict, {1, 20, 0x5, 0});
    // Strict mode joins the masks of the allowed cores: 0x5 is cores 0 and 2, so 0x40 | 0x4 =
    // 0x44. There is no ideal processor then, shown as -1.
    EXPECT_EQ(s.affinity, 0x40u | 0x4u);
    EXPECT_EQ(s.ideal_processor, -1);
    EXPECT_EQ(s.windows_priority, 15);
    // An empty core mask must not turn into an empty affinity; here it ends on core 0's processor.
    EXPECT_EQ(plan_thread_placement(strict, {1, 44, 0, 0}).affinity, 0x40u);

    // A default-built model is off. The affinity is left alone but the priority is still mapped,
    // by the other column of the table: 20 gives 2, not 15.
    ConsoleCoreModel off;
    Placement o = plan_thread_placement(off, {1, 20, 0x5, 0});
    EXPECT_FALSE(o.set_affinity);
    EXPECT_EQ(o.windows_priority, 2);
}

TEST(Placement, ProcessorNumber) {
    ConsoleCoreModel soft = soft_model();
    // Soft: the ideal core even when the host runs the thread elsewhere.
    EXPECT_EQ(processor_number_for(soft, true, 2, 0x7, 0), 2);
    // Ideal core 2 is outside mask 0x3, so the lowest allowed core, 0, is reported.
    EXPECT_EQ(processor_number_for(soft, true, 2, 0x3, 0), 0);
    EXPECT_EQ(processor_number_for(soft, false, 2, 0x7, 0), 0);
    ConsoleCoreModel strict = soft;
    strict.soft = 0;
    // Strict mode goes by the host processor, the last argument: processor 4 is bit 0x10, core 1's
    // mask, so the answer is 1 although the ideal core is 0.
    EXPECT_EQ(processor_number_for(strict, true, 0, 0x7, 4), 1);
    // Processor 9 belongs to no modelled core, so the ideal core 2 is the fallback.
    EXPECT_EQ(processor_number_for(strict, true, 2, 0x7, 9), 2);
    EXPECT_EQ(processor_number_for(ConsoleCoreModel{}, true, -1, 0x7, 9), 0);
}

TEST(CpuLimit, PlansOverHybridCores) {
    sched_test::LogCapture log("limit");
    // Two performance cores with two threads, two efficiency cores.
    std::vector<platform::HostCore> cores = {{0x3, 1}, {0xC, 1}, {0x10, 0}, {0x20, 0}};
    // With the third argument false one hardware thread is kept per core: the lowest bits of 0x3
    // and 0xC make 0x5.
    CpuLimitPlan fast = plan_cpu_limit(2, "fast", false, cores, 0x3F);
    EXPECT_EQ(fast.mask, 0x5u);
    EXPECT_EQ(fast.kept, 2u);
    // The order name is matched without regard to case, and "slow" starts from the lowest
    // efficiency class: 0x10 | 0x20 = 0x30.
    CpuLimitPlan slow = plan_cpu_limit(2, "SLOW", true, cores, 0x3F);
    EXPECT_EQ(slow.mask, 0x30u);
    EXPECT_TRUE(slow.slowest_first);
    // The process mask trims cores; a limit above the count keeps them all.
    EXPECT_EQ(plan_cpu_limit(9, "fast", true, cores, 0x1E).mask, 0x1Eu);
    EXPECT_FALSE(plan_cpu_limit(0, "fast", true, cores, 0x3F).apply);
    // None of the plans so far logs anything, not even the limit of 0, which means no limit was
    // asked for.
    EXPECT_TRUE(log.lines().empty());

    // An unknown order falls back to fast, so one core with both its threads is kept: 0x3.
    EXPECT_EQ(plan_cpu_limit(1, "middle", true, cores, 0x3F).mask, 0x3u);
    EXPECT_TRUE(log.has("[sched] cpu_limit_cores = middle is not fast or slow: fast"));
    // Process mask 0x40 shares no processor with the listed cores, and an empty plan must not be
    // applied.
    EXPECT_FALSE(plan_cpu_limit(1, "fast", true, cores, 0x40).apply);
    EXPECT_TRUE(log.has("[sched] cpu_limit = 1: the processor list is not available, no limit"));

    platform::HostCoreList list{cores, 2};
    // The lambda takes the place of the system call and returns 0 or an error code. After an error
    // the limit must not count as active, and the core count stays 0.
    apply_cpu_limit_with(2, "fast", true, list, 0x3F, [](uint64_t) { return 22; });
    EXPECT_TRUE(log.has("[sched] cpu_limit = 2: SetProcessAffinityMask(f) failed (22), no limit"));
    EXPECT_FALSE(cpu_limit_active());
    EXPECT_EQ(cpu_limit_cores(), 0);
    apply_cpu_limit_with(2, "fast", true, list, 0x3F, [](uint64_t) { return 0; });
    EXPECT_TRUE(
        log.has("[sched] cpu_limit = 2 (potato mode): 2 of 4 physical cores (fastest first, efficiency class "
                "1-1), 4 hardware threads, processors f of 3f (processor group 0 only)"));
    EXPECT_TRUE(cpu_limit_active());
    // Two cores of two threads each give 4 hardware threads and mask 0xf, while the physical count
    // below stays 2.
    EXPECT_EQ(hardware_threads(), 4);
    EXPECT_EQ(cpu_limit_cores(), 2); // the replay's physical-core count under the limit
}

TEST(CpuLimit, ReachesEveryThreadOfTheProcess) {
    if (platform::read_host_cores().cores.size() < 2) GTEST_SKIP() << "one core only";
    // The asynchronous writer runs once a line has been queued.
    sched_test::LogCapture log("limit_live");
    log_message(LOG_INFO, "test", "start the writer");
    // These threads exist before the limit is applied. A thread started afterwards would simply
    // inherit its creator's affinity and prove nothing about reaching existing ones.
    ParkedThread a, b;
    setenv("ZELK_SCHED_CPU_LIMIT", "2", 1);
    setenv("ZELK_SCHED_CPU_LIMIT_SMT", "1", 1);
    apply_cpu_limit();
    ASSERT_TRUE(cpu_limit_active());
    std::vector<platform::HostCore> cores = platform::read_host_cores().cores;
    // Both hardware threads of a core are kept, so the expected mask is the full masks of the
    // first two cores. The skip at the top ensures there are two.
    uint64_t expected = 0;
    for (size_t i = 0; i < 2; ++i)
        expected |= cores[i].mask;
    std::vector<uint64_t> tids = platform::process_thread_ids();
    // A lower bound, since libraries may run threads of their own; those are checked too.
    EXPECT_GE(tids.size(), 4u); // main, writer, a, b
    for (uint64_t tid : tids)
        EXPECT_EQ(taskset_mask(tid), expected) << "thread " << tid << " " << platform::os_thread_name(tid);
    EXPECT_TRUE(log.has("(potato mode)"));
}

TEST(Placement, LiveSoftThreadMatchesModel) {
    isolate_slots();
    sched_test::LogCapture log("place_soft");
    ConsoleCoreModel model = console_core_model();
    if (!model.enabled) GTEST_SKIP() << "too few host processors for the model";
    ParkedThread t;
    std::atomic<uint64_t> host_affinity{0};
    Placement p = apply_thread_placement({t.tid, 44, 0x7, 2}, &host_affinity);
    EXPECT_EQ(taskset_mask(t.tid), model.pool);
    EXPECT_EQ(host_affinity.load(), model.pool);
    // The count of trailing zeros turns a one-core mask into a processor number, the lowest one in
    // it: 0x10 gives 4.
    EXPECT_EQ(recorded_ideal_processor(t.tid), __builtin_ctzll(model.core_masks[2]));
    EXPECT_EQ(p.ideal_processor, recorded_ideal_processor(t.tid));
    EXPECT_EQ(proc_nice(t.tid), 0);
    // Priority 20 runs time critical under the model; back to 44 restores normal.
    apply_thread_placement({t.tid, 20, 0x7, 2}, &host_affinity);
    // Raising a thread above normal needs privilege on Linux, so the nice value is checked only as
    // root. Going below normal, as in the next step, needs none.
    if (getuid() == 0) {
        EXPECT_EQ(proc_nice(t.tid), platform::nice_for_priority(15));
    }
    apply_thread_placement({t.tid, 63, 0x7, 2}, &host_affinity);
    EXPECT_EQ(proc_nice(t.tid), platform::nice_for_priority(-2));

    // The kernel's thread objects go through the same path.
    ParkedThread guest;
    KThread k;
    k.host_thread_id = guest.tid.load();
    k.priority = 44;
    k.core_mask = 0x6;
    k.ideal_core = 1;
    place_kthread(k);
    // Core mask 0x6 allows only cores 1 and 2, yet in soft mode the thread still gets the whole
    // pool.
    EXPECT_EQ(taskset_mask(guest.tid), model.pool);
    EXPECT_EQ(k.host_affinity.load(), model.pool);
    EXPECT_EQ(recorded_ideal_processor(guest.tid), __builtin_ctzll(model.core_masks[1]));
}

TEST(Placement, LiveStrictThreadMatchesModel) {
    isolate_slots();
    // Has to be set before console_core_model() is read below; the assertion on model.soft stops
    // the test if the setting did not take effect.
    setenv("ZELK_SCHED_AFFINITY", "STRICT", 1);
    sched_test::LogCapture log("place_strict");
    ConsoleCoreModel model = console_core_model();
    if (!model.enabled) GTEST_SKIP() << "too few host processors for the model";
    ASSERT_FALSE(model.soft);
    ParkedThread t;
    std::atomic<uint64_t> host_affinity{0};
    apply_thread_placement({t.tid, 44, 0x6, 1}, &host_affinity);
    // Mask 0x6 is cores 1 and 2, so the thread gets just their processors and not the pool.
    EXPECT_EQ(taskset_mask(t.tid), model.core_masks[1] | model.core_masks[2]);
    EXPECT_TRUE(log.has("console core model ON, affinity strict"));
}

TEST(Placement, ModelOffLeavesAffinityAlone) {
    setenv("ZELK_SCHED_CONSOLE_CORES", "0", 1);
    sched_test::LogCapture log("place_off");
    ParkedThread t;
    // The thread inherits whatever affinity the process has, so the check compares before and
    // after instead of naming a mask.
    uint64_t before = taskset_mask(t.tid);
    apply_thread_placement({t.tid, 45, 0x7, 0}, nullptr);
    EXPECT_EQ(taskset_mask(t.tid), before);
    EXPECT_EQ(proc_nice(t.tid), platform::nice_for_priority(-1));
    EXPECT_TRUE(log.has("console core model off ([sched] console_cores = 0)"));
}

TEST(BusyMutex, StepsAndLocking) {
    // The kind of wait step depends only on the iteration number. The rows sit on both sides of
    // each change: 63 to 64, and 19999 to 20000.
    struct Case {
        uint64_t i;
        int kind;
    } cases[] = {{0, 0}, {63, 0}, {64, 1}, {19999, 1}, {20000, 2}, {1000000, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(busy_wait_step_kind(c.i), c.kind) << c.i;

    // Static, so that the releasing thread's lambda can reach the mutex without a capture. The
    // lock word is at offset 0x10, and the 16-bit count at offset 0x100 of the TLS page.
    alignas(16) static uint8_t mutex_mem[0x20];
    alignas(16) static uint8_t tls_page[0x200];
    std::memset(mutex_mem, 0, sizeof mutex_mem);
    // Starting from 7 tells an increment from a plain store of 1.
    uint16_t count = 7;
    std::memcpy(tls_page + 0x100, &count, 2);
    GuestContext ctx{};
    ctx.x[0] = reinterpret_cast<uint64_t>(mutex_mem);
    ctx.tpidrro = reinterpret_cast<uint64_t>(tls_page);
    lock_busy_mutex(&ctx);
    uint32_t word;
    std::memcpy(&word, mutex_mem + 0x10, 4);
    EXPECT_EQ(word, 1u);
    std::memcpy(&count, tls_page + 0x100, 2);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(ctx.x[0], reinterpret_cast<uint64_t>(mutex_mem)); // X0 untouched

    // Held by someone else: the caller waits until the word is released. The release is marked
    // before the word is cleared, so a caller that took the lock must see the mark (a check of
    // the order, not of how long it waited on a machine that may be loaded).
    static std::atomic<bool> released{false};
    released = false;
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        released.store(true);
        reinterpret_cast<std::atomic<uint32_t>*>(mutex_mem + 0x10)->store(0);
    });
    // The word is still 1 from the first call, so this one has to wait until the other thread
    // clears it.
    lock_busy_mutex(&ctx);
    EXPECT_TRUE(released.load()) << "the lock was taken before its holder released it";
    release.join();
    std::memcpy(&count, tls_page + 0x100, 2);
    // The count goes from 8 to 9: one step for each lock taken, however many wait steps came
    // before it.
    EXPECT_EQ(count, 9);
}

// Start-up installs the kernel's creation and naming bodies, and the SDK's core queries.
TEST(ThreadHooks, StartUpInstallsTheHostBodies) {
    set_setting("kernel", "thread_log", "1");
    install_sched_hooks();
    // Both CreateThread overloads, which differ by a trailing int, share one body, and so do the
    // two naming calls. Comparing pointers shows which body a symbol resolves to, not just that it
    // resolves.
    struct Row {
        const char* symbol;
        GuestFn body;
    };
    const Row rows[] = {
        {"_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi", on_create_thread},
        {"_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mii", on_create_thread},
        {"_ZN2nn2os13SetThreadNameEPNS0_10ThreadTypeEPKc", on_set_thread_name},
        {"_ZN2nn2os20SetThreadNamePointerEPNS0_10ThreadTypeEPKc", on_set_thread_name},
    };
    for (const Row& r : rows)
        EXPECT_EQ(find_host_symbol(r.symbol), r.body) << r.symbol;
    EXPECT_NE(find_host_symbol("_ZN2nn2os26GetThreadAvailableCoreMaskEv"), nullptr);
}
