#pragma once
// GPU address to memory pool: an address-ordered registry under a reader/writer lock with a
// generation advanced on every change, and a per-thread cache of 64 entries in front of it.
// Two live pools may share a GPU address (the game aliases storage): the one registered last
// is found, and each pool removes only its own entry.
#include <cstddef>
#include <cstdint>

namespace zelk::nvn {

class MemoryPool;

struct PoolHit {
    MemoryPool* pool = nullptr;
    uint64_t offset = 0;
};

void pool_registry_insert(MemoryPool* pool);
// Removes the pool's entry at its GPU address when that entry is this pool.
void pool_registry_remove(MemoryPool* pool);
// The registered pool containing the address (null pool when none does).
PoolHit pool_lookup(uint64_t gpu_address);
size_t pool_registry_size();
// Every registered pool in GPU-address order, under the registry's shared lock (fn must not
// register or remove pools).
void pool_registry_each(void (*fn)(const MemoryPool& pool, void* user), void* user);
uint64_t pool_registry_generation();

} // namespace zelk::nvn
