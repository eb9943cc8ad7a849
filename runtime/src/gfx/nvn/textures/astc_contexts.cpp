#include "gfx/nvn/textures/astc_contexts.h"

#include "platform/memory_map.h"
#include "platform/processor.h"

#include <astcenc.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zelk::nvn {
namespace {

constexpr uint64_t kPoolBudget = 64ull << 20;
// What a context is taken to cost when the system cannot say (about the largest seen).
constexpr uint64_t kAssumedBytes = 18ull << 20;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The process's committed private memory, in address order; empty when the system cannot say.
Ranges private_ranges() {
    Ranges out;
    for (const platform::MemoryRegion& r : platform::list_memory_regions())
        if (r.kind == platform::RegionKind::private_memory && r.committed) out.emplace_back(r.begin, r.end);
    return out;
}

// Pages in RAM of [begin, end); false when the system cannot say.
bool add_resident(uint64_t begin, uint64_t end, uint64_t& bytes) {
    constexpr uint64_t kChunkPages = 8192;
    std::vector<uint8_t> pages;
    for (uint64_t at = begin; at < end;) {
        const uint64_t n = std::min(kChunkPages, (end - at + 4095) / 4096);
        if (!platform::pages_in_ram(at, n, pages)) return false;
        bytes += uint64_t(std::count(pages.begin(), pages.end(), uint8_t(1))) * 4096;
        at += n * 4096;
    }
    return true;
}

// The RAM in the memory committed across a context's making. astcenc maps about 36 MiB of
// tables for every block size and fills, while making them, only what the size needs (4 MiB at
// 4x4, 17 MiB at 12x12; decoding then reads them): counted on those pages, a context costs what
// it holds, whatever other threads fill or free meanwhile. What they commit in those milliseconds
// counts too, so a context is never counted below its own; huge pages count whole, as in RAM.
uint64_t context_cost(const Ranges& before, const Ranges& after) {
    if (before.empty() || after.empty()) return kAssumedBytes;
    uint64_t bytes = 0;
    size_t j = 0;
    for (auto [begin, end] : after) {
        // The parts of [begin, end) that no committed region of before covered.
        while (j < before.size() && before[j].second <= begin)
            ++j;
        for (size_t k = j; begin < end; ++k) {
            const uint64_t next = k < before.size() ? std::min(before[k].first, end) : end;
            if (begin < next && !add_resident(begin, next, bytes)) return kAssumedBytes;
            if (k >= before.size() || before[k].first >= end) break;
            begin = std::max(begin, before[k].second);
        }
    }
    return bytes;
}

// Makes are one at a time and no context of the pool is freed during one, so that the memory
// committed across it is that context's (a freed range could otherwise be mapped again for it,
// unseen).
std::mutex g_make_mutex;

void free_contexts(const std::vector<astcenc_context*>& contexts) {
    if (contexts.empty()) return;
    std::lock_guard make(g_make_mutex);
    for (astcenc_context* c : contexts)
        astcenc_context_free(c);
}

} // namespace

AstcContextPool::~AstcContextPool() {
    std::vector<astcenc_context*> contexts;
    for (Lease& l : idle_)
        contexts.push_back(l.context);
    free_contexts(contexts);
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
        const Ranges before = private_ranges();
        if (astcenc_context_alloc(&config, threads_, &l.context) != ASTCENC_SUCCESS) return {};
        l.bytes = context_cost(before, private_ranges());
    }
    std::vector<astcenc_context*> freed;
    {
        std::lock_guard lock(mutex_);
        ++made_;
        busy_bytes_ += l.bytes;
        // Room for what is in use comes first: idle contexts beyond the budget go now.
        freed = trim_locked();
    }
    free_contexts(freed);
    return l;
}

void AstcContextPool::give(const Lease& l) {
    if (!l.context) return;
    astcenc_decompress_reset(l.context);
    std::vector<astcenc_context*> freed;
    {
        std::lock_guard lock(mutex_);
        busy_bytes_ -= l.bytes;
        idle_bytes_ += l.bytes;
        idle_.push_front(l);
        freed = trim_locked();
    }
    free_contexts(freed);
}

std::vector<astcenc_context*> AstcContextPool::trim_locked() {
    std::vector<astcenc_context*> out;
    while (!idle_.empty() && idle_bytes_ + busy_bytes_ > budget_) {
        idle_bytes_ -= idle_.back().bytes;
        out.push_back(idle_.back().context);
        idle_.pop_back();
    }
    return out;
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
