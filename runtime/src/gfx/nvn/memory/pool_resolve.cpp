// From a GPU address to a buffer to bind: the plan taken over from the worker or made now,
// chunks imported on first use, span chunks over chunk boundaries, the copy-buffer fall-back
// with its refresh, retries and copy-back, and the dummy buffer.
#include "gfx/nvn/memory/pool_import_state.h"

#include "core/log.h"
#include "diag/frame_time.h"
#include "gfx/nvn/memory/pool_copies.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_device.h"
#include "guest/host_writes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zelk::nvn {
namespace {

using nvn::MemoryPool;

// The full size is also what dummy_ref reports as reachable, whatever length the caller asked for.
constexpr uint64_t kDummyBytes = 0x10000;
// Both are counted in presents. A failed import is tried again after 600, then the wait doubles
// with each failure: 1200, 2400, 4800 and at most 9600.
constexpr uint32_t kRetryFirst = 600;
constexpr uint32_t kRetryMost = 9600;
// Step in which copy_back_writes compares a copy buffer with its snapshot; an unchanged block
// costs one memcmp.
constexpr uint64_t kBlock = 4096;
// Every usage a draw or dispatch binds, plus transfer source and destination: the replay
// resolves copy sources and destinations through buffer_at too, so copies may meet it.
constexpr VkBufferUsageFlags kDummyUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
    VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
    VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;

BufRef dummy_ref() {
    BufRef r;
    r.buffer = dummy_buffer();
    r.reachable = kDummyBytes;
    return r;
}

// Counts every bind but warns once per 4 KiB page: 0x12345678 and 0x12345FF0 both give page
// 0x12345, so the second one is silent. The set has its own mutex, and the log call is made after
// it is released.
BufRef dummy_with_warning(uint64_t address, uint64_t length) {
    ImportState& s = import_state();
    s.dummy_binds.fetch_add(1, std::memory_order_relaxed);
    nvn::count(nvn::kCntDummyBuffers);
    bool fresh;
    {
        std::lock_guard<std::mutex> lock(s.dummy_mutex);
        fresh = s.dummy_pages.insert(address >> 12).second;
    }
    if (fresh)
        log_message(
            LOG_WARN, "nvn.pool",
            "GPU address 0x%llx (+0x%llx) is not in an importable memory pool: the dummy buffer is bound",
            (unsigned long long)address, (unsigned long long)length);
    return dummy_ref();
}

// Takes the pool's plan over from the worker, or plans it here.
PoolGpu* settle_plan(MemoryPool* pool) {
    ImportState& s = import_state();
    // A pool not queued yet is claimed too (0 -> 4): a game thread queueing it afterwards would
    // have the worker plan it a second time.
    uint32_t expected = pool->import_state.load();
    // The weak exchange may fail for no reason and reloads `expected` when it does. The loop
    // therefore ends either with the pool claimed (4) or with `expected` holding a state past 1.
    while ((expected == 0 || expected == 1) && !pool->import_state.compare_exchange_weak(expected, 4)) {
    }
    // In state 3 the plan is already being made, so this thread waits for state 2 instead of
    // planning the pool twice. The wait also ends on `stop`; the state may then still be 3, and
    // the plan is made below.
    if (expected == 3) {
        diag::ScopedPhase wait(diag::kPhaseLockWaits);
        std::unique_lock<std::mutex> lock(s.worker_mutex);
        s.worker_cv.wait(lock, [&] { return pool->import_state.load() == 2 || s.stop; });
    }
    // The exchange leaves null in worker_gpu, so the plan is handed over once. In any other state,
    // or when the hand-over is empty, the plan is made on this thread.
    if (pool->import_state.load() == 2) pool->gpu = pool->worker_gpu.exchange(nullptr);
    if (!pool->gpu) pool->gpu = plan_pool_import(pool);
    return pool->gpu;
}

// Puts a failed chunk on a copy buffer; true when it is usable afterwards.
bool make_copy_fallback(PoolGpu* plan, PoolChunk& c, uint64_t offset, uint64_t length) {
    ImportState& s = import_state();
    gfx::Device* d = import_device();
    std::vector<uint8_t> snapshot;
    // The snapshot is allocated before the chunk is touched. When memory runs out, the chunk
    // changes only in fallback_tried, which keeps buffer_at from trying again on each bind.
    try {
        snapshot.resize(length);
    } catch (const std::bad_alloc&) {
        c.fallback_tried = 1;
        if (rate_limited(s.fallback_log))
            log_message(LOG_ERROR, "nvn.pool",
                        "pool import fallback: no memory for a %llu KiB snapshot: pool %p offset 0x%llx is "
                        "not usable on the GPU",
                        (unsigned long long)(length >> 10), (void*)plan->base, (unsigned long long)offset);
        return false;
    }
    release_chunk(c);
    // Both flags are set before the buffer is allocated, so a failure there is final for
    // buffer_at: it looks at them before it imports or falls back.
    c.fallback_tried = 1;
    c.import_tried = 1;
    c.offset = offset;
    c.length = length;
    // 0x1FF holds the same nine usage bits as kDummyUsage, so the copy can stand in for any
    // binding the import would have served.
    const VkBufferUsageFlags usage =
        0x1FF | (d && d->transform_feedback ? VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT : 0);
    // The copy is filled and read back through its CPU mapping, so a buffer without a mapping is
    // freed and counts as a failure.
    if (!d ||
        gfx::alloc_buffer(*d, length, usage, gfx::BUFFER_READBACK, c.copy_buffer, "pool import fallback") !=
            0 ||
        !c.copy_buffer.mapped) {
        if (d && c.copy_buffer.buffer) gfx::free_buffer(*d, c.copy_buffer);
        c.import_failed = 1;
        return false;
    }
    c.import_failed = 0;
    // fill_copy needs the snapshot, the mapping and host_src, so these come first. The chunk joins
    // the copy set only once it is filled, and retry_imports needs the owner and retry_at set
    // here.
    c.snapshot = std::move(snapshot);
    c.buffer = c.copy_buffer.buffer;
    c.host_src = plan->base + offset;
    c.owner = plan;
    c.retry_interval = kRetryFirst;
    c.retry_at = current_present() + kRetryFirst;
    fill_copy(c);
    add_to_copy_set(c);
    if (rate_limited(s.fallback_log))
        log_message(LOG_WARN, "nvn.pool",
                    "pool import fallback: %llu KiB; submissions using copy buffers are synchronized (the "
                    "import is tried again in %u presents)",
                    (unsigned long long)(length >> 10), kRetryFirst);
    return true;
}

// Does nothing for an imported chunk, which has no copy buffer, or for a copy that is still fresh.
// Refilling a fresh copy would overwrite GPU writes that have not been copied back yet.
void refresh_copy(PoolChunk& c) {
    if (c.copy_buffer.buffer && !c.copy_fresh && c.host_src) fill_copy(c);
}

bool usable(const PoolChunk& c) {
    return !c.import_failed && c.buffer;
}

} // namespace

