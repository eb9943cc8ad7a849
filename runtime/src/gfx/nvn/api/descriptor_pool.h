#pragma once
// What texture pools and sampler pools share: initialisation over a live memory pool, the
// registration bookkeeping under the pool's exclusive lock (a registered-once count, the
// registration counter and the recent ids), finalisation, and their three getters.
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/guest_fields.h"
#include "gfx/nvn/api/nvn_pools.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace zelk::nvn {

// The pool struct keeps the memory pool struct it was made with after its header.
inline constexpr uint64_t kPoolStructMemoryPool = 16;

// A descriptor's bytes in the memory pool, and the most descriptors a pool may have: handles name
// an entry in 20 bits, so no entry past that is reachable, and the entries are host memory made
// at initialisation.
inline constexpr uint64_t kDescriptorBytes = 32;
inline constexpr int32_t kMaxDescriptors = 1 << 20;

// Registrations keep at most this many recent ids, trimming the oldest half at once.
inline constexpr size_t kRecentIdLimit = 8192;
inline constexpr size_t kRecentIdTrim = 4096;
inline void note_recent_id(std::vector<uint32_t>& ids, uint32_t id) {
    if (ids.size() + 1 > kRecentIdLimit) ids.erase(ids.begin(), ids.begin() + kRecentIdTrim);
    ids.push_back(id);
}

// One pool kind's gauges and once-only warnings.
struct PoolKind {
    GaugeCounter pools;
    GaugeCounter handles;
    const char* init_warning;
    const char* id_warning;
    const char* fit_warning;
    std::atomic<bool> init_warned{false};
    std::atomic<bool> id_warned{false};
    std::atomic<bool> fit_warned{false};
    PoolKind(const char* pools_gauge, const char* handles_gauge, const char* init_text, const char* id_text,
             const char* fit_text)
        : pools(pools_gauge), handles(handles_gauge), init_warning(init_text), id_warning(id_text),
          fit_warning(fit_text) {}
};

inline void warn_once(std::atomic<bool>& once, const char* text) {
    if (!once.exchange(true, std::memory_order_relaxed)) log_message(LOG_WARN, "nvn", "%s", text);
}

// Takes the pool out of the gauges and drops its memory pool reference under the exclusive lock:
// render-side readers may hold the pool shared at that moment.
template <class P> void retire_descriptor_pool(P& p, PoolKind& kind) {
    std::unique_lock guard(p.lock);
    kind.handles.sub(static_cast<int64_t>(p.registered_entries));
    kind.pools.sub(1);
    p.memory_pool.reset();
}

// Makes the pool of count entries (sized by the caller's resize) and attaches it to the struct.
template <class P, class Resize>
bool init_descriptor_pool(PoolKind& kind, uint64_t pool_struct, uint64_t memory_struct, int64_t offset,
                          int32_t count, Resize resize) {
    if (!pool_struct) return false;
    MemoryPool* memory = handle_obj<MemoryPool>(memory_struct);
    if (!memory || count < 0) {
        warn_once(kind.init_warned, kind.init_warning);
        return false;
    }
    // The descriptors live in the memory pool at the offset: a count or offset the pool cannot
    // hold would make the runtime's entry table as large as the game asks.
    if (offset < 0 || count > kMaxDescriptors || uint64_t(offset) > memory->size ||
        uint64_t(count) * kDescriptorBytes > memory->size - uint64_t(offset)) {
        warn_once(kind.fit_warned, kind.fit_warning);
        return false;
    }
    if (P* old = handle_obj<P>(pool_struct)) retire_descriptor_pool(*old, kind);
    auto* p = new P;
    resize(*p, size_t(count));
    p->memory_pool = Ref<MemoryPool>::share(memory);
    p->offset = offset;
    p->count = count;
    put_field<uint64_t>(pool_struct, kPoolStructMemoryPool, memory_struct);
    attach_obj(pool_struct, p);
    kind.pools.add(1);
    return true;
}

// Runs store(pool, id) under the exclusive lock; it gives the entry's registered flag, which is
// counted the first time it is set.
template <class P, class Store>
void register_descriptor(PoolKind& kind, uint64_t pool_struct, int32_t id, Store store) {
    P* p = handle_obj<P>(pool_struct);
    if (!p) return;
    if (id < 0 || id >= p->count) return warn_once(kind.id_warned, kind.id_warning);
    std::unique_lock guard(p->lock);
    uint8_t& registered = store(*p, size_t(id));
    if (!registered) {
        registered = 1;
        ++p->registered_entries;
        kind.handles.add(1);
    }
    ++p->registrations;
    note_recent_id(p->recent_ids, uint32_t(id));
}

template <class P> void finalize_descriptor_pool(PoolKind& kind, uint64_t pool_struct) {
    P* p = handle_obj<P>(pool_struct);
    if (!p) return;
    retire_descriptor_pool(*p, kind);
    detach_obj(pool_struct);
}

// The getters: the kept memory pool struct, the offset and the count of a live pool, else 0.
template <class P> void pool_get_memory_pool(GuestContext* c) {
    ret_x(c, handle_obj<P>(c->x[0]) ? field<uint64_t>(c->x[0], kPoolStructMemoryPool) : 0);
}
template <class P> void pool_get_offset(GuestContext* c) {
    const P* p = handle_obj<P>(c->x[0]);
    ret_x(c, p ? uint64_t(p->offset) : 0);
}
template <class P> void pool_get_size(GuestContext* c) {
    const P* p = handle_obj<P>(c->x[0]);
    ret_x(c, p ? uint64_t(int64_t(p->count)) : 0);
}

} // namespace zelk::nvn
