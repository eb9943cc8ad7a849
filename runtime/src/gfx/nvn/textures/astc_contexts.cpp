#include "gfx/nvn/textures/astc_contexts.h"

#include "platform/memory_map.h"
#include "platform/processor.h"

#include <astcenc.h>

#include <algorithm>

namespace zelk::nvn {
namespace {

constexpr uint64_t kPoolBudget = 64ull << 20;
// What a context is taken to cost when the heap's growth cannot say (the largest seen).
constexpr uint64_t kAssumedBytes = 18ull << 20;

uint64_t heap_allocated() {
    platform::HeapTotals t;
    return platform::process_heap_totals(t) ? t.allocated : 0;
}

// Makes are one at a time, so that the heap's growth across one is mostly that context's.
std::mutex g_make_mutex;

} // namespace

AstcContextPool::~AstcContextPool() {
    for (Lease& l : idle_)
        astcenc_context_free(l.context);
}

AstcContextPool::Lease AstcContextPool::take(bool srgb, uint32_t bw, uint32_t bh) {
    const uint32_t key = uint32_t(!srgb) << 16 | bw << 8 | bh;
    {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if (it->key == key) {
                Lease l = *it;
                idle_.erase(it);
                idle_bytes_ -= l.bytes;
                busy_bytes_ += l.bytes;
                return l;
            }
    }
    astcenc_config config{};
    if (astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, bw, bh, 1, 0.0f,
                            ASTCENC_FLG_DECOMPRESS_ONLY, &config) != ASTCENC_SUCCESS)
        return {};
    Lease l;
    l.key = key;
    l.threads = threads_;
    {
        std::lock_guard make(g_make_mutex);
        const uint64_t before = heap_allocated();
        if (astcenc_context_alloc(&config, threads_, &l.context) != ASTCENC_SUCCESS) return {};
        const uint64_t after = heap_allocated();
        l.bytes = after > before && before ? after - before : kAssumedBytes;
    }
    std::lock_guard lock(mutex_);
    ++made_;
    busy_bytes_ += l.bytes;
    // Room for what is in use comes first: idle contexts beyond the budget go now.
    trim_locked();
    return l;
}

void AstcContextPool::give(const Lease& l) {
    if (!l.context) return;
    astcenc_decompress_reset(l.context);
    std::lock_guard lock(mutex_);
    busy_bytes_ -= l.bytes;
    idle_bytes_ += l.bytes;
    idle_.push_front(l);
    trim_locked();
}

void AstcContextPool::trim_locked() {
    while (!idle_.empty() && idle_bytes_ + busy_bytes_ > budget_) {
        idle_bytes_ -= idle_.back().bytes;
        astcenc_context_free(idle_.back().context);
        idle_.pop_back();
    }
}

uint64_t AstcContextPool::idle_bytes() const {
    std::lock_guard lock(mutex_);
    return idle_bytes_;
}
uint64_t AstcContextPool::busy_bytes() const {
    std::lock_guard lock(mutex_);
    return busy_bytes_;
}
size_t AstcContextPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}
uint64_t AstcContextPool::made() const {
    std::lock_guard lock(mutex_);
    return made_;
}

AstcContextPool& astc_context_pool() {
    static AstcContextPool* pool =
        new AstcContextPool(kPoolBudget, unsigned(std::max(1, platform::processor_count())));
    return *pool;
}

} // namespace zelk::nvn