// Guest memory is read once, into the snapshot, and the mapping is filled from the snapshot. With
// two reads, a CPU write in between would make them differ, and copy_back_writes would take the
// difference for a GPU write.
void fill_copy(PoolChunk& c) {
    std::memcpy(c.snapshot.data(), reinterpret_cast<const void*>(c.host_src), c.length);
    std::memcpy(c.copy_buffer.mapped, c.snapshot.data(), c.length);
    if (gfx::Device* d = import_device()) gfx::flush_buffer(*d, c.copy_buffer);
    c.copy_fresh = 1;
    import_state().copy_filled.store(true);
    nvn::set_copy_buffer_used();
}

// The set keeps the chunk's address, so the chunk must stay where it is in memory while it is a
// member.
void add_to_copy_set(PoolChunk& c) {
    ImportState& s = import_state();
    std::lock_guard<std::mutex> lock(s.copy_mutex);
    s.copies.insert(&c);
    s.copies_exist.store(true);
}

// Created on first use; later calls take the atomic handle without entering call_once. Returns
// null when there is no device or the allocation fails, and the same once flag does not try again.
VkBuffer dummy_buffer() {
    ImportState& s = import_state();
    if (VkBuffer b = s.dummy_handle.load(std::memory_order_acquire)) return b;
    std::call_once(*s.dummy_once, [&] {
        gfx::Device* d = import_device();
        if (!d) return;
        if (gfx::alloc_buffer(*d, kDummyBytes, kDummyUsage, gfx::BUFFER_READBACK, s.dummy,
                              "nvn dummy buffer") == 0 &&
            s.dummy.mapped) {
            // Zeros, then (0, 0, 0, 1) as floats and as integers in the last 32 bytes.
            auto* bytes = static_cast<uint8_t*>(s.dummy.mapped);
            std::memset(bytes, 0, kDummyBytes);
            const float one_f[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            const uint32_t one_u[4] = {0, 0, 0, 1};
            std::memcpy(bytes + kDummyBytes - 32, one_f, 16);
            std::memcpy(bytes + kDummyBytes - 16, one_u, 16);
            gfx::flush_buffer(*d, s.dummy);
            // The handle is published last, with release order, so a thread that loads it with
            // acquire sees the buffer already filled and flushed.
            s.dummy_handle.store(s.dummy.buffer, std::memory_order_release);
        }
    });
    return s.dummy_handle.load(std::memory_order_acquire);
}

// Returns a chunk that holds the whole range in one buffer, or null; buffer_at then stays with the
// ordinary chunk and reports a partial range.
PoolChunk* span_import(PoolGpu* plan, uint64_t offset, uint64_t length) {
    // A recorded span is reused for every range inside it. A failed one gives null at once, so a
    // hopeless import is not repeated on each bind.
    for (PoolChunk& c : plan->span_chunks) {
        if (c.offset <= offset && c.offset + c.length >= offset + length) {
            refresh_copy(c);
            return usable(c) ? &c : nullptr;
        }
    }
    const uint64_t stride = plan->chunk_size;
    // Rounds the range out to chunk boundaries. With a chunk_size of 0x10000, offset 0xF000 and
    // length 0x2000 give start 0 and end 0x20000, cut to the plan's span if that is shorter.
    const uint64_t start = offset / stride * stride;
    const uint64_t end = std::min((offset + length + stride - 1) / stride * stride, plan->span);
    const gfx::Device* d = import_device();
    if (start >= end || (d && d->max_buffer_size && d->max_buffer_size < end - start)) return nullptr;
    log_message(LOG_INFO, "nvn.pool",
                "pool %p: a range of %llu KiB at offset 0x%llx crosses a chunk boundary: span import of %llu "
                "MiB at offset 0x%llx",
                (void*)plan->base, (unsigned long long)(length >> 10), (unsigned long long)offset,
                (unsigned long long)((end - start) >> 20), (unsigned long long)start);
    // Recorded before the import is tried, so the loop above also finds a span whose import and
    // copy buffer both failed.
    PoolChunk& c = plan->span_chunks.emplace_back();
    const size_t n = plan->span_chunks.size();
    if (import_range(plan, c, start, end - start, "span", n - 1, n, true)) return &c;
    return make_copy_fallback(plan, c, start, end - start) ? &c : nullptr;
}

// Gives the buffer, the offset in it and how far it reaches for a GPU address, planning and
// importing on the way. It falls back to the dummy buffer instead of failing, and writes the out
// parameters only when a real chunk was found.
BufRef buffer_at(uint64_t address, uint64_t length, MemoryPool** pool_out, PoolGpu** plan_out,
                 uint64_t* offset_out) {
    const nvn::PoolHit hit = nvn::pool_lookup(address);
    MemoryPool* pool = hit.pool;
    if (!pool) return dummy_with_warning(address, length);
    PoolGpu* plan = pool->gpu;
    if (!plan) plan = settle_plan(pool);
    if (!plan || plan->failed) return dummy_with_warning(address, length);
    // The GPU address of a non-virtual pool is its storage address.
    const uint64_t host = pool->storage + (address - pool->gpu_address);
    const uint64_t offset = host - plan->base;
    // An address below the plan's base wraps to a huge unsigned offset and is caught here too.
    // This case is counted in dummy_binds but not logged.
    if (offset >= plan->span) {
        import_state().dummy_binds.fetch_add(1, std::memory_order_relaxed);
        return dummy_ref();
    }
    const uint64_t i = offset / plan->chunk_size;
    if (i >= plan->chunks.size()) return dummy_with_warning(address, length);
    PoolChunk& c = plan->chunks[i];
    const uint64_t start = i * plan->chunk_size;
    // The last chunk ends at the span. The others are chunk_len long, which is a separate value
    // from the chunk_size stride.
    const uint64_t len = std::min(plan->span - start, plan->chunk_len);
    if (!c.import_tried) import_range(plan, c, start, len, "chunk", i, plan->chunks.size(), true);
    if (c.import_failed && !c.fallback_tried) make_copy_fallback(plan, c, start, len);
    refresh_copy(c);
    PoolChunk* chosen = usable(c) ? &c : nullptr;
    // Only a range that runs past this chunk but stays inside the plan is worth a span. If the
    // span cannot be had, the chunk is still bound and `covers` becomes false.
    if (chosen && length && offset + length > c.offset + c.length && offset + length <= plan->span)
        if (PoolChunk* s = span_import(plan, offset, length)) chosen = s;
    if (!chosen) return dummy_with_warning(address, length);
    BufRef r;
    r.buffer = chosen->buffer;
    // For a chunk at 0x10000 with buffer_offset 0x200 and length 0x10000, offset 0x11000 gives
    // buffer offset 0x1200 and 0xF000 reachable bytes.
    r.offset = offset - chosen->offset + chosen->buffer_offset;
    r.reachable = chosen->offset + chosen->length - offset;
    r.covers = r.reachable >= length;
    if (pool_out) *pool_out = pool;
    if (plan_out) *plan_out = plan;
    if (offset_out) *offset_out = offset;
    return r;
}

// Only looks: it plans, imports and refreshes nothing, and returns an empty BufRef where buffer_at
// would bind the dummy. The whole range must lie in one chunk, hence `covers` is always true on
// success.
BufRef imported_buffer_at(uint64_t address, uint64_t length) {
    const nvn::PoolHit hit = nvn::pool_lookup(address);
    MemoryPool* pool = hit.pool;
    PoolGpu* plan = pool ? pool->gpu : nullptr;
    if (!plan || plan->failed || !plan->chunk_size) return {};
    const uint64_t offset = pool->storage + (address - pool->gpu_address) - plan->base;
    if (offset >= plan->span) return {};
    // A chunk whose import worked (a copy buffer stands for a failed one).
    auto holds = [&](const PoolChunk& c) {
        return c.import_tried && usable(c) && !c.copy_buffer.buffer && c.offset <= offset &&
               offset + length <= c.offset + c.length;
    };
    const PoolChunk* chosen = nullptr;
    const uint64_t i = offset / plan->chunk_size;
    if (i < plan->chunks.size() && holds(plan->chunks[i])) chosen = &plan->chunks[i];
    for (auto it = plan->span_chunks.begin(); !chosen && it != plan->span_chunks.end(); ++it)
        if (holds(*it)) chosen = &*it;
    if (!chosen) return {};
    BufRef r;
    r.buffer = chosen->buffer;
    r.offset = offset - chosen->offset + chosen->buffer_offset;
    r.reachable = chosen->offset + chosen->length - offset;
    r.covers = true;
    return r;
}

bool copies_exist() {
    return import_state().copies_exist.load();
}

// Once the flag is taken, copy_back_writes returns at once until the next fill_copy, so take it
// after the copy-back.
bool take_copy_filled() {
    return import_state().copy_filled.exchange(false);
}

// Only clears the flags; each copy is refilled when buffer_at or span_import next meets it.
// copy_back_writes skips stale copies, so it has to run first or the GPU's writes in them are
// lost.
void mark_copies_stale() {
    ImportState& s = import_state();
    std::lock_guard<std::mutex> lock(s.copy_mutex);
    for (PoolChunk* c : s.copies)
        c->copy_fresh = 0;
}

size_t copy_chunk_count() {
    ImportState& s = import_state();
    std::lock_guard<std::mutex> lock(s.copy_mutex);
    return s.copies.size();
}

void retry_imports() {
    ImportState& s = import_state();
    const uint32_t now = current_present();
    std::vector<PoolChunk*> due;
    {
        std::lock_guard<std::mutex> lock(s.copy_mutex);
        // The signed difference survives a wrap of the present counter: retry_at 0xFFFFFFF0 and
        // now 0x10 differ by 32, so the chunk is due.
        for (PoolChunk* c : s.copies)
            if (c->host_src && c->owner && c->retry_at && int32_t(now - c->retry_at) >= 0) due.push_back(c);
    }
    for (PoolChunk* c : due) {
        // Recorded work still names this buffer, so the swap is put off by 60 presents without
        // lengthening retry_interval.
        if (buffer_in_pending_ops(c->copy_buffer.buffer)) {
            c->retry_at = now + 60;
            continue;
        }
        // The import goes into a separate chunk, so the copy buffer stays in service when it
        // fails.
        PoolChunk fresh;
        if (import_range(c->owner, fresh, c->offset, c->length, "retry", 0, 1, true)) {
            {
                std::lock_guard<std::mutex> lock(s.copy_mutex);
                s.copies.erase(c);
                s.copies_exist.store(!s.copies.empty());
            }
            log_message(LOG_INFO, "nvn.pool",
                        "pool %p: offset 0x%llx, %llu KiB imported on a retry: its copy buffer is dropped",
                        (void*)c->owner->base, (unsigned long long)c->offset,
                        (unsigned long long)(c->length >> 10));
            // The chunk keeps its address and only its contents change, so pointers to it stay
            // valid. The old contents move to the heap and live until the deferred callback
            // releases them, as the GPU may still be using the buffer.
            auto* old = new PoolChunk(std::move(*c));
            *c = std::move(fresh);
            nvn::defer_destroy([old] {
                release_chunk(*old);
                delete old;
            });
        } else {
            release_chunk(fresh);
            c->retry_interval = std::min(2 * std::max(c->retry_interval, kRetryFirst), kRetryMost);
            c->retry_at = now + c->retry_interval;
        }
    }
}

// Finds what the GPU wrote by comparing each copy with the snapshot taken when it was filled, and
// stores just those bytes in guest memory. A GPU write of the value that was already there goes
// unnoticed.
void copy_back_writes(bool) {
    ImportState& s = import_state();
    if (!s.copy_filled.load()) return;
    gfx::Device* d = import_device();
    std::lock_guard<std::mutex> lock(s.copy_mutex);
    for (PoolChunk* c : s.copies) {
        if (!c->host_src || !c->copy_fresh || !c->copy_buffer.mapped) continue;
        if (d) gfx::invalidate_buffer(*d, c->copy_buffer);
        const uint8_t* gpu = static_cast<const uint8_t*>(c->copy_buffer.mapped);
        uint8_t* before = c->snapshot.data();
        for (uint64_t b = 0; b < c->length; b += kBlock) {
            const uint64_t n = std::min(kBlock, c->length - b);
            if (std::memcmp(gpu + b, before + b, n) == 0) continue;
            // Only the bytes the GPU changed: CPU writes to the others in the meantime stay.
            mem::HostWriteScope scope(c->host_src + b, n);
            // Volatile keeps these as single byte stores; merged into wider ones, they could
            // overwrite neighbouring bytes the CPU has just changed.
            volatile uint8_t* guest = reinterpret_cast<volatile uint8_t*>(c->host_src + b);
            for (uint64_t k = 0; k < n; ++k)
                if (gpu[b + k] != before[b + k]) {
                    guest[k] = gpu[b + k];
                    // The snapshot follows, so a second pass does not store the same byte again
                    // over a newer CPU write.
                    before[b + k] = gpu[b + k];
                }
        }
    }
}

uint64_t pools_imported() {
    return import_state().imports.load();
}
uint64_t dummy_binds() {
    return import_state().dummy_binds.load();
}

} // namespace zelk::nvn
