/*
 * Implements the guest's memory supervisor calls. Handlers read their arguments from the context's
 * x registers and leave a result code in x[0]. Those that change memory check arguments first,
 * then the state under g_svc_mutex, then alter pages, and update the region map last, so a refusal
 * before the page work leaves the map as it was. MapMemory and UnmapMemory are tied by a list of
 * live mappings, and permission locks set by SetMemoryAttribute restrict later SetMemoryPermission
 * calls. memory_svcs hands out the table that binds call numbers to handlers.
 */
#include "guest/memory_svc.h"

#include "core/log.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "guest/module_loader.h"
#include "guest/shared_memory_svc.h"
#include "platform/vmem.h"

#include <cstring>
#include <map>
#include <vector>

namespace zelk::mem {
namespace {

constexpr uint64_t kPage = 0x1000;
// Heap sizes are accepted only in multiples of 2 MiB.
constexpr uint64_t kHeapGranule = 0x200000;
constexpr uint64_t kStackRegionEnd = kStackRegionBase + kStackRegionSize;

// One live MapMemory pair. The source's state and permission from before the call are kept so that
// UnmapMemory can restore them; a partial unmap shrinks the entry.
struct Mapping {
    uint64_t destination, source, size;
    uint32_t source_state, source_permission;
    bool alias; // the destination is a view of the source's own pages (no copies)
};

// Guards the heap size, the mapping list and the locked ranges. It is not recursive: code holding
// it must not call guest_heap_size or read the gauges below, which lock it themselves.
std::mutex g_svc_mutex;
// Bytes the guest currently has from kHeapRegionBase on; changed only after the page work of a
// resize has succeeded.
uint64_t g_guest_heap = 0;
std::vector<Mapping>* g_mappings = new std::vector<Mapping>();
// Start to size of each permission-locked range. Entries do not overlap, because a new lock
// touching an old one is refused, and nothing in this unit removes them.
std::map<uint64_t, uint64_t>* g_locked = new std::map<uint64_t, uint64_t>();

const bool g_gauges = [] {
    register_gauge("mem.heap_bytes", [] { return static_cast<int64_t>(guest_heap_size()); });
    register_gauge("mem.maps", [] {
        std::lock_guard<std::mutex> lock(g_svc_mutex);
        return static_cast<int64_t>(g_mappings->size());
    });
    register_gauge("mem.map_bytes", [] {
        std::lock_guard<std::mutex> lock(g_svc_mutex);
        uint64_t sum = 0;
        for (const Mapping& m : *g_mappings)
            sum += m.size;
        return static_cast<int64_t>(sum);
    });
    return true;
}();

using ull = unsigned long long;

bool page_aligned(uint64_t v) {
    return (v & (kPage - 1)) == 0;
}
bool bad_size(uint64_t size) {
    return size == 0 || !page_aligned(size);
}

// Written without address + size, so a huge size cannot wrap past the check: once address <= end
// holds, end - address is the room left.
bool within(uint64_t address, uint64_t size, uint64_t begin, uint64_t end) {
    return address >= begin && address <= end && size <= end - address;
}

// Reads g_guest_heap without locking; the caller holds g_svc_mutex.
bool in_guest_heap(uint64_t address, uint64_t size) {
    return within(address, size, kHeapRegionBase, kHeapRegionBase + g_guest_heap);
}

uint64_t images_span() {
    uint64_t sum = 0;
    for (GuestImage* image : snapshot_images())
        if (image) sum += image->span;
    return sum;
}

// The range lies wholly inside one region of the given state.
bool inside_one_region(uint64_t address, uint64_t size, uint32_t state) {
    RegionRecord r = query_region(address);
    return r.state == state && address - r.base <= r.size && size <= r.size - (address - r.base);
}

// A QueryMemory destination must take the whole record: mapped and writable. The range is
// committed and opened for the host write first.
bool record_writable(uint64_t address) {
    if (!guest_range_mapped(address, kMemoryInfoSize)) return false;
    uint64_t end = (address + kMemoryInfoSize + kPage - 1) & ~(kPage - 1);
    platform::VmemRegion r;
    for (uint64_t a = address & ~(kPage - 1); a < end; a = r.base + r.size) {
        if (!platform::vmem_query(a, &r, end - a) || r.size == 0) return false;
        if (r.state != platform::PageState::committed || r.guard ||
            (r.prot != platform::PageProt::read_write && r.prot != platform::PageProt::exec_read_write))
            return false;
    }
    return true;
}

} // namespace

std::mutex& svc_memory_mutex() {
    return g_svc_mutex;
}

uint64_t guest_heap_size() {
    std::lock_guard<std::mutex> lock(g_svc_mutex);
    return has_heap() ? g_guest_heap : 0;
}

// Sets only x[0]; the other registers keep their values. Returning void lets a handler refuse and
// leave in one return statement.
void refuse_svc(GuestContext* ctx, uint32_t code, const char* label, uint64_t a, uint64_t b, uint64_t c) {
    log_message(LOG_WARN, "svc", "%s returned 0x%X (args %llx, %llx, %llx)", label, code, static_cast<ull>(a),
                static_cast<ull>(b), static_cast<ull>(c));
    ctx->x[0] = code;
}

// Zero is the success code. Handlers with a further result put it in x[1] themselves.
void answer_svc(GuestContext* ctx) {
    ctx->x[0] = 0;
}

// True when any part of the range is locked. With a lock at 0x5000 (+0x2000), a query of 0x6000
// (+0x1000) hits through the preceding entry, while 0x4000 (+0x1000) ends exactly where the lock
// starts and does not. The caller holds g_svc_mutex and passes a range that does not wrap.
bool range_is_locked(uint64_t address, uint64_t size) {
    uint64_t end = address + size;
    auto it = g_locked->upper_bound(address);
    if (it != g_locked->begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second > address) return true;
    }
    return it != g_locked->end() && it->first < end;
}

