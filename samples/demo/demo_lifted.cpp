// Lifted bodies of the demo's module functions. Each follows its C source in modules/: calls
// between modules go through call_indirect with X30 set, as recompiled calls do, and the
// system tick comes from the guest's counter register.
#include "demo_lifted.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if DEMO_HAVE_MODULES
#include "demo_module_symbols.h"
#endif

namespace {

// Calls a guest function with up to two arguments and returns its X0.
uint64_t call_guest(GuestContext* ctx, const char* name, uint64_t a0 = 0, uint64_t a1 = 0) {
    uint64_t saved_lr = ctx->x[30];
    ctx->x[0] = a0;
    ctx->x[1] = a1;
    ctx->x[30] = ctx->current_function; // returns into the caller
    call_indirect(ctx, demo_symbol(name));
    ctx->x[30] = saved_lr;
    return ctx->x[0];
}

void rtld_start(GuestContext* ctx) { ctx->x[0] = call_guest(ctx, "nnMain"); }

// --- The kernel part of the demo: guest threads that hand work to each other ---------------

// System calls as the recompiled svc instruction makes them: arguments in X0.., result in X0.
uint32_t svc(GuestContext* ctx, uint32_t number, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args) ctx->x[i++] = a;
    guest_svc(ctx, number);
    return static_cast<uint32_t>(ctx->x[0]);
}

constexpr uint32_t kWaiters = 0x40000000u;
constexpr uint32_t kItemsPerProducer = 2000;
constexpr uint32_t kQueueSlots = 8;

// The state the demo's threads share, in guest memory (the heap's second page).
struct DemoShared {
    uint32_t mutex;     // console-style mutex word: owner handle | waiter bit
    uint32_t not_empty; // condition-variable keys
    uint32_t not_full;
    uint32_t finished; // address-wait word: 1 once every item is consumed
    uint32_t queue[kQueueSlots];
    uint32_t head, tail, size;
    uint32_t consumed;
    uint64_t sum;
    uint32_t event_write, started_event_read;
    uint32_t exit_marker; // must stay 0: set after ExitThread
};
DemoShared* g_shared = nullptr;
uint64_t g_text = 0; // a guest page for debug text

uint64_t at(const void* p) { return reinterpret_cast<uint64_t>(p); }
std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

// The thread's own handle, from its TLS page as the SDK reads it.
uint32_t self_tag(GuestContext* ctx) { return *reinterpret_cast<const uint32_t*>(ctx->tpidrro + 0x110); }

void guest_lock(GuestContext* ctx, uint32_t& m) {
    uint32_t tag = self_tag(ctx);
    for (;;) {
        uint32_t cur = word(m).load();
        if ((cur & ~kWaiters) == tag) return; // handed over by ArbitrateUnlock
        if (cur == 0) {
            if (word(m).compare_exchange_strong(cur, tag)) return;
            continue;
        }
        if (!(cur & kWaiters) && !word(m).compare_exchange_strong(cur, cur | kWaiters)) continue;
        svc(ctx, 0x1A, {cur & ~kWaiters, at(&m), tag});
    }
}

void guest_unlock(GuestContext* ctx, uint32_t& m) {
    uint32_t expected = self_tag(ctx);
    if (!word(m).compare_exchange_strong(expected, 0)) svc(ctx, 0x1B, {at(&m)});
}

void guest_wait(GuestContext* ctx, uint32_t& key, uint32_t& m, int64_t timeout_ns) {
    uint32_t r = svc(ctx, 0x1C, {at(&m), at(&key), self_tag(ctx), static_cast<uint64_t>(timeout_ns)});
    if (r != 0 || (word(m).load() & ~kWaiters) != self_tag(ctx)) guest_lock(ctx, m);
}

void guest_signal(GuestContext* ctx, uint32_t& key, int32_t count) {
    svc(ctx, 0x1D, {at(&key), static_cast<uint64_t>(static_cast<int64_t>(count))});
}

