// Per-thread counter blocks: a registry of the live blocks under one mutex (taken when a thread
// first counts, when it ends and by readers), the sums of ended threads, and a generation.
#include "gfx/nvn/submit/thread_counters.h"

#include <atomic>
#include <mutex>

namespace zelk::nvn {
namespace {

struct alignas(64) Block {
    std::atomic<uint64_t> generation{0};
    std::array<std::atomic<uint64_t>, kGpuCounterCount> v{};
    Block* prev = nullptr;
    Block* next = nullptr;
};

struct Registry {
    std::mutex mutex;
    Block* head = nullptr;
    uint64_t ended_generation = 0;
    GpuCounterValues ended{};
    std::atomic<uint64_t> generation{1};
};

// Never destroyed: threads may end after static destruction began.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void add_into(GpuCounterValues& sum, const Block& b) {
    for (size_t i = 0; i < sum.size(); ++i)
        sum[i] += b.v[i].load(std::memory_order_relaxed);
}

// The thread's block, linked in at its first count and folded into the ended sums when the
// thread ends.
struct Holder {
    Block* block = nullptr;
    Block& get() {
        if (!block) {
            block = new Block;
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            block->next = r.head;
            if (r.head) r.head->prev = block;
            r.head = block;
        }
        return *block;
    }
    ~Holder() {
        if (!block) return;
        Registry& r = registry();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            (block->prev ? block->prev->next : r.head) = block->next;
            if (block->next) block->next->prev = block->prev;
            const uint64_t now = r.generation.load(std::memory_order_acquire);
            if (block->generation.load(std::memory_order_relaxed) == now) {
                if (r.ended_generation != now) {
                    r.ended = {};
                    r.ended_generation = now;
                }
                add_into(r.ended, *block);
            }
        }
        delete block;
    }
};

thread_local Holder t_holder;

} // namespace

void restart_thread_counters() {
    registry().generation.fetch_add(1, std::memory_order_acq_rel);
}

void thread_count(GpuCounter which, uint64_t n) {
    Block& b = t_holder.get();
    const uint64_t now = registry().generation.load(std::memory_order_acquire);
    if (b.generation.load(std::memory_order_relaxed) != now) {
        for (auto& v : b.v)
            v.store(0, std::memory_order_relaxed);
        b.generation.store(now, std::memory_order_release);
    }
    // Only this thread writes the block.
    b.v[which].store(b.v[which].load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

GpuCounterValues thread_counter_sums() {
    Registry& r = registry();
    GpuCounterValues sum{};
    std::lock_guard<std::mutex> lock(r.mutex);
    const uint64_t now = r.generation.load(std::memory_order_acquire);
    if (r.ended_generation == now) sum = r.ended;
    for (const Block* b = r.head; b; b = b->next)
        if (b->generation.load(std::memory_order_acquire) == now) add_into(sum, *b);
    return sum;
}

} // namespace zelk::nvn