// Walks record by record, so the range may span several regions and mix the two accepted states. A
// hole fails, since query_region reports it as free.
bool code_data_range(uint64_t address, uint64_t size) {
    if (address + size < address) return false;
    uint64_t end = address + size;
    for (uint64_t a = address; a < end;) {
        RegionRecord r = query_region(a);
        if (r.state != kStateCodeData && r.state != kStateAliasCodeData) return false;
        if (r.size == 0) return false;
        a = r.base + r.size;
    }
    return true;
}

// Resizes the heap by committing or decommitting only the tail between the old and new size. The
// first call creates the heap, even for size 0; asking for the current size just returns the base
// again.
void svc_set_heap_size(GuestContext* ctx) {
    uint64_t size = ctx->x[1];
    if (size % kHeapGranule) return refuse_svc(ctx, kResultInvalidSize, "SetHeapSize", size, 0, 0);
    uint64_t limit = memory_title_facts().newer_model ? kHeapRegionSize : 0x100000000ull;
    if (size > limit) return refuse_svc(ctx, kResultOutOfMemory, "SetHeapSize", size, 0, 0);
    uint64_t images = images_span();
    uint64_t app = app_memory_size();
    // Heap and images together must leave 64 MiB of the application's memory. With 0x100000000
    // available and images of 0x10000000, a heap of 0xC0000000 passes: the sum is 0xD4000000. The
    // limit check above keeps size small before this addition.
    if (size + images + 0x4000000 > app)
        return refuse_svc(ctx, kResultOutOfMemory, "SetHeapSize", size, images, app);
    std::lock_guard<std::mutex> lock(g_svc_mutex);
    uint64_t previous = 0;
    if (has_heap()) {
        previous = g_guest_heap;
    } else {
        if (!heap_create(0)) return refuse_svc(ctx, kResultOutOfMemory, "SetHeapSize", size, 0, 0);
        g_guest_heap = 0;
    }
    // Growing from 0x200000 to 0x600000 commits 0x400000 bytes at offset 0x200000. The new tail
    // becomes its own region record, so a heap grown in steps is reported in pieces.
    if (size > previous) {
        if (!heap_commit(previous, size - previous))
            return refuse_svc(ctx, kResultOutOfMemory, "SetHeapSize (commit)", size, previous, 0);
        set_region_state(kHeapRegionBase + previous, size - previous, kStateHeap, kPermRead | kPermWrite);
    } else if (size < previous) {
        // If the decommit fails, the call returns before the region map and g_guest_heap are
        // touched.
        if (!heap_decommit(size, previous - size))
            return refuse_svc(ctx, kResultInvalidState, "SetHeapSize (decommit)", size, previous, 0);
        set_region_state(kHeapRegionBase + size, previous - size, kStateFree, 0);
    }
    g_guest_heap = size;
    ctx->x[1] = kHeapRegionBase;
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "SetHeapSize(%llx) -> %llx (was %llx)", static_cast<ull>(size),
                    static_cast<ull>(kHeapRegionBase), static_cast<ull>(previous));
    answer_svc(ctx);
}

