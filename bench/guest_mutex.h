#pragma once
// The guest library's mutex as the benchmarks drive it: a tag word whose waiter bit is set
// before ArbitrateLock, freed through ArbitrateUnlock when someone waits; system calls go
// through guest_svc with their arguments in X0...
#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>
#include <initializer_list>

namespace bench_guest {

inline constexpr uint32_t kWaiters = 0x40000000u;

inline uint32_t svc(GuestContext* c, uint32_t n, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args)
        c->x[i++] = a;
    guest_svc(c, n);
    return static_cast<uint32_t>(c->x[0]);
}

inline std::atomic_ref<uint32_t> word(uint64_t a) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(a));
}

inline void guest_lock(GuestContext* c, uint64_t m, uint32_t tag) {
    for (;;) {
        uint32_t cur = word(m).load();
        if ((cur & ~kWaiters) == tag) return;
        if (cur == 0) {
            if (word(m).compare_exchange_strong(cur, tag)) return;
            continue;
        }
        if (!(cur & kWaiters) && !word(m).compare_exchange_strong(cur, cur | kWaiters)) continue;
        svc(c, 0x1A, {cur & ~kWaiters, m, tag});
    }
}

inline void guest_unlock(GuestContext* c, uint64_t m, uint32_t tag) {
    uint32_t expected = tag;
    if (!word(m).compare_exchange_strong(expected, 0)) svc(c, 0x1B, {m});
}

} // namespace bench_guest
