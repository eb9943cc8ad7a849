// Memory pools and buffers. A non-virtual pool's GPU address is its storage address; virtual
// pools take addresses from a counter above guest memory. Buffers need no host object: the
// game's 48 bytes describe them.
#include "gfx/nvn/memory/pool_procs.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/api/guest_spans.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/memory/pool_notices.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/submit/gpu_context.h"

#include <algorithm>

namespace zelk::nvn {
namespace {

// Serves the guest's pool and buffer calls: arguments come from the registers in the guest context
// and results go back the same way. The builders are plain guest memory, filled by the setters and
// read by the two initialize functions. A pool becomes a host object tied to its guest handle and
// entered in the pool registry; a buffer stores its pool's handle and looks the pool up again when
// it needs host memory or an offset. Flushes and invalidates are clipped to the mapped bytes
// first, then passed on as host ranges.
struct PoolGauges {
    GaugeCounter pools{"nvn.memory_pools"};
    GaugeCounter bytes{"nvn.memory_pools.bytes"};
    GaugeCounter buffers{"nvn.buffers"};
    GaugeCounter finalized_alive{"nvn.memory_pools.finalized_alive"};
    GaugeCounter finalized_alive_bytes{"nvn.memory_pools.finalized_alive.bytes"};
};
PoolGauges& gauges() {
    static PoolGauges g;
    return g;
}

// Only moves forward, so the addresses of a finalized virtual pool are not handed out again.
std::atomic<uint64_t> g_next_virtual{kVirtualPoolBase};
std::atomic<bool> g_alignment_warned{false};
// Counts mapping requests so that only the first eight are logged.
std::atomic<uint32_t> g_map_virtual_logged{0};

// The guest address is used directly as a host pointer with no check, so the caller must pass a
// base that is mapped.
template <class T> T& field(uint64_t base, uint64_t offset) {
    return *reinterpret_cast<T*>(base + offset);
}

MemoryPool* pool_of(uint64_t object) {
    return handle_obj<MemoryPool>(object);
}

// Steps 1-5 of Finalize: the pool leaves the counts, the handle registry and the pool
// registry, and is marked finalized. The caller releases its reference.
void retire_pool(MemoryPool* pool) {
    PoolGauges& g = gauges();
    g.pools.sub(1);
    g.bytes.sub(static_cast<int64_t>(pool->size));
    // Only non-virtual pools set storage, so virtual pools skip the handle sweep.
    if (pool->storage) {
        std::lock_guard<std::mutex> lock(handle_registry_mutex());
        for (uint64_t h : handles_starting_in(pool->gpu_address, pool->gpu_address + pool->size))
            forget_command_handle(h);
    }
    // The registry finds the entry by the pool's GPU address. Removal also advances the
    // generation, which makes lookups cached by other threads stale.
    pool_registry_remove(pool);
    // The object can outlive this point, for example through a virtual mapping that shares it. The
    // destructor reads the flag to decide whether to take the two gauges below back down.
    pool->finalized.store(1, std::memory_order_release);
    g.finalized_alive.add(1);
    g.finalized_alive_bytes.add(static_cast<int64_t>(pool->size));
}

// --- Builders: plain stores and loads --------------------------------------------------------

void builder_set_defaults(GuestContext* c) {
    // Pool and buffer builders share this function and the device accessors, since both keep the
    // device at offset 0.
    std::memset(reinterpret_cast<void*>(c->x[0]), 0, 64);
}
void builder_set_device(GuestContext* c) {
    field<uint64_t>(c->x[0], 0) = c->x[1];
}
void builder_get_device(GuestContext* c) {
    ret_x(c, field<uint64_t>(c->x[0], 0));
}
// Pool builder layout: device at 0, storage address at 8, size at 16, 32-bit flags at 24.
// pool_initialize reads the same offsets.
void pool_builder_set_storage(GuestContext* c) {
    field<uint64_t>(c->x[0], 8) = c->x[1];
    field<uint64_t>(c->x[0], 16) = c->x[2];
}
void pool_builder_get_memory(GuestContext* c) {
    ret_x(c, field<uint64_t>(c->x[0], 8));
}
void pool_builder_get_size(GuestContext* c) {
    ret_x(c, field<uint64_t>(c->x[0], 16));
}
void pool_builder_set_flags(GuestContext* c) {
    field<uint32_t>(c->x[0], 24) = arg_i(c, 1);
}
void pool_builder_get_flags(GuestContext* c) {
    ret_u32(c, field<uint32_t>(c->x[0], 24));
}
// Buffer builder layout: device at 0, pool handle at 8, offset at 16, size at 24. Offset 24 holds
// flags in a pool builder, so the two are not interchangeable.
void buffer_builder_set_storage(GuestContext* c) {
    field<uint64_t>(c->x[0], 8) = c->x[1];
    field<uint64_t>(c->x[0], 16) = c->x[2];
    field<uint64_t>(c->x[0], 24) = c->x[3];
}
void buffer_builder_get_pool(GuestContext* c) {
    ret_x(c, field<uint64_t>(c->x[0], 8));
}
void buffer_builder_get_offset(GuestContext* c) {
    ret_x(c, field<uint64_t>(c->x[0], 16));
}
void buffer_builder_get_size(GuestContext* c) {
    ret_x(c, field<uint64_t>(c->x[0], 24));
}

// --- Pools -----------------------------------------------------------------------------------

void pool_initialize(GuestContext* c) {
    const uint64_t object = c->x[0], builder = c->x[1];
    if (!object || !builder) return ret_bool(c, false);
    const uint64_t storage = field<uint64_t>(builder, 8);
    const uint64_t size = field<uint64_t>(builder, 16);
    const uint32_t flags = field<uint32_t>(builder, 24);
    // The subtraction wraps for size 0, so one comparison rejects both zero and anything above
    // 0x10000000000 bytes. The bound also keeps the rounding of virtual sizes below from
    // overflowing.
    if (size - 1 > 0xFFFFFFFFFFull) {
        log_message(LOG_WARN, "nvn", "nvnMemoryPoolInitialize: size %llu is not usable, pool not created",
                    static_cast<unsigned long long>(size));
        return ret_bool(c, false);
    }
    const bool is_virtual = (flags & kPoolFlagVirtual) != 0;
    if (!is_virtual && !storage) {
        log_message(LOG_WARN, "nvn",
                    "nvnMemoryPoolInitialize: a non-virtual pool has no storage, pool not created");
        return ret_bool(c, false);
    }
    // The pool's bytes are read and written by the CPU copies, imports and texel calls: storage
    // outside guest memory (unmapped, or the runtime's own) would let the game reach host memory.
    if (!is_virtual && !guest_span(storage, size)) {
        log_message(
            LOG_WARN, "nvn",
            "nvnMemoryPoolInitialize: storage 0x%llx (%llu bytes) is not mapped guest memory, pool not "
            "created",
            static_cast<unsigned long long>(storage), static_cast<unsigned long long>(size));
        return ret_bool(c, false);
    }
    // Or-ing the two values tests the low 12 bits of both at once. The exchange runs only for a
    // misaligned pool and lets a single warning through per process.
    if (((size | storage) & 0xFFF) && !g_alignment_warned.exchange(true, std::memory_order_relaxed))
        log_message(LOG_WARN, "nvn",
                    "nvnMemoryPoolInitialize: storage or size is not 4096 aligned; accepted");
    // Comes after all the checks, so a failed call leaves the old pool registered and attached.
    if (MemoryPool* old = pool_of(object)) retire_pool(old); // released when the new one is attached

    auto* pool = new MemoryPool();
    pool->size = size;
    pool->flags = flags;
    pool->is_virtual = is_virtual ? 1 : 0;
    pool->shader_code = (flags & kPoolFlagShaderCode) ? 1 : 0;
    if (is_virtual) {
        // Takes the old counter value and advances it by the size rounded up to 64 KiB: size
        // 0x12345 moves it by 0x20000. Concurrent calls therefore get ranges that do not overlap.
        pool->gpu_address = g_next_virtual.fetch_add((size + 0xFFFF) & ~0xFFFFull, std::memory_order_relaxed);
    } else {
        pool->storage = storage;
        pool->gpu_address = storage;
    }
    // The address, size and flags must be set by now: the registry files the pool under its
    // address, and other threads can find it as soon as it is inserted.
    pool_registry_insert(pool);
    attach_obj(object, pool);
    gauges().pools.add(1);
    gauges().bytes.add(static_cast<int64_t>(size));
    ret_bool(c, true);
}

void pool_finalize(GuestContext* c) {
    MemoryPool* pool = pool_of(c->x[0]);
    if (!pool) return;
    // Must precede the detach, which gives up the handle's reference: retiring still reads the
    // pool, and the destructor must find the finalized mark.
    retire_pool(pool);
    detach_obj(c->x[0]);
}

// Getters of a field: 0 for an invalid handle.
template <auto Member> void pool_get(GuestContext* c) {
    MemoryPool* pool = pool_of(c->x[0]);
    ret_x(c, pool ? pool->*Member : 0);
}

// The offset and size arguments are relative to the pool. A virtual pool has storage 0, so it
// yields an empty range and its flushes and invalidates do nothing.
HostRange pool_range(GuestContext* c) {
    MemoryPool* pool = pool_of(c->x[0]);
    if (!pool) return {};
    return mapped_range(pool->storage, pool->size, c->x[1], c->x[2]);
}
void pool_flush(GuestContext* c) {
    if (HostRange r = pool_range(c); r.length) cpu_wrote(r.address, r.length);
}
void pool_invalidate(GuestContext* c) {
    if (HostRange r = pool_range(c); r.length) out_fetch_range(r.address, r.length);
}

// Replaces the mapping list: old mappings outside [begin, end) stay, overlapping ones keep
// their parts before and after the range, and the new mapping is appended.
void remap(MemoryPool* pool, uint64_t begin, uint64_t size, MemoryPool* physical, uint64_t physical_offset) {
    const uint64_t end = begin + size;
    std::vector<VirtualMapping> next;
    // Declared before the lock, so it is destroyed after the unlock. Dropping the old mappings can
    // release the last reference to a physical pool and run its destructor, which then happens
    // outside the mapping mutex.
    std::vector<VirtualMapping> old;
    std::lock_guard<std::mutex> lock(pool->mapping_mutex);
    for (const VirtualMapping& m : pool->mappings) {
        const uint64_t m_end = m.virtual_offset + m.size;
        // Ranges are half-open, so a mapping that merely touches the new range is kept whole.
        if (m_end <= begin || m.virtual_offset >= end) {
            next.push_back(m);
            continue;
        }
        // Both this and the next test can hold, splitting one mapping in two. With 0x10000 +
        // 0x40000 mapped to physical 0, replacing 0x20000 to 0x30000 leaves 0x10000 + 0x10000 at
        // physical 0 and 0x30000 + 0x20000 at physical 0x20000. A mapping wholly inside the range
        // meets neither test and is dropped.
        if (m.virtual_offset < begin)
            next.push_back({m.virtual_offset, begin - m.virtual_offset, m.physical, m.physical_offset});
        if (m_end > end)
            next.push_back({end, m_end - end, m.physical, m.physical_offset + (end - m.virtual_offset)});
    }
    // The shared reference keeps the physical pool alive after the game finalizes it. With no
    // physical pool nothing is appended, which leaves the range unmapped.
    if (physical) next.push_back({begin, size, Ref<MemoryPool>::share(physical), physical_offset});
    old.swap(pool->mappings);
    pool->mappings.swap(next);
}

// The fields take 36 bytes, while the guest's records are 40 bytes apart; the last four bytes are
// not read.
struct MapRequest {
    uint64_t physical_pool;
    int64_t physical_offset;
    int64_t virtual_offset;
    uint64_t size;
    int32_t storage_class;
};

void pool_map_virtual(GuestContext* c) {
    MemoryPool* pool = pool_of(c->x[0]);
    const int32_t count = static_cast<int32_t>(arg_i(c, 1));
    const uint64_t requests = c->x[2];
    // A count of 0 succeeds without looking at the request pointer.
    if (!pool || count < 0 || (count > 0 && !guest_array(requests, count, 40))) return ret_bool(c, false);
    for (int32_t i = 0; i < count; ++i) {
        const auto* rq = reinterpret_cast<const uint8_t*>(requests + 40ull * i);
        MapRequest r;
        // Copying the fields out puts no alignment demand on the guest's array.
        std::memcpy(&r.physical_pool, rq, 8);
        std::memcpy(&r.physical_offset, rq + 8, 8);
        std::memcpy(&r.virtual_offset, rq + 16, 8);
        std::memcpy(&r.size, rq + 24, 8);
        std::memcpy(&r.storage_class, rq + 32, 4);
        // A bad request is skipped on its own; the others still apply and the call still returns
        // true.
        if (r.virtual_offset < 0 || r.size == 0) continue;
        MemoryPool* physical = pool_of(r.physical_pool);
        if (g_map_virtual_logged.fetch_add(1, std::memory_order_relaxed) < 8)
            log_message(LOG_INFO, "nvn",
                        "nvnMemoryPoolMapVirtual: virtual 0x%llx + 0x%llx <- physical pool %p + 0x%llx "
                        "(storage class %d)%s",
                        static_cast<unsigned long long>(r.virtual_offset),
                        static_cast<unsigned long long>(r.size), reinterpret_cast<void*>(r.physical_pool),
                        static_cast<unsigned long long>(r.physical_offset), r.storage_class,
                        physical ? "" : " (unmaps the range)");
        remap(pool, static_cast<uint64_t>(r.virtual_offset), r.size, physical,
              static_cast<uint64_t>(r.physical_offset));
        // Called once the new mappings are in place and remap has let go of the mapping mutex.
        virtual_range_changed(pool, static_cast<uint64_t>(r.virtual_offset), r.size);
    }
    ret_bool(c, true);
}

// --- Buffers ---------------------------------------------------------------------------------

BufferObject* tagged_buffer(uint64_t object) {
    // Buffers are in no registry, so the tag in guest memory is the only sign of an initialized
    // one. Handlers treat a null result as an invalid buffer.
    auto* b = reinterpret_cast<BufferObject*>(object);
    return b && b->tag == kBufferTag ? b : nullptr;
}

void buffer_initialize(GuestContext* c) {
    const uint64_t object = c->x[0], builder = c->x[1];
    if (!object || !builder) return ret_bool(c, false);
    const uint64_t pool_object = field<uint64_t>(builder, 8);
    const uint64_t offset = field<uint64_t>(builder, 16);
    const uint64_t size = field<uint64_t>(builder, 24);
    MemoryPool* pool = pool_of(pool_object);
    if (!pool || static_cast<int64_t>(offset) < 0) return ret_bool(c, false);
    // Comparing against the remaining space avoids a sum that could wrap. In a pool of 0x1000
    // bytes, offset 0xF00 leaves 0x100, so a size of 0x200 is refused. Offset 0x1000 with size 0
    // still fits.
    if (pool->size < offset || pool->size - offset < size) {
        log_message(LOG_WARN, "nvn",
                    "nvnBufferInitialize: %llu+%llu bytes do not fit in a pool of %llu, buffer not created",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(pool->size));
        return ret_bool(c, false);
    }
    auto* b = reinterpret_cast<BufferObject*>(object);
    // Read before the tag is written, so initializing a live buffer again does not count it twice.
    const bool was_tagged = b->tag == kBufferTag;
    b->gpu_address = pool->gpu_address + offset;
    b->size = size;
    b->pool_object = pool_object;
    b->tag = kBufferTag;
    if (!was_tagged) gauges().buffers.add(1);
    if (gpu_context_running()) queue_pool_import(pool);
    ret_bool(c, true);
}

void buffer_finalize(GuestContext* c) {
    BufferObject* b = tagged_buffer(c->x[0]);
    if (!b) return;
    gauges().buffers.sub(1);
    // Clears the tag too, so a second finalize does nothing and later getters return 0.
    std::memset(b, 0, sizeof *b);
}

template <auto Member> void buffer_get(GuestContext* c) {
    BufferObject* b = tagged_buffer(c->x[0]);
    ret_x(c, b ? b->*Member : 0);
}
void buffer_get_debug_id(GuestContext* c) {
    BufferObject* b = tagged_buffer(c->x[0]);
    // Keeps the low 32 bits of the GPU address, so addresses that differ only above them share an
    // ID.
    ret_x(c, b ? static_cast<uint32_t>(b->gpu_address) : 0);
}
void buffer_get_offset(GuestContext* c) {
    BufferObject* b = tagged_buffer(c->x[0]);
    MemoryPool* pool = b ? pool_of(b->pool_object) : nullptr;
    // The pool is looked up at call time, and its handle may since have been given a pool at
    // another address. The comparison keeps the subtraction from wrapping in that case.
    ret_x(c, pool && b->gpu_address >= pool->gpu_address ? b->gpu_address - pool->gpu_address : 0);
}

// The host pointer of the buffer's first byte, or 0.
uint64_t buffer_host(const BufferObject* b) {
    MemoryPool* pool = b ? pool_of(b->pool_object) : nullptr;
    // A virtual pool has no storage of its own to point into, so mapping its buffers returns 0.
    if (!pool || pool->is_virtual || !pool->storage || b->gpu_address < pool->gpu_address) return 0;
    return pool->storage + (b->gpu_address - pool->gpu_address);
}
void buffer_map(GuestContext* c) {
    ret_x(c, buffer_host(tagged_buffer(c->x[0])));
}

HostRange buffer_range(GuestContext* c) {
    BufferObject* b = tagged_buffer(c->x[0]);
    // The limit is the buffer's own size, so a flush cannot reach into neighbouring buffers of the
    // pool.
    return b ? mapped_range(buffer_host(b), b->size, c->x[1], c->x[2]) : HostRange{};
}
void buffer_flush(GuestContext* c) {
    if (HostRange r = buffer_range(c); r.length) cpu_wrote(r.address, r.length);
}
void buffer_invalidate(GuestContext* c) {
    if (HostRange r = buffer_range(c); r.length) out_fetch_range(r.address, r.length);
}

void nothing(GuestContext*) {}

// The last two columns give the kind of the result and one letter per argument, in register order:
// "pll" is a handle, an offset and a size.
constexpr NvnProcImpl kPoolProcs[] = {
    {"nvnMemoryPoolBuilderSetDevice", entry<builder_set_device>, 'v', "pp"},
    {"nvnMemoryPoolBuilderSetDefaults", entry<builder_set_defaults>, 'v', "p"},
    {"nvnMemoryPoolBuilderSetStorage", entry<pool_builder_set_storage>, 'v', "ppl"},
    {"nvnMemoryPoolBuilderSetFlags", entry<pool_builder_set_flags>, 'v', "pi"},
    {"nvnMemoryPoolBuilderGetMemory", entry<pool_builder_get_memory>, 'p', "p"},
    {"nvnMemoryPoolBuilderGetSize", entry<pool_builder_get_size>, 'l', "p"},
    {"nvnMemoryPoolBuilderGetFlags", entry<pool_builder_get_flags>, 'i', "p"},
    {"nvnMemoryPoolBuilderGetDevice", entry<builder_get_device>, 'p', "p"},
    {"nvnMemoryPoolInitialize", entry<pool_initialize>, 'i', "pp"},
    {"nvnMemoryPoolSetDebugLabel", entry<nothing>, 'v', "pp"},
    {"nvnMemoryPoolFinalize", entry<pool_finalize>, 'v', "p"},
    {"nvnMemoryPoolMap", entry<pool_get<&MemoryPool::storage>>, 'p', "p"},
    {"nvnMemoryPoolFlushMappedRange", entry<pool_flush>, 'v', "pll"},
    {"nvnMemoryPoolInvalidateMappedRange", entry<pool_invalidate>, 'v', "pll"},
    {"nvnMemoryPoolGetBufferAddress", entry<pool_get<&MemoryPool::gpu_address>>, 'l', "p"},
    {"nvnMemoryPoolMapVirtual", entry<pool_map_virtual>, 'i', "pip"},
    {"nvnMemoryPoolGetSize", entry<pool_get<&MemoryPool::size>>, 'l', "p"},
    {"nvnMemoryPoolGetFlags", entry<pool_get<&MemoryPool::flags>>, 'i', "p"},
    {"nvnBufferBuilderSetDevice", entry<builder_set_device>, 'v', "pp"},
    {"nvnBufferBuilderSetDefaults", entry<builder_set_defaults>, 'v', "p"},
    {"nvnBufferBuilderSetStorage", entry<buffer_builder_set_storage>, 'v', "ppll"},
    {"nvnBufferBuilderGetMemoryPool", entry<buffer_builder_get_pool>, 'p', "p"},
    {"nvnBufferBuilderGetMemoryOffset", entry<buffer_builder_get_offset>, 'l', "p"},
    {"nvnBufferBuilderGetSize", entry<buffer_builder_get_size>, 'l', "p"},
    {"nvnBufferBuilderGetDevice", entry<builder_get_device>, 'p', "p"},
    {"nvnBufferInitialize", entry<buffer_initialize>, 'i', "pp"},
    {"nvnBufferSetDebugLabel", entry<nothing>, 'v', "pp"},
    {"nvnBufferFinalize", entry<buffer_finalize>, 'v', "p"},
    {"nvnBufferMap", entry<buffer_map>, 'p', "p"},
    {"nvnBufferGetAddress", entry<buffer_get<&BufferObject::gpu_address>>, 'l', "p"},
    {"nvnBufferFlushMappedRange", entry<buffer_flush>, 'v', "pll"},
    {"nvnBufferInvalidateMappedRange", entry<buffer_invalidate>, 'v', "pll"},
    {"nvnBufferGetMemoryPool", entry<buffer_get<&BufferObject::pool_object>>, 'p', "p"},
    {"nvnBufferGetMemoryOffset", entry<buffer_get_offset>, 'l', "p"},
    {"nvnBufferGetSize", entry<buffer_get<&BufferObject::size>>, 'l', "p"},
    {"nvnBufferGetDebugID", entry<buffer_get_debug_id>, 'l', "p"},
};

} // namespace

MemoryPool::~MemoryPool() {
    // A pool that was never finalized was not added to these gauges, so it must not be subtracted.
    if (finalized.load(std::memory_order_acquire)) {
        gauges().finalized_alive.sub(1);
        gauges().finalized_alive_bytes.sub(static_cast<int64_t>(size));
    }
    destroy_pool_gpu(this);
}

HostRange mapped_range(uint64_t host, uint64_t limit, uint64_t offset, uint64_t size) {
    if (!host || size == 0 || static_cast<int64_t>(offset) < 0 || offset >= limit) return {};
    // Clips to the end of the mapping: limit 0x1000, offset 0xF00 and size 0x200 give 0x100 bytes.
    // The check above guarantees offset < limit, so the subtraction cannot wrap, and an oversized
    // request is cut rather than refused.
    return {host + offset, std::min(size, limit - offset)};
}

void register_pool_procs() {
    // Constructs the gauges now instead of at the first pool or buffer call.
    gauges();
    register_nvn_batch(kPoolProcs);
}

} // namespace zelk::nvn