void svc_set_memory_permission(GuestContext* ctx) {
    uint64_t address = ctx->x[0], size = ctx->x[1];
    uint32_t perm = static_cast<uint32_t>(ctx->x[2]);
    if (!page_aligned(address))
        return refuse_svc(ctx, kResultInvalidAddress, "SetMemoryPermission", address, size, perm);
    if (bad_size(size))
        return refuse_svc(ctx, kResultInvalidSize, "SetMemoryPermission", address, size, perm);
    // Only no access, read, and read-write are accepted. Write without read and anything with
    // execute are refused.
    if (perm != 0 && perm != 1 && perm != 3)
        return refuse_svc(ctx, kResultInvalidPermission, "SetMemoryPermission", address, size, perm);
    std::lock_guard<std::mutex> lock(g_svc_mutex);
    // The range must lie in the guest heap, in the 4 GiB from kStackRegionBase, or in writable
    // image regions. These tests also reject a wrapping range, which range_is_locked relies on.
    bool placed = in_guest_heap(address, size) ||
                  within(address, size, kStackRegionBase, kStackRegionBase + 0x100000000ull) ||
                  code_data_range(address, size);
    // The range must be the guest's committed memory; pages it made inaccessible before count,
    // or a permission of 0 could never be lifted again.
    if (!placed || !guest_range_committed(address, size) || range_is_locked(address, size))
        return refuse_svc(ctx, kResultInvalidState, "SetMemoryPermission", address, size, perm & 3);
    int kind = perm == 0 ? kProtNone : perm == 1 ? kProtRead : kProtReadWrite;
    // Pages change before the region map, so a refused protection leaves the recorded permissions
    // alone.
    if (!protect_guest_range(address, size, kind))
        return refuse_svc(ctx, kResultInvalidState, "SetMemoryPermission (protect)", address, size, perm & 3);
    // Each region keeps its own state; only the permission changes.
    uint64_t end = address + size;
    for (uint64_t a = address; a < end;) {
        RegionRecord r = query_region(a);
        // Each step is clipped to the requested end, so set_region_state splits a larger region
        // and the part beyond keeps its permission.
        uint64_t part_end = r.base + r.size < end ? r.base + r.size : end;
        // Gaps are skipped; writing them back would give free space a permission it has no record
        // for.
        if (r.state != kStateFree) set_region_state(a, part_end - a, r.state, perm);
        a = part_end;
    }
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "SetMemoryPermission(%llx, %llx, %u)", static_cast<ull>(address),
                    static_cast<ull>(size), perm);
    answer_svc(ctx);
}

void svc_set_memory_attribute(GuestContext* ctx) {
    uint64_t address = ctx->x[0], size = ctx->x[1];
    uint32_t mask = static_cast<uint32_t>(ctx->x[2]), value = static_cast<uint32_t>(ctx->x[3]);
    if (!page_aligned(address))
        return refuse_svc(ctx, kResultInvalidAddress, "SetMemoryAttribute", address, size, mask);
    if (bad_size(size)) return refuse_svc(ctx, kResultInvalidSize, "SetMemoryAttribute", address, size, mask);
    constexpr uint32_t kAllowed = kAttributeUncached | kAttributePermissionLocked;
    // Three rules: value may set only bits named in mask, both may use only the allowed bits, and
    // the lock bit must agree in both. The lock can therefore be set but not cleared: a mask with
    // the lock bit and a value without it is refused.
    if ((value & ~mask) || ((mask | value) & ~kAllowed) || ((mask ^ value) & kAttributePermissionLocked))
        return refuse_svc(ctx, kResultInvalidCombination, "SetMemoryAttribute", address, mask, value);
    if (address + size < address)
        return refuse_svc(ctx, kResultInvalidState, "SetMemoryAttribute", address, mask, value);
    // Only the permission lock leaves a trace here. A request for the uncached bit alone is
    // accepted and changes no state.
    if (mask & kAttributePermissionLocked) {
        std::lock_guard<std::mutex> lock(g_svc_mutex);
        // The whole range must be writable image memory, and locking any part twice is refused.
        if (!code_data_range(address, size) || range_is_locked(address, size))
            return refuse_svc(ctx, kResultInvalidState, "SetMemoryAttribute (permission lock)", address, mask,
                              value);
        (*g_locked)[address] = size;
    }
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "SetMemoryAttribute(%llx, %llx, mask %u, value %u)",
                    static_cast<ull>(address), static_cast<ull>(size), mask, value);
    answer_svc(ctx);
}