void debug_print(GuestContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debug_print(GuestContext* ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(reinterpret_cast<char*>(g_text), 1024, format, args);
    va_end(args);
    svc(ctx, 0x27, {g_text, static_cast<uint64_t>(n < 0 ? 0 : n > 1023 ? 1023 : n)});
}

// The workers enter through nnMain (the main module's one function) with a role in X0; the
// guest's own start passes X0 = 0.
constexpr uint64_t kRoleMask = 0xFFFFFF00u;
constexpr uint64_t kRoleProducer = 0xDE300100u;
constexpr uint64_t kRoleConsumer = 0xDE300200u;

// Worker entries (X0 = the argument): producers put numbered items into the bounded queue,
// consumers take them; the first producer leaves through ExitThread, the second returns.
void demo_producer(GuestContext* ctx) {
    uint32_t index = static_cast<uint32_t>(ctx->x[0] & 0xFF);
    DemoShared* q = g_shared;
    for (uint32_t i = 1; i <= kItemsPerProducer; ++i) {
        guest_lock(ctx, q->mutex);
        while (q->size == kQueueSlots) guest_wait(ctx, q->not_full, q->mutex, -1);
        q->queue[q->tail] = i;
        q->tail = (q->tail + 1) % kQueueSlots;
        q->size += 1;
        guest_signal(ctx, q->not_empty, 1);
        guest_unlock(ctx, q->mutex);
    }
    if (index == 0) {
        svc(ctx, 0x0A, {});
        q->exit_marker = 1; // never reached
    }
}

void demo_consumer(GuestContext* ctx) {
    uint32_t index = static_cast<uint32_t>(ctx->x[0] & 0xFF);
    DemoShared* q = g_shared;
    if (index == 0) svc(ctx, 0x11, {q->event_write}); // tells main the work has begun
    constexpr uint32_t kTotal = 2 * kItemsPerProducer;
    for (;;) {
        guest_lock(ctx, q->mutex);
        while (q->size == 0 && q->consumed < kTotal) guest_wait(ctx, q->not_empty, q->mutex, 20000000);
        if (q->consumed == kTotal) {
            guest_unlock(ctx, q->mutex);
            return;
        }
        q->sum += q->queue[q->head];
        q->head = (q->head + 1) % kQueueSlots;
        q->size -= 1;
        q->consumed += 1;
        bool last = q->consumed == kTotal;
        guest_signal(ctx, q->not_full, 1);
        if (last) guest_signal(ctx, q->not_empty, -1);
        guest_unlock(ctx, q->mutex);
        if (last) {
            word(q->finished).store(1);
            svc(ctx, 0x35, {at(&q->finished), 0, 0, static_cast<uint64_t>(-1)});
        }
    }
}

// Runs the kernel part; returns 0 when every check held, else the number of the first failed one.
uint32_t run_kernel_demo(GuestContext* ctx) {
    if (svc(ctx, 0x01, {0, 0x200000}) != 0) return 1; // SetHeapSize
    uint64_t heap = ctx->x[1];
    g_text = heap;
    g_shared = reinterpret_cast<DemoShared*>(heap + 0x1000);
    std::memset(g_shared, 0, sizeof *g_shared);
    DemoShared* q = g_shared;
    if (svc(ctx, 0x45, {}) != 0) return 2; // CreateEvent
    q->event_write = static_cast<uint32_t>(ctx->x[1]);
    q->started_event_read = static_cast<uint32_t>(ctx->x[2]);

    // A wait that must time out, and a sleep; neither may end early.
    uint64_t t0 = guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0);
    if (svc(ctx, 0x18, {0, at(&q->started_event_read), 1, 5000000}) != 0xEA01) return 3;
    svc(ctx, 0x0B, {2000000});
    uint64_t waited = guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0) - t0;
    if (waited < 7 * 19200) return 4; // 7 ms at 19.2 MHz

    struct Worker {
        uint64_t arg;
        uint32_t handle;
    } workers[] = {{kRoleProducer | 0, 0}, {kRoleProducer | 1, 0}, {kRoleConsumer | 0, 0}, {kRoleConsumer | 1, 0}};
    uint64_t stack = heap + 0x100000;
    for (Worker& w : workers) {
        stack += 0x10000;
        if (svc(ctx, 0x08, {0, demo_symbol("nnMain"), w.arg, stack, 44, static_cast<uint64_t>(-2)}) != 0) return 5;
        w.handle = static_cast<uint32_t>(ctx->x[1]);
    }
    for (Worker& w : workers)
        if (svc(ctx, 0x09, {w.handle}) != 0) return 6;
    if (svc(ctx, 0x18, {0, at(&q->started_event_read), 1, 10000000000ll}) != 0) return 7;
    // Main waits for the last item on an address, with a timeout per round.
    for (int round = 0; word(q->finished).load() == 0; ++round) {
        if (round == 20) return 8;
        uint32_t r = svc(ctx, 0x34, {at(&q->finished), 2, 0, 500000000});
        if (r != 0 && r != 0xEA01 && r != 0xFA01) return 9;
    }
    for (Worker& w : workers) {
        uint32_t* array = reinterpret_cast<uint32_t*>(g_text + 2048); // handle arrays live in guest memory
        *array = w.handle;
        if (svc(ctx, 0x18, {0, at(array), 1, 10000000000ll}) != 0) return 10;
        svc(ctx, 0x16, {w.handle});
    }
    uint64_t n = kItemsPerProducer;
    debug_print(ctx, "demo: kernel: 4 guest threads moved %u items (sum %llu) through a guest mutex and condition "
                     "variable; waits and sleeps kept their time",
                q->consumed, static_cast<unsigned long long>(q->sum));
    if (q->consumed != 2 * n || q->sum != n * (n + 1)) return 11;
    if (q->exit_marker != 0) return 12;
    return 0;
}

