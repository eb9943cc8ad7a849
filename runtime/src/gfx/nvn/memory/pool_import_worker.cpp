// The import worker "nvn-pool-import" that plans and imports pools ahead of their first use,
// the GPU side of a pool going away, and the teardown of the whole import machinery.
#include "gfx/nvn/memory/pool_import_state.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/memory/buffer_views.h"
#include "gfx/nvn/memory/pool_copies.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "platform/thread_info.h"

namespace zelk::nvn {
namespace {

using nvn::MemoryPool;
using nvn::Ref;

// Plans queued pools on a background thread and takes plans down, whether the pool or the back end
// goes first. A pool's import_state moves from 0 to 1 when queued, to 3 while the worker plans it
// and to 2 when the result is in worker_gpu. Teardown has two steps: detach_plan removes a plan
// from the shared set, and destroy_plan frees it. drop_pool_plans delays the second step until
// submitted work is done, while stop_pool_imports runs both at once and needs an idle GPU.
void pool_import_worker() {
    platform::set_current_thread_name("nvn-pool-import");
    ImportState& s = import_state();
    std::unique_lock<std::mutex> lock(s.worker_mutex);
    for (;;) {
        s.worker_cv.wait(lock, [&] { return !s.queue.empty() || s.stop; });
        // Stop wins over queued pools; stop_pool_imports has already taken the queue and drops its
        // references.
        if (s.stop) return;
        Ref<MemoryPool> pool = std::move(s.queue.front());
        s.queue.pop_front();
        // Planning may import a whole pool, so the queue stays open meanwhile. The pool reference
        // is also dropped unlocked, because the last one may destroy the pool.
        lock.unlock();
        uint32_t expected = 1;
        // Fails when the state is no longer 1, and the pool is then left alone.
        if (!pool->import_state.compare_exchange_strong(expected, 3)) {
            pool.reset();
            lock.lock();
            continue;
        }
        // A finalized pool gets a null plan but still reaches state 2, so a waiter is not left
        // hanging.
        PoolGpu* plan = pool->finalized.load() ? nullptr : plan_pool_import(pool.get());
        lock.lock();
        // Stored before the state, so whoever reads 2 finds the plan. The lock keeps a waiter from
        // missing the wake-up between its check and its wait.
        pool->worker_gpu.store(plan);
        pool->import_state.store(2);
        s.worker_cv.notify_all();
        lock.unlock();
        pool.reset();
        lock.lock();
    }
}

void destroy_plan(PoolGpu* plan) {
    if (!plan) return;
    for (PoolChunk& c : plan->chunks)
        release_chunk(c);
    for (PoolChunk& c : plan->span_chunks)
        release_chunk(c);
    // Uses the plan as its key, so it runs before the delete.
    forget_mirror(plan);
    delete plan;
}

// Detaches a plan from the plan set and from copy-back and retries.
bool detach_plan(PoolGpu* plan) {
    ImportState& s = import_state();
    {
        std::lock_guard<std::mutex> lock(s.plan_mutex);
        // The erase decides who owns the teardown: only one caller gets true. It compares the
        // pointer without following it, so null or an already removed plan is harmless.
        if (!s.plans.erase(plan)) return false;
    }
    // The chunks may stay in the copy set until a deferred destroy, so their guest addresses are
    // cleared under its lock.
    std::lock_guard<std::mutex> lock(s.copy_mutex);
    for (PoolChunk& c : plan->chunks)
        c.host_src = 0;
    for (PoolChunk& c : plan->span_chunks)
        c.host_src = 0;
    return true;
}

} // namespace

void queue_pool_import(MemoryPool* pool) {
    static const bool prefetch = get_bool("nvn", "pool_prefetch", true);
    if (!prefetch || !pool || pool->is_virtual || !pool->storage || !pool->size ||
        !nvn::gpu_context_running())
        return;
    const uint64_t chunk = pool_chunk_bytes();
    // Nearly the same limit as in plan_pool_import: above 80 MiB with 64 MiB chunks, pools can be
    // imported piecewise on first use, so they are not prefetched.
    if (chunk && pool->size > chunk + chunk / 4) return;
    ImportState& s = import_state();
    std::lock_guard<std::mutex> lock(s.worker_mutex);
    if (s.stop) return;
    uint32_t expected = 0;
    // Only the caller that moves 0 to 1 queues the pool, so repeated calls add no duplicates.
    if (!pool->import_state.compare_exchange_strong(expected, 1)) return;
    if (!s.started) {
        s.worker = std::thread(pool_import_worker);
        s.started = true;
    }
    // The reference keeps the pool alive until the worker is done with it.
    s.queue.push_back(Ref<MemoryPool>::share(pool));
    s.worker_cv.notify_one();
}

void drop_pool_plans(MemoryPool* pool) {
    PoolGpu* plans[2];
    {
        std::lock_guard<std::mutex> lock(import_state().plan_mutex);
        // Both slots may hold the same plan; the second detach_plan then returns false and it is
        // destroyed once.
        plans[0] = std::exchange(pool->gpu, nullptr);
        plans[1] = pool->worker_gpu.exchange(nullptr);
        for (PoolGpu* p : plans)
            if (p) p->pool = nullptr;
    }
    for (PoolGpu* plan : plans) {
        if (!plan || !detach_plan(plan)) continue;
        // The GPU may still read the imports: they go once the work submitted so far is done.
        nvn::defer_destroy([plan] { destroy_plan(plan); });
    }
}

void destroy_pool_gpu_now(PoolGpu* plan) {
    if (detach_plan(plan)) destroy_plan(plan);
}

size_t plan_count() {
    ImportState& s = import_state();
    std::lock_guard<std::mutex> lock(s.plan_mutex);
    return s.plans.size();
}

void stop_pool_imports() {
    ImportState& s = import_state();
    std::deque<Ref<MemoryPool>> dropped;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(s.worker_mutex);
        s.stop = true;
        dropped.swap(s.queue);
        // Moved out so the join happens unlocked: the worker needs this mutex to see stop and
        // return.
        worker = std::move(s.worker);
        s.started = false;
    }
    s.worker_cv.notify_all();
    if (worker.joinable()) worker.join();
    dropped.clear();
    {
        std::lock_guard<std::mutex> lock(s.worker_mutex);
        // Allows a later back end to queue pools and start a new worker.
        s.stop = false;
    }
    std::vector<PoolGpu*> plans;
    {
        std::lock_guard<std::mutex> lock(s.plan_mutex);
        // A copy, because destroy_pool_gpu_now locks plan_mutex and erases from the set.
        plans.assign(s.plans.begin(), s.plans.end());
        // Pools that outlive the back end must not keep freed plans: they plan again later.
        for (PoolGpu* p : plans) {
            MemoryPool* pool = std::exchange(p->pool, nullptr);
            if (!pool) continue;
            if (pool->gpu == p) pool->gpu = nullptr;
            PoolGpu* expected = p;
            // Clears the slot only if it still holds this plan.
            pool->worker_gpu.compare_exchange_strong(expected, nullptr);
            pool->import_state.store(0);
        }
    }
    for (PoolGpu* p : plans)
        destroy_pool_gpu_now(p);
    log_message(LOG_INFO, "nvn.pool",
                "pool imports stopped: %llu imports made, %zu plans released, %zu copy buffers left",
                (unsigned long long)pools_imported(), plans.size(), copy_chunk_count());
    stop_spare_thread();
    {
        std::lock_guard<std::mutex> lock(s.slab_mutex);
        // Runs after the plans are gone, so their chunks have let go of the slabs. Forgetting
        // failures gives those slabs a new try later.
        s.slabs.clear();
        s.failed_slabs.clear();
    }
    nvn::drop_buffer_views_now(s.dummy.buffer); // the dummy texel views among them
    if (s.dummy.buffer)
        if (gfx::Device* d = import_device()) gfx::free_buffer(*d, s.dummy);
    s.dummy = gfx::Buffer{};
    s.dummy_handle.store(VK_NULL_HANDLE, std::memory_order_release);
    s.dummy_once = new std::once_flag; // the next back end makes its own (the old flag is kept)
}

} // namespace zelk::nvn
