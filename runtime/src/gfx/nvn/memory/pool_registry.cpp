// The pool registry. Aliasing pools stack under one address, newest last, so finalizing either
// leaves the other registered.
#include "gfx/nvn/memory/pool_registry.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/nvn_pools.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace zelk::nvn {
namespace {

struct Registry {
    std::shared_mutex lock;
    std::map<uint64_t, std::vector<MemoryPool*>> pools; // newest last
    std::atomic<uint64_t> generation{0};
    std::atomic<size_t> size{0};
    Registry() {
        register_gauge("nvn.pool_registry",
                       [this] { return static_cast<int64_t>(size.load(std::memory_order_relaxed)); });
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

struct CacheEntry {
    uint64_t generation = ~0ull;
    uint64_t base = 0;
    uint64_t end = 0;
    MemoryPool* pool = nullptr;
};
constexpr size_t kCacheEntries = 64;
// Allocated on a thread's first lookup: a 2 KiB array in initial-exec TLS would keep the
// runtime from being loaded late (dlopen) into a program.
thread_local std::unique_ptr<CacheEntry[]> t_cache;

struct LookupSettings {
    bool cache = true;     // [nvn] pool_cache
    bool rt_check = false; // [nvn] rt_check: cross-check cache hits against the map
};
const LookupSettings& lookup_settings() {
    static const LookupSettings s{get_bool("nvn", "pool_cache", true), get_bool("nvn", "rt_check", false)};
    return s;
}

// The map's answer; the caller holds the lock shared.
std::pair<std::map<uint64_t, std::vector<MemoryPool*>>::iterator, MemoryPool*> map_search(Registry& r,
                                                                                          uint64_t a) {
    auto it = r.pools.upper_bound(a);
    if (it == r.pools.begin()) return {r.pools.end(), nullptr};
    --it;
    MemoryPool* pool = it->second.back();
    if (a - it->first >= pool->size) return {r.pools.end(), nullptr};
    return {it, pool};
}

CacheEntry& cache_entry(uint64_t a) {
    if (!t_cache) [[unlikely]]
        t_cache = std::make_unique<CacheEntry[]>(kCacheEntries);
    return t_cache[(a >> 20) & (kCacheEntries - 1)];
}

} // namespace

void pool_registry_insert(MemoryPool* pool) {
    Registry& r = registry();
    std::unique_lock lock(r.lock);
    r.pools[pool->gpu_address].push_back(pool);
    r.size.fetch_add(1, std::memory_order_relaxed);
    r.generation.fetch_add(1, std::memory_order_release);
}

void pool_registry_remove(MemoryPool* pool) {
    Registry& r = registry();
    std::unique_lock lock(r.lock);
    // The generation moves even when nothing is erased: callers may rely on a finalize making
    // every cached answer stale.
    r.generation.fetch_add(1, std::memory_order_release);
    auto it = r.pools.find(pool->gpu_address);
    if (it == r.pools.end()) return;
    auto& stack = it->second;
    auto own = std::find(stack.begin(), stack.end(), pool);
    if (own == stack.end()) return;
    stack.erase(own);
    if (stack.empty()) r.pools.erase(it);
    r.size.fetch_sub(1, std::memory_order_relaxed);
}

PoolHit pool_lookup(uint64_t a) {
    Registry& r = registry();
    const LookupSettings& set = lookup_settings();
    if (set.cache) {
        CacheEntry& c = cache_entry(a);
        const uint64_t generation = r.generation.load(std::memory_order_acquire);
        if (c.generation == generation && c.pool && a - c.base < c.end - c.base) {
            if (set.rt_check) [[unlikely]] {
                std::shared_lock lock(r.lock);
                if (map_search(r, a).second != c.pool &&
                    r.generation.load(std::memory_order_seq_cst) == generation)
                    log_message(LOG_WARN, "nvn.rtcheck", "mismatch: pool_lookup cache");
            }
            return {c.pool, a - c.base};
        }
    }
    std::shared_lock lock(r.lock);
    auto [it, pool] = map_search(r, a);
    if (!pool) return {};
    // The generation read under the lock is the one this answer belongs to.
    if (set.cache)
        cache_entry(a) = {r.generation.load(std::memory_order_relaxed), it->first, it->first + pool->size,
                          pool};
    return {pool, a - it->first};
}

void pool_registry_each(void (*fn)(const MemoryPool& pool, void* user), void* user) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> hold(r.lock);
    for (const auto& [address, list] : r.pools)
        for (const MemoryPool* p : list)
            fn(*p, user);
}

size_t pool_registry_size() {
    return registry().size.load(std::memory_order_relaxed);
}
uint64_t pool_registry_generation() {
    return registry().generation.load(std::memory_order_acquire);
}

} // namespace zelk::nvn
