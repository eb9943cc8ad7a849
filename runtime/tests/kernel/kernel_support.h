#pragma once
// Helpers of the kernel tests: system calls through the real dispatcher, guest functions
// registered as lifted code, guest words in kernel-region memory, a console-style user-mode
// mutex and condition variable on the arbitration calls, and a captured log.
#include "core/log.h"
#include "guest/address_space.h"
#include "guest/lifted_functions.h"
#include "kernel/svc_table.h"
#include "platform/thread_info.h"
#include "support/log_capture.h"

#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace ktest {

inline void ensure_svcs() {
    zelk::kernel::register_svc_handlers();
}

// Sets X0.. from args, dispatches through guest_svc, returns X0.
inline uint32_t svc(GuestContext* ctx, uint32_t number, std::initializer_list<uint64_t> args) {
    ensure_svcs();
    int i = 0;
    for (uint64_t a : args)
        ctx->x[i++] = a;
    guest_svc(ctx, number);
    return static_cast<uint32_t>(ctx->x[0]);
}

struct Svc {
    GuestContext ctx{};
    uint32_t operator()(uint32_t number, std::initializer_list<uint64_t> args) {
        return svc(&ctx, number, args);
    }
    uint64_t x(int i) const { return ctx.x[i]; }
};

// Guest addresses for test entries: a range no image uses.
inline uint64_t lift(GuestFn fn) {
    static std::atomic<uint64_t> next{0x7170000000ull};
    uint64_t address = next.fetch_add(0x10);
    zelk::register_lifted_function(address, fn);
    return address;
}

// Zeroed, mapped guest memory (kernel region).
inline uint64_t guest_alloc(uint64_t size) {
    uint64_t a = zelk::mem::alloc_kernel(size, 0x1000);
    if (a) std::memset(reinterpret_cast<void*>(a), 0, size);
    return a;
}
inline std::atomic<uint32_t>& word_at(uint64_t address) {
    return *reinterpret_cast<std::atomic<uint32_t>*>(address);
}

// The calling thread's tag: its handle from the TLS page, or a fixed tag on host threads.
inline uint32_t my_tag(GuestContext* ctx) {
    if (ctx->tpidrro) return *reinterpret_cast<const uint32_t*>(ctx->tpidrro + 0x110);
    return 0x1000 + static_cast<uint32_t>(zelk::platform::current_thread_id() & 0xFFF);
}

constexpr uint32_t kWaiters = 0x40000000u;

// Console-style mutex: compare-and-swap on the word, the waiter bit, ArbitrateLock/Unlock.
inline void mutex_lock(GuestContext* ctx, uint64_t address) {
    std::atomic<uint32_t>& w = word_at(address);
    uint32_t tag = my_tag(ctx);
    for (;;) {
        uint32_t cur = w.load();
        if ((cur & ~kWaiters) == tag) return; // handed over by the kernel
        if (cur == 0) {
            if (w.compare_exchange_strong(cur, tag)) return;
            continue;
        }
        if (!(cur & kWaiters) && !w.compare_exchange_strong(cur, cur | kWaiters)) continue;
        svc(ctx, 0x1A, {cur & ~kWaiters, address, tag});
    }
}
inline void mutex_unlock(GuestContext* ctx, uint64_t address) {
    uint32_t expected = my_tag(ctx);
    if (!word_at(address).compare_exchange_strong(expected, 0)) svc(ctx, 0x1B, {address});
}
// Waits on the key; holds the mutex again on return. Returns the call's result.
inline uint32_t cond_wait(GuestContext* ctx, uint64_t key, uint64_t mutex, int64_t timeout) {
    uint32_t r = svc(ctx, 0x1C, {mutex, key, my_tag(ctx), static_cast<uint64_t>(timeout)});
    if (r != 0 || (word_at(mutex).load() & ~kWaiters) != my_tag(ctx)) mutex_lock(ctx, mutex);
    return r;
}
inline void cond_signal(GuestContext* ctx, uint64_t key, int32_t count) {
    svc(ctx, 0x1D, {key, static_cast<uint64_t>(static_cast<int64_t>(count))});
}

inline uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

using LogCapture = qorn_test::LogCapture;

} // namespace ktest
