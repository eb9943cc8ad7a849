/*
 * Offers the textures behind bound handles to background preparation, leaving out handles this
 * thread has just checked. prefetch_bound_textures puts each handle through the calling thread's
 * filter first, takes the pool's shared lock once one passes, and then looks up the pool entry and
 * requests its texture. The filter is private to each thread, while the count of offers is shared
 * between threads.
 */
#include "gfx/nvn/record/texture_prefetch.h"

#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/nvn/textures/texture_prep.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace zelk::nvn {
namespace {

struct Filter {
    uint64_t slots[256] = {};
};
// On the heap: 2 KiB of thread-local storage would not fit the static TLS a dlopened runtime gets.
thread_local std::unique_ptr<Filter> t_filter;
Filter& filter() {
    if (!t_filter) t_filter = std::make_unique<Filter>();
    return *t_filter;
}
std::atomic<uint64_t> g_offered{0};
constexpr uint32_t kIdBits = 20;

} // namespace

bool prefetch_filter_passes(uint64_t pool_address, uint64_t handle) {
    const uint64_t key = pool_address ^ (handle * 0x9E3779B97F4A7C15ull);
    // The key's top 8 bits pick one of the 256 slots, so a colliding key evicts the held one and
    // the evicted handle passes again.
    uint64_t& slot = filter().slots[key >> 56];
    if (slot == key) return false;
    slot = key;
    return true;
}

void reset_prefetch_filter() {
    filter() = Filter{};
}

void prefetch_bound_textures(const Obj& texture_pool, uint32_t n, const uint64_t* handles) {
    const auto& pool = static_cast<const TexturePool&>(texture_pool);
    if (!texprep::enabled() || !pipe_device()) return;
    // Deferred, so a call whose handles are all filtered out never takes the lock.
    std::shared_lock<std::shared_mutex> guard(pool.lock, std::defer_lock);
    const uint64_t pool_address = reinterpret_cast<uint64_t>(&pool);
    for (uint32_t i = 0; i < n; ++i) {
        if (!prefetch_filter_passes(pool_address, handles[i])) continue;
        if (!guard.owns_lock()) guard.lock();
        // The low 20 bits index the pool: handle 0x500007 gives id 7.
        const uint32_t id = static_cast<uint32_t>(handles[i] & ((1u << kIdBits) - 1));
        if (id >= static_cast<uint32_t>(pool.count < 0 ? 0 : pool.count) || id >= pool.entries.size())
            continue;
        const TexturePoolEntry& e = pool.entries[id];
        if (!e.registered || !e.texture) continue;
        texprep::request(e.texture.get(), false);
        g_offered.fetch_add(1, std::memory_order_relaxed);
    }
}

uint64_t textures_offered() {
    return g_offered.load(std::memory_order_relaxed);
}

} // namespace zelk::nvn