// Moves access from a source range to a destination in the stack region: the source stays the
// guest's memory but becomes inaccessible until UnmapMemory. The destination is either a second
// view of the heap's pages or a copy.
void svc_map_memory(GuestContext* ctx) {
    uint64_t dst = ctx->x[0], src = ctx->x[1], size = ctx->x[2];
    if (!page_aligned(dst) || !page_aligned(src))
        return refuse_svc(ctx, kResultInvalidAddress, "MapMemory", dst, src, size);
    if (bad_size(size)) return refuse_svc(ctx, kResultInvalidSize, "MapMemory", dst, src, size);
    std::lock_guard<std::mutex> lock(g_svc_mutex);
    bool dst_ok = within(dst, size, kStackRegionBase, kStackRegionEnd);
    bool src_ok = in_guest_heap(src, size) || inside_one_region(src, size, kStateCodeData);
    // Mapped here means accessible, so a source already closed by an earlier MapMemory is refused.
    if (!dst_ok || !src_ok || !guest_range_mapped(src, size))
        return refuse_svc(ctx, kResultInvalidState, "MapMemory (range)", dst, src, size);
    RegionRecord free_gap = query_region(dst);
    // The destination must fit in one free gap. dst + size cannot wrap, because dst_ok has already
    // bounded it.
    if (free_gap.state != kStateFree || free_gap.base + free_gap.size < dst + size)
        return refuse_svc(ctx, kResultInvalidState, "MapMemory (destination in use)", dst, src, size);
    // Heap memory lives in a section: the destination becomes a second view of the same pages
    // (no copy now, none at UnmapMemory). Other sources are copied into fresh pages.
    int section = in_guest_heap(src, size) ? heap_section_handle() : -1;
    bool alias = false;
    if (section >= 0) {
        // The source is closed before the view appears, so the guest does not have both addresses
        // open to the same pages.
        if (!protect_guest_range(src, size, kProtNone))
            return refuse_svc(ctx, kResultInvalidState, "MapMemory (protect source)", dst, src, size);
        // The section offset is the source's distance from the heap base.
        alias = platform::vmem_view_over(section, src - kHeapRegionBase, dst, size,
                                         platform::PageProt::read_write);
        if (!alias) {
            log_message(LOG_WARN, "svc", "MapMemory: no alias view at %llx (error %lu): the bytes are copied",
                        static_cast<ull>(dst), platform::vmem_last_error());
            // The copy path below reads the source, so it has to be accessible again.
            protect_guest_range(src, size, kProtReadWrite);
        }
    }
    if (!alias) {
        // Committed with every page backed at once: the copy then takes no first-touch faults.
        if (!commit_range(dst, size, kProtReadWrite, true))
            return refuse_svc(ctx, kResultOutOfMemory, "MapMemory (commit)", dst, src, size);
        {
            HostWriteScope scope(dst, size);
            memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), size);
        }
        // Closed only now because memcpy had to read it. If that fails, the fresh destination
        // pages are given back and nothing is recorded.
        if (!protect_guest_range(src, size, kProtNone)) {
            decommit_range(dst, size);
            return refuse_svc(ctx, kResultInvalidState, "MapMemory (protect source)", dst, src, size);
        }
    }
    // Read before the region map changes; afterwards the source would report permission 0 and the
    // original could not be restored.
    RegionRecord before = query_region(src);
    set_region_state(dst, size, kStateStack, kPermRead | kPermWrite);
    set_region_state(src, size, before.state, 0);
    g_mappings->push_back(Mapping{dst, src, size, before.state, before.permission, alias});
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "MapMemory(dst %llx, src %llx, size %llx)", static_cast<ull>(dst),
                    static_cast<ull>(src), static_cast<ull>(size));
    answer_svc(ctx);
}

