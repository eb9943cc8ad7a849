#include "gfx/nvn/textures/astc_contexts.h"

#include "platform/memory_map.h"
#include "platform/process_counters.h"
#include "platform/processor.h"

#include <astcenc.h>

#include <algorithm>

namespace zelk::nvn {
namespace {

constexpr uint64_t kPoolBudget = 64ull << 20;
// What a context is taken to cost when the system cannot say (about the largest seen).
constexpr uint64_t kAssumedBytes = 18ull << 20;

uint64_t heap_allocated() {
    platform::HeapTotals t;
    return platform::process_heap_totals(t) ? t.allocated : 0;
}

uint64_t resident() {
    uint64_t bytes = 0;
    return platform::process_resident_bytes(&bytes) ? bytes : 0;
}

// A context's cost is the RAM its making filled. astcenc allocates its tables for every block
// size (about 33 MiB of address space, whatever the size) but fills only what this size needs
// (4 MiB at 4x4, 17 MiB at 12x12): counted by the allocation, 64 MiB held one idle context and
// kinds taken in turn made a new one for almost every image. Other threads run meanwhile: what
// they fill counts here too (never more than the allocation), and what they free meanwhile is
// bounded by taking at least an eighth of the allocation.
uint64_t context_cost(uint64_t heap_before, uint64_t heap_after, uint64_t resident_before,
                      uint64_t resident_after) {
    const uint64_t allocated =
        heap_before && heap_after > heap_before ? heap_after - heap_before : kAssumedBytes;
    if (!resident_before || !resident_after) return allocated;
    const uint64_t filled = resident_after > resident_before ? resident_after - resident_before : 0;
    return std::clamp(filled, allocated / 8, allocated);
}

// Makes are one at a time, so that the growth across one is mostly that context's.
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
        const uint64_t heap_before = heap_allocated(), resident_before = resident();
        if (astcenc_context_alloc(&config, threads_, &l.context) != ASTCENC_SUCCESS) return {};
        const uint64_t resident_after = resident();
        l.bytes = context_cost(heap_before, heap_allocated(), resident_before, resident_after);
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