void nn_main(GuestContext* ctx) {
    if ((ctx->x[0] & kRoleMask) == kRoleProducer) return demo_producer(ctx);
    if ((ctx->x[0] & kRoleMask) == kRoleConsumer) return demo_consumer(ctx);
    // Modes for the runtime's own tests of exit codes and deadlines.
    const char* mode = std::getenv("DEMO_MODE");
    if (mode && std::strcmp(mode, "x0-1ff") == 0) {
        ctx->x[0] = 0x1FF;
        return;
    }
    if (mode && std::strcmp(mode, "spin") == 0)
        for (;;) svc(ctx, 0x0B, {1000000});

    const int32_t main_state = 3; // the initial value of main.c's main_state
    int32_t value = static_cast<int32_t>(call_guest(ctx, "subsdk0_value"));
    int32_t sum = static_cast<int32_t>(call_guest(ctx, "sdk_add", static_cast<uint32_t>(main_state), static_cast<uint32_t>(value)));
    uint32_t failed = sum == 4 ? run_kernel_demo(ctx) : 0x20;
    if (g_text) debug_print(ctx, failed ? "demo: check %u failed" : "demo: every check held", failed);
    ctx->x[0] = failed;
}

void sdk_add(GuestContext* ctx) {
    ctx->x[0] = static_cast<uint32_t>(static_cast<int32_t>(ctx->x[0]) + static_cast<int32_t>(ctx->x[1]));
}

void sdk_tick(GuestContext* ctx) { ctx->x[0] = guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0); }

template <int N>
void subsdk_value(GuestContext* ctx) {
    ctx->x[0] = N + 1; // no optional hook is linked: *subsdkN_table, the table's second entry
}

struct Body {
    const char* name;
    GuestFn fn;
};
constexpr Body kBodies[] = {
    {"rtld_start", rtld_start},         {"nnMain", nn_main},
    {"sdk_add", sdk_add},               {"sdk_tick", sdk_tick},
    {"subsdk0_value", subsdk_value<0>}, {"subsdk1_value", subsdk_value<1>},
    {"subsdk2_value", subsdk_value<2>},
};


} // namespace

GuestFn demo_lifted_body(const char* name) {
    for (const Body& b : kBodies)
        if (std::strcmp(b.name, name) == 0) return b.fn;
    return nullptr;
}

void demo_rtld_entry(GuestContext* ctx) { rtld_start(ctx); }

void demo_unlifted(GuestContext* ctx) { guest_trap("demo: function without a lifted body", ctx->current_function); }

uint64_t demo_symbol(const char* name) {
#if DEMO_HAVE_MODULES
    for (const DemoModuleSymbol& s : kDemoModuleSymbols)
        if (std::strcmp(s.name, name) == 0) return s.guest;
#else
    (void)name;
#endif
    return 0;
}