// Undoes a mapping wholly or in part: reopens the source, brings the bytes back if they were
// copied, frees the destination and restores the recorded state. A failed removal or decommit is
// logged, and the call still completes.
void svc_unmap_memory(GuestContext* ctx) {
    uint64_t dst = ctx->x[0], src = ctx->x[1], size = ctx->x[2];
    if (!page_aligned(dst) || !page_aligned(src))
        return refuse_svc(ctx, kResultInvalidAddress, "UnmapMemory", dst, src, size);
    if (bad_size(size)) return refuse_svc(ctx, kResultInvalidSize, "UnmapMemory", dst, src, size);
    std::lock_guard<std::mutex> lock(g_svc_mutex);
    auto it = g_mappings->begin();
    bool at_start = false;
    for (; it != g_mappings->end(); ++it) {
        // Skipping smaller mappings also keeps the later it->size -= size from wrapping.
        if (it->size < size) continue;
        if (it->destination == dst && it->source == src) {
            at_start = true;
            break;
        }
        // A piece must come from the start or the end of a mapping. For 0x10000 from 0x50000
        // (+0x4000), unmapping 0x1000 works at 0x10000/0x50000 and at 0x13000/0x53000, but
        // 0x11000/0x51000 lies in the middle and matches neither.
        if (it->destination + it->size == dst + size && it->source + it->size == src + size) break;
    }
    if (it == g_mappings->end())
        return refuse_svc(ctx, kResultInvalidState, "UnmapMemory (no such mapping)", dst, src, size);
    // Opened for writing whatever its earlier permission, because the copy back writes into it. A
    // lower permission is put back further down.
    if (!protect_guest_range(src, size, kProtReadWrite))
        return refuse_svc(ctx, kResultInvalidState, "UnmapMemory (protect source)", dst, src, size);
    if (it->alias) {
        // The source already holds every byte the guest wrote through the view.
        if (!platform::vmem_view_remove(dst, size))
            log_message(LOG_ERROR, "svc", "UnmapMemory: removing the view %llx (+%llx) failed, error %lu",
                        static_cast<ull>(dst), static_cast<ull>(size), platform::vmem_last_error());
    } else {
        {
            HostWriteScope scope(src, size, true);
            // The bytes must return before decommit_range drops the destination's pages.
            memcpy(reinterpret_cast<void*>(src), reinterpret_cast<const void*>(dst), size);
        }
        if (!decommit_range(dst, size))
            log_message(LOG_ERROR, "svc", "UnmapMemory: decommit(%llx, %llx) failed", static_cast<ull>(dst),
                        static_cast<ull>(size));
    }
    // The source is read-write at this point, so only recorded permissions of none or read need
    // another change.
    if (it->source_permission == 0 || it->source_permission == 1) {
        if (!protect_guest_range(src, size, static_cast<int>(it->source_permission)))
            log_message(LOG_ERROR, "svc", "UnmapMemory: protect(%llx, %llx) failed", static_cast<ull>(src),
                        static_cast<ull>(size));
    }
    set_region_state(src, size, it->source_state, it->source_permission);
    set_region_state(dst, size, kStateFree, 0);
    // Removing the front moves both starts forward, removing the back only shortens the entry.
    // Taking 0x1000 from the front of 0x10000/0x50000 (+0x4000) leaves 0x11000/0x51000 (+0x3000).
    if (at_start) {
        it->destination += size;
        it->source += size;
    }
    it->size -= size;
    if (it->size == 0) g_mappings->erase(it);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "UnmapMemory(dst %llx, src %llx, size %llx)", static_cast<ull>(dst),
                    static_cast<ull>(src), static_cast<ull>(size));
    answer_svc(ctx);
}

