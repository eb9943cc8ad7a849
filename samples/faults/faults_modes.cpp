// The fault title's acts: the crash kinds and the exit SVC f3 carries out, and the watching modes
// (a deadlock of two guest threads, presents that stop while the game works on, a heap that
// keeps growing).
#include "diag/watchdog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "faults.h"
#include "faults_unwind.h"

namespace faults {
namespace {

constexpr uint32_t kWaiters = 0x40000000u;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kTicksPerSecond = 19200000; // CNTPCT_EL0

// The words the modes share, in the heap's second page.
struct Shared {
    uint32_t mutex[2]; // console-style mutex words: owner handle | waiter bit
    uint32_t held[2];  // 1 once thread i holds mutex i
    uint32_t never;    // main waits on it; nothing ever changes it
    uint32_t pad;
    uint64_t work; // what the worker threads did
};
Shared* shared() {
    return reinterpret_cast<Shared*>(heap_base() + 0x1000);
}
std::atomic_ref<uint32_t> word(uint32_t& w) {
    return std::atomic_ref<uint32_t>(w);
}
uint64_t at(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

volatile uint64_t g_sink;

void say(const char* format, unsigned long long a = 0, unsigned long long b = 0) {
    std::printf(format, a, b);
    std::fflush(stdout);
}

// The thread's own handle, from its TLS page as the SDK reads it.
uint32_t self_tag(GuestContext* ctx) {
    return *reinterpret_cast<const uint32_t*>(ctx->tpidrro + 0x110);
}

void guest_lock(GuestContext* ctx, uint32_t& m) {
    const uint32_t tag = self_tag(ctx);
    for (;;) {
        uint32_t cur = word(m).load();
        if ((cur & ~kWaiters) == tag) return; // handed over by ArbitrateUnlock
        if (cur == 0) {
            if (word(m).compare_exchange_strong(cur, tag)) return;
            continue;
        }
        if (!(cur & kWaiters) && !word(m).compare_exchange_strong(cur, cur | kWaiters)) continue;
        svc(ctx, 0x1A, {cur & ~kWaiters, at(&m), tag}); // ArbitrateLock
    }
}

void sleep_ms(GuestContext* ctx, uint64_t ms) {
    svc(ctx, 0x0B, {ms * 1000000});
}
[[noreturn]] void wait_forever(GuestContext* ctx) {
    for (;;)
        svc(ctx, 0x34, {at(&shared()->never), 2, 0, static_cast<uint64_t>(-1)}); // WaitForAddress while 0
}

// --- Crash kinds and the exit SVC ----------------------------------------------------------

void act_trap(GuestContext*) {
    guest_trap("fault title: f3 traps on purpose", 0x7E57);
}
void act_untranslated(GuestContext*) {
    guest_unimpl(FAULTS_GUEST_f3_act_return - 4, 0xD4200000u, "brk #0");
}
void act_break(GuestContext* ctx) {
    svc(ctx, 0x26, {0, 0, 0});
}
void act_exit_process(GuestContext* ctx) {
    svc(ctx, 0x07, {});
}

struct Act {
    Mode mode;
    void (*run)(GuestContext*);
};
constexpr Act kActs[] = {
    {Mode::trap, act_trap},
    {Mode::untranslated, act_untranslated},
    {Mode::svc_break, act_break},
    {Mode::exit_process, act_exit_process},
};

// --- Watching modes ------------------------------------------------------------------------

[[noreturn]] void run_deadlock(GuestContext* ctx) {
    Shared* s = shared();
    for (uint64_t i = 0; i < 2; ++i)
        start_guest_thread(ctx, kRoleDeadlock | i, heap_base() + 0x200000 + i * 0x100000);
    // Both threads wait in the kernel once both words carry the waiter bit.
    while (!(word(s->mutex[0]).load() & kWaiters) || !(word(s->mutex[1]).load() & kWaiters))
        sleep_ms(ctx, 1);
    for (int i = 0; i < 2; ++i)
        say("faults: deadlock: mutex 0x%llx word 0x%08llx\n", at(&s->mutex[i]), word(s->mutex[i]).load());
    wait_forever(ctx);
}

void deadlock_thread(GuestContext* ctx, uint64_t index) {
    Shared* s = shared();
    guest_lock(ctx, s->mutex[index]);
    word(s->held[index]).store(1);
    while (word(s->held[1 - index]).load() == 0)
        sleep_ms(ctx, 1);
    guest_lock(ctx, s->mutex[1 - index]); // held by the other thread, which waits for ours
}

void worker_thread(GuestContext* ctx) {
    Shared* s = shared();
    for (uint64_t x = 1;; ++x) {
        for (int i = 0; i < 100000; ++i)
            x = x * 6364136223846793005ull + 1442695040888963407ull;
        g_sink = x;
        std::atomic_ref<uint64_t>(s->work).fetch_add(1);
        sleep_ms(ctx, 1);
    }
}

[[noreturn]] void run_presents_stop(GuestContext* ctx) {
    for (uint64_t i = 0; i < 2; ++i)
        start_guest_thread(ctx, kRoleWorker | i, heap_base() + 0x200000 + i * 0x100000);
    constexpr uint64_t kFrames = 60;
    for (uint64_t f = 0; f < kFrames; ++f) {
        zelk::add_frame_tick(); // the title's present
        sleep_ms(ctx, 16);
    }
    say("faults: presents stopped after %llu frames\n", kFrames);
    for (;;) {
        sleep_ms(ctx, 250);
        say("faults: work %llu\n", std::atomic_ref<uint64_t>(shared()->work).load());
    }
}

[[noreturn]] void run_heap_growth(GuestContext* ctx) {
    constexpr uint64_t kStep = 64 * kMiB;
    const uint64_t t0 = guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0);
    for (uint64_t second = 1;; ++second) {
        if (svc(ctx, 0x01, {0, kStep * (second + 1)}) != 0) { // SetHeapSize
            say("faults: heap: SetHeapSize to %llu MiB refused\n", kStep * (second + 1) / kMiB);
            wait_forever(ctx);
        }
        std::memset(reinterpret_cast<void*>(heap_base() + kStep * second), 0x5A, kStep);
        say("faults: heap: %llu MiB touched\n", kStep * second / kMiB);
        const uint64_t due = t0 + second * kTicksPerSecond;
        const uint64_t now = guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0);
        if (due > now) svc(ctx, 0x0B, {(due - now) * 1000000000ull / kTicksPerSecond});
    }
}

} // namespace

void f3_act(GuestContext* ctx, Mode m) {
    for (const Act& a : kActs)
        if (a.mode == m) a.run(ctx);
}

void run_watch_mode(GuestContext* ctx, Mode m) {
    if (m == Mode::deadlock) run_deadlock(ctx);
    if (m == Mode::presents_stop) run_presents_stop(ctx);
    if (m == Mode::heap_growth) run_heap_growth(ctx);
    for (;;)
        sleep_ms(ctx, 100); // none: a [test] crash_kind run fails on its own thread
}

void thread_role(GuestContext* ctx, uint64_t role) {
    const uint64_t kind = role & ~0xFFull, index = role & 0xFF;
    if (kind == kRoleDeadlock) deadlock_thread(ctx, index & 1);
    if (kind == kRoleWorker) worker_thread(ctx);
}

} // namespace faults