// Looks up the region or free gap around the address in x[2] and writes its record to the guest
// address in x[0]. The lookup comes before the write, so a refused destination leaves guest memory
// unwritten.
void svc_query_memory(GuestContext* ctx) {
    uint64_t info = ctx->x[0], address = ctx->x[2];
    if (info == 0) return refuse_svc(ctx, kResultInvalidAddress, "QueryMemory", 0, address, 0);
    RegionRecord r = query_region(address);
    uint32_t attribute = 0;
    {
        std::lock_guard<std::mutex> lock(g_svc_mutex);
        // The attribute covers the whole reported region: a lock on any part of it sets the bit.
        if (r.state != kStateFree && range_is_locked(r.base, r.size)) attribute = kAttributePermissionLocked;
    }
    // The record goes into guest memory: only into a range that is mapped and writable.
    HostWriteScope scope(info, kMemoryInfoSize, true);
    if (!record_writable(info))
        return refuse_svc(ctx, kResultInvalidAddress, "QueryMemory (record address)", info, address, 0);
    // Zeroed first, so bytes no field fills reach the guest as zero. Building it locally also lets
    // the guest copy happen in one step.
    uint8_t record[kMemoryInfoSize] = {};
    memcpy(record + 0, &r.base, 8);
    memcpy(record + 8, &r.size, 8);
    memcpy(record + 16, &r.state, 4);
    memcpy(record + 20, &attribute, 4);
    memcpy(record + 24, &r.permission, 4);
    memcpy(reinterpret_cast<void*>(info), record, sizeof record);
    // The handler clears its second result register as well as reporting success in x[0].
    ctx->x[1] = 0;
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "QueryMemory(%llx) -> base %llx size %llx type %u perm %u",
                    static_cast<ull>(address), static_cast<ull>(r.base), static_cast<ull>(r.size), r.state,
                    r.permission);
    answer_svc(ctx);
}

// Answers success without touching any data.
void svc_flush_entire_data_cache(GuestContext* ctx) {
    if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "svc", "FlushEntireDataCache: no-op");
    answer_svc(ctx);
}

// The range is only logged, not checked, so any address and size succeed.
void svc_flush_data_cache(GuestContext* ctx) {
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "FlushDataCache(%llx, %llx): no-op", static_cast<ull>(ctx->x[0]),
                    static_cast<ull>(ctx->x[1]));
    answer_svc(ctx);
}

// Its arguments go only to the debug log; no attribute is stored and the call succeeds.
void svc_set_gpu_memory_attribute(GuestContext* ctx) {
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "SetGpuMemoryAttribute(%llx, %llx, %llx, %llx)",
                    static_cast<ull>(ctx->x[0]), static_cast<ull>(ctx->x[1]), static_cast<ull>(ctx->x[2]),
                    static_cast<ull>(ctx->x[3]));
    answer_svc(ctx);
}

// The table is static, so the returned pointer stays valid for the life of the program. The count
// comes from the array itself and follows when a row is added; count must not be null.
const MemorySvc* memory_svcs(size_t* count) {
    static constexpr MemorySvc kTable[] = {
        {kSvcSetHeapSize, "SetHeapSize", svc_set_heap_size},
        {kSvcSetMemoryPermission, "SetMemoryPermission", svc_set_memory_permission},
        {kSvcSetMemoryAttribute, "SetMemoryAttribute", svc_set_memory_attribute},
        {kSvcMapMemory, "MapMemory", svc_map_memory},
        {kSvcUnmapMemory, "UnmapMemory", svc_unmap_memory},
        {kSvcQueryMemory, "QueryMemory", svc_query_memory},
        {kSvcMapSharedMemory, "MapSharedMemory", svc_map_shared_memory},
        {kSvcUnmapSharedMemory, "UnmapSharedMemory", svc_unmap_shared_memory},
        {kSvcFlushEntireDataCache, "FlushEntireDataCache", svc_flush_entire_data_cache},
        {kSvcFlushDataCache, "FlushDataCache", svc_flush_data_cache},
        {kSvcMapPhysicalMemory, "MapPhysicalMemory", svc_map_physical_memory},
        {kSvcUnmapPhysicalMemory, "UnmapPhysicalMemory", svc_unmap_physical_memory},
        {kSvcCreateSharedMemory, "CreateSharedMemory", svc_create_shared_memory},
        {kSvcMapTransferMemory, "MapTransferMemory", svc_map_transfer_memory},
        {kSvcUnmapTransferMemory, "UnmapTransferMemory", svc_unmap_transfer_memory},
        {kSvcSetGpuMemoryAttribute, "SetGpuMemoryAttribute", svc_set_gpu_memory_attribute},
    };
    *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

} // namespace zelk::mem
