/*
 * Carries out the guest's calls that create shared memory and that map or unmap shared, transfer
 * and physical memory. The map and unmap calls follow one path: check the arguments, take
 * svc_memory_mutex(), check the range against the recorded state, change host memory, then update
 * the maps and the region table before answering. Shared and transfer windows live in g_windows,
 * with their host reservations in g_window_reservations. Physical memory is tracked apart from
 * them, in g_physical, by 64 KiB block and page. The three maps are guarded by the memory mutex,
 * which the metric gauges take too.
 */
#include "guest/shared_memory_svc.h"

#include "core/log.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "guest/memory_svc.h"
#include "kernel/handle_table.h"
#include "platform/vmem.h"

#include <bit>
#include <cstring>
#include <map>

namespace zelk::mem {
namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kBlock = 0x10000;
using ull = unsigned long long;

// One mapped window, keyed in g_windows by its address. transfer is 0 for shared memory and 1 for
// transfer memory, which keeps either unmap call from closing the other's window. other_address is
// where the contents came from and where unmapping copies them back.
struct Window {
    uint64_t size;
    uint8_t transfer;
    uint64_t other_address;
};

std::map<uint64_t, Window>* g_windows = new std::map<uint64_t, Window>();
// Window address to the 64 KiB aligned base that was reserved for it. The two differ when a window
// starts inside a block, and the release needs the base.
std::map<uint64_t, uint64_t>* g_window_reservations = new std::map<uint64_t, uint64_t>();
// Block base to a mask of its committed pages, bit 0 being the first page. An entry means the
// block is reserved by MapPhysicalMemory, even while its mask is 0.
std::map<uint64_t, uint16_t>* g_physical = new std::map<uint64_t, uint16_t>();

// The initializer runs for its side effect of registering the gauges, and it follows the maps so
// that they exist first. The readers lock the memory mutex, so they must not be called by a thread
// that already holds it.
const bool g_gauges = [] {
    register_gauge("mem.windows", [] {
        std::lock_guard<std::mutex> lock(svc_memory_mutex());
        return static_cast<int64_t>(g_windows->size());
    });
    register_gauge("mem.window_bytes", [] {
        std::lock_guard<std::mutex> lock(svc_memory_mutex());
        uint64_t sum = 0;
        for (const auto& [address, w] : *g_windows)
            sum += w.size;
        return static_cast<int64_t>(sum);
    });
    register_gauge("mem.alias_reservations", [] {
        std::lock_guard<std::mutex> lock(svc_memory_mutex());
        return static_cast<int64_t>(g_window_reservations->size());
    });
    // Counts committed pages, not reserved blocks: a block with mask 0x000F adds 4 pages, or
    // 0x4000 bytes, though 0x10000 are reserved.
    register_gauge("mem.physical_bytes", [] {
        std::lock_guard<std::mutex> lock(svc_memory_mutex());
        uint64_t pages = 0;
        for (const auto& [block, mask] : *g_physical)
            pages += static_cast<uint64_t>(std::popcount(mask));
        return static_cast<int64_t>(pages * kPage);
    });
    return true;
}();

bool page_aligned(uint64_t v) {
    return (v & (kPage - 1)) == 0;
}
bool bad_size(uint64_t size) {
    return size == 0 || !page_aligned(size);
}

// The first test refuses a range that wraps: 0xFFFFFFFFFFFFF000 + 0x2000 gives 0x1000, which is
// below the address. The end may equal kWindowRangeEnd, since it is exclusive. Callers rely on
// this check before they round or add to the address.
bool in_placement_range(uint64_t address, uint64_t size) {
    return address + size >= address && address >= kWindowRangeBegin && address + size <= kWindowRangeEnd;
}

// Guest addresses are used directly as host pointers, so both ranges must be committed before the
// call. The write scope covers the destination until the copy has finished.
void copy_guest(uint64_t to, uint64_t from, uint64_t size) {
    HostWriteScope scope(to, size, true);
    memmove(reinterpret_cast<void*>(to), reinterpret_cast<const void*>(from), size);
}

// The pages of [address, address + size) inside the 64 KiB block, as a 16-bit mask.
uint16_t block_mask(uint64_t block, uint64_t address, uint64_t size) {
    uint16_t m = 0;
    // For block 0x8000000, address 0x8003000 and size 0x2000, pages 3 and 4 match and the mask is
    // 0x0018. The range must not wrap, which in_placement_range has ruled out for the callers.
    for (int i = 0; i < 16; ++i) {
        uint64_t page = block + static_cast<uint64_t>(i) * kPage;
        if (page >= address && page < address + size) m = static_cast<uint16_t>(m | (1u << i));
    }
    return m;
}

} // namespace

// Gives null both for an unknown handle and for a handle to another kind of object. The type test
// is what makes the static cast valid.
std::shared_ptr<kernel::KSharedMemory> lookup_shared_memory(uint32_t handle) {
    std::shared_ptr<kernel::KObject> object = kernel::lookup_kobject(handle);
    if (!object || object->type() != kernel::kTypeSharedMemory) return nullptr;
    return std::static_pointer_cast<kernel::KSharedMemory>(object);
}

// Reserves whole 64 KiB blocks around the window but commits only its own pages. Address 0x8011000
// with size 0x2000 reserves 0x8010000 to 0x8020000 and commits two pages. The caller must have
// checked the range, as the rounding has no overflow test.
bool reserve_window(uint64_t address, uint64_t size) {
    uint64_t start = address & ~(kBlock - 1);
    uint64_t end = (address + size + kBlock - 1) & ~(kBlock - 1);
    if (!platform::vmem_reserve(start, end - start)) return false;
    if (!platform::vmem_commit(address, size, platform::PageProt::read_write)) {
        // Drop the reservation again, so a failed call leaves neither host memory nor a map entry
        // behind.
        platform::vmem_release(start);
        return false;
    }
    (*g_window_reservations)[address] = start;
    return true;
}

// Turns the window address into its reservation base before releasing. An address without an entry
// is released as it stands. A failed release is only logged, so callers go on to clear their own
// records.
void release_window(uint64_t address) {
    auto it = g_window_reservations->find(address);
    if (it != g_window_reservations->end()) {
        address = it->second;
        g_window_reservations->erase(it);
    }
    if (!platform::vmem_release(address))
        log_message(LOG_ERROR, "svc", "VirtualFree(%llx) failed, error %lu", static_cast<ull>(address),
                    platform::vmem_last_error());
}

// The free region must reach the end of the block: one that starts at the block but is only 0x8000
// long does not count, because the caller reserves all 64 KiB.
bool block_is_free(uint64_t address) {
    platform::VmemRegion r;
    return platform::vmem_query(address, &r, kBlock) && r.state == platform::PageState::free &&
           r.base + r.size >= address + kBlock;
}

void svc_create_shared_memory(GuestContext* ctx) {
    uint64_t size = ctx->x[1];
    if (size == 0) return refuse_svc(ctx, kResultInvalidSize, "CreateSharedMemory", 0, 0, 0);
    // This limit, 4 GiB inclusive, also keeps the page rounding below from overflowing. A size of
    // 0x1234 becomes 0x2000.
    if (size > 0x100000000ull) return refuse_svc(ctx, kResultOutOfMemory, "CreateSharedMemory", size, 0, 0);
    uint64_t rounded = (size + kPage - 1) & ~(kPage - 1);
    uint64_t block = alloc_kernel(rounded, kPage);
    if (!block) return refuse_svc(ctx, kResultOutOfMemory, "CreateSharedMemory (alloc)", size, 0, 0);
    // The object starts out at its kernel block. Mapping later moves object->address to the window
    // and unmapping moves it back.
    uint32_t handle = kernel::add_handle(std::make_shared<kernel::KSharedMemory>(rounded, block, ""));
    if (!handle)
        return refuse_svc(ctx, kResultOutOfHandles, "CreateSharedMemory (handle table full)", size, 0, 0);
    ctx->x[1] = handle;
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "CreateSharedMemory(size %llx) -> handle %x", static_cast<ull>(rounded),
                    handle);
    answer_svc(ctx);
}

// Makes the window the object's current home. Mapping an object that is already mapped chains the
// windows: the new one records the earlier window as other_address, so they can only be unmapped
// last one first.
void svc_map_shared_memory(GuestContext* ctx) {
    uint32_t handle = static_cast<uint32_t>(ctx->x[0]);
    uint64_t address = ctx->x[1], size = ctx->x[2];
    uint32_t perm = static_cast<uint32_t>(ctx->x[3]);
    auto object = lookup_shared_memory(handle);
    if (!object)
        return refuse_svc(ctx, kResultInvalidHandle, "MapSharedMemory (handle)", handle, address, size);
    if (!page_aligned(address))
        return refuse_svc(ctx, kResultInvalidAddress, "MapSharedMemory", address, size, handle);
    // Services write the whole object at its address, so a window must hold all of it.
    if (bad_size(size) || size != object->size)
        return refuse_svc(ctx, kResultInvalidSize, "MapSharedMemory", address, size, object->size);
    std::lock_guard<std::mutex> lock(svc_memory_mutex());
    // reserve_window comes last because it is the only test that changes anything; a refusal
    // before it needs no cleanup. The range check before it protects its rounding.
    if (!in_placement_range(address, size) || !reserve_window(address, size))
        return refuse_svc(ctx, kResultInvalidState, "MapSharedMemory (address)", address, size, handle);
    // Copy while object->address still names the old place; both the copy and the window record
    // need it before it is overwritten.
    copy_guest(address, object->address, size);
    (*g_windows)[address] = Window{size, 0, object->address};
    object->address = address;
    // The host pages were committed read_write by reserve_window; the guest's perm is passed on
    // only here.
    set_region_state(address, size, kStateShared, perm);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "MapSharedMemory(handle %x, addr %llx, size %llx, perm %u)", handle,
                    static_cast<ull>(address), static_cast<ull>(size), perm);
    answer_svc(ctx);
}

void svc_unmap_shared_memory(GuestContext* ctx) {
    uint32_t handle = static_cast<uint32_t>(ctx->x[0]);
    uint64_t address = ctx->x[1], size = ctx->x[2];
    auto object = lookup_shared_memory(handle);
    if (!object)
        return refuse_svc(ctx, kResultInvalidHandle, "UnmapSharedMemory (handle)", handle, address, size);
    if (!page_aligned(address))
        return refuse_svc(ctx, kResultInvalidAddress, "UnmapSharedMemory", address, size, handle);
    if (bad_size(size))
        return refuse_svc(ctx, kResultInvalidSize, "UnmapSharedMemory", address, size, handle);
    std::lock_guard<std::mutex> lock(svc_memory_mutex());
    auto it = g_windows->find(address);
    // Besides kind and size, the window must be where the object lives now. This refuses another
    // object's handle, and also an earlier window of an object that has since been mapped again.
    if (it == g_windows->end() || it->second.transfer || it->second.size != size ||
        object->address != address)
        return refuse_svc(ctx, kResultInvalidState, "UnmapSharedMemory (not mapped here)", address, size,
                          handle);
    uint64_t previous = it->second.other_address;
    // The contents must go back before release_window, which frees the pages they are read from.
    copy_guest(previous, address, size);
    object->address = previous;
    release_window(address);
    // The iterator is still valid here, as release_window changes only g_window_reservations.
    g_windows->erase(it);
    set_region_state(address, size, kStateFree, 0);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "UnmapSharedMemory(handle %x, addr %llx, size %llx)", handle,
                    static_cast<ull>(address), static_cast<ull>(size));
    answer_svc(ctx);
}

// Differs from shared memory in two ways: the window may cover just the start of the object, and
// transfer->address stays with the owner. Window and owner are separate copies until unmapping,
// which then overwrites the owner's range with the window's contents.
void svc_map_transfer_memory(GuestContext* ctx) {
    uint32_t handle = static_cast<uint32_t>(ctx->x[0]);
    uint64_t address = ctx->x[1], size = ctx->x[2];
    uint32_t perm = static_cast<uint32_t>(ctx->x[3]);
    auto transfer = kernel::lookup_transfer_memory(handle);
    if (!transfer)
        return refuse_svc(ctx, kResultInvalidHandle, "MapTransferMemory (handle)", handle, address, size);
    if (!page_aligned(address))
        return refuse_svc(ctx, kResultInvalidAddress, "MapTransferMemory", address, size, handle);
    if (bad_size(size) || size > transfer->size)
        return refuse_svc(ctx, kResultInvalidSize, "MapTransferMemory", address, size, transfer->size);
    std::lock_guard<std::mutex> lock(svc_memory_mutex());
    // The owner's pages must be mapped because copy_guest reads them directly. The reservation is
    // again the last test, so that the earlier refusals leave nothing to undo.
    if (!in_placement_range(address, size) || !guest_range_mapped(transfer->address, size) ||
        !reserve_window(address, size))
        return refuse_svc(ctx, kResultInvalidState, "MapTransferMemory (address or owner)", address,
                          transfer->address, size);
    copy_guest(address, transfer->address, size);
    (*g_windows)[address] = Window{size, 1, transfer->address};
    set_region_state(address, size, kStateTransfer, perm);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "MapTransferMemory(handle %x, addr %llx, size %llx, perm %u)", handle,
                    static_cast<ull>(address), static_cast<ull>(size), perm);
    answer_svc(ctx);
}

void svc_unmap_transfer_memory(GuestContext* ctx) {
    uint32_t handle = static_cast<uint32_t>(ctx->x[0]);
    uint64_t address = ctx->x[1], size = ctx->x[2];
    auto transfer = kernel::lookup_transfer_memory(handle);
    if (!transfer)
        return refuse_svc(ctx, kResultInvalidHandle, "UnmapTransferMemory (handle)", handle, address, size);
    if (!page_aligned(address))
        return refuse_svc(ctx, kResultInvalidAddress, "UnmapTransferMemory", address, size, handle);
    if (bad_size(size))
        return refuse_svc(ctx, kResultInvalidSize, "UnmapTransferMemory", address, size, handle);
    std::lock_guard<std::mutex> lock(svc_memory_mutex());
    auto it = g_windows->find(address);
    // The transfer object does not record its window, so the handle is matched through the owner
    // address saved when the window was made.
    if (it == g_windows->end() || !it->second.transfer || it->second.size != size ||
        it->second.other_address != transfer->address)
        return refuse_svc(ctx, kResultInvalidState, "UnmapTransferMemory (not mapped here)", address, size,
                          handle);
    uint64_t owner = it->second.other_address;
    // Checked before anything is released, so on refusal the window and its contents stay in
    // place.
    if (!guest_range_mapped(owner, size))
        return refuse_svc(ctx, kResultInvalidState, "UnmapTransferMemory (owner gone)", address, owner, size);
    copy_guest(owner, address, size);
    release_window(address);
    g_windows->erase(it);
    set_region_state(address, size, kStateFree, 0);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "UnmapTransferMemory(handle %x, addr %llx, size %llx)", handle,
                    static_cast<ull>(address), static_cast<ull>(size));
    answer_svc(ctx);
}

// Maps the pages of the range that are not mapped yet, so repeating a call or overlapping an
// earlier one succeeds. The first pass only checks, so a conflict changes nothing. A host failure
// in the second pass leaves the pages done so far mapped and recorded, and a later call skips
// them.
void svc_map_physical_memory(GuestContext* ctx) {
    uint64_t address = ctx->x[0], size = ctx->x[1];
    if (!page_aligned(address))
        return refuse_svc(ctx, kResultInvalidAddress, "MapPhysicalMemory", address, size, 0);
    if (bad_size(size)) return refuse_svc(ctx, kResultInvalidSize, "MapPhysicalMemory", address, size, 0);
    std::lock_guard<std::mutex> lock(svc_memory_mutex());
    if (!in_placement_range(address, size))
        return refuse_svc(ctx, kResultInvalidState, "MapPhysicalMemory (outside the map region)", address,
                          size, 0);
    // Address 0x800F000 with size 0x2000 touches two blocks: page 15 of 0x8000000 (mask 0x8000)
    // and page 0 of 0x8010000 (mask 0x0001).
    uint64_t first = address & ~(kBlock - 1), end = address + size;
    for (uint64_t block = first; block < end; block += kBlock) {
        uint16_t m = block_mask(block, address, size);
        auto it = g_physical->find(block);
        if (it == g_physical->end()) {
            // A block without an entry will be reserved whole, so all of it must be free in the
            // host, including pages outside the request.
            if (m && !block_is_free(block))
                return refuse_svc(ctx, kResultInvalidState, "MapPhysicalMemory (range holds other memory)",
                                  address, size, 0);
        } else {
            // Pages from earlier calls are already marked kStatePhysical and would fail the free
            // test below, so only the new ones are checked.
            m = static_cast<uint16_t>(m & ~it->second);
            if (!m) continue;
        }
        for (int i = 0; i < 16; ++i)
            if ((m >> i & 1) && query_region(block + static_cast<uint64_t>(i) * kPage).state != kStateFree)
                return refuse_svc(ctx, kResultInvalidState, "MapPhysicalMemory (range holds other memory)",
                                  address, size, 0);
    }
    for (uint64_t block = first; block < end; block += kBlock) {
        uint16_t m = block_mask(block, address, size);
        auto it = g_physical->find(block);
        if (it == g_physical->end()) {
            if (!platform::vmem_reserve(block, kBlock)) {
                log_message(LOG_ERROR, "svc", "MapPhysicalMemory: reserving %llx failed, error %lu",
                            static_cast<ull>(block), platform::vmem_last_error());
                return refuse_svc(ctx, kResultOutOfMemory, "MapPhysicalMemory (reserve)", address, size, 0);
            }
            // Recorded with an empty mask straight after the reservation. If a commit then fails,
            // the next call finds the entry and does not try to reserve the block again.
            it = g_physical->emplace(block, 0).first;
        }
        uint16_t todo = static_cast<uint16_t>(m & ~it->second);
        for (int i = 0; i < 16;) {
            if (!(todo >> i & 1)) {
                ++i;
                continue;
            }
            int run = i;
            while (i < 16 && (todo >> i & 1))
                ++i;
            uint64_t run_address = block + static_cast<uint64_t>(run) * kPage;
            uint64_t run_size = static_cast<uint64_t>(i - run) * kPage;
            if (!platform::vmem_commit(run_address, run_size, platform::PageProt::read_write)) {
                log_message(LOG_ERROR, "svc", "MapPhysicalMemory: committing %llx failed, error %lu",
                            static_cast<ull>(run_address), platform::vmem_last_error());
                return refuse_svc(ctx, kResultOutOfMemory, "MapPhysicalMemory (commit)", address, size, 0);
            }
            set_region_state(run_address, run_size, kStatePhysical, kPermRead | kPermWrite);
            // Bits are set only after the commit has succeeded. A run from 4 up to 6 adds ((1 <<
            // 2) - 1) << 4, or 0x30; a full block gives 0xFFFF, which the 32-bit shift can still
            // hold.
            it->second = static_cast<uint16_t>(it->second | (((1u << (i - run)) - 1) << run));
        }
    }
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "MapPhysicalMemory(addr %llx, size %llx)", static_cast<ull>(address),
                    static_cast<ull>(size));
    answer_svc(ctx);
}

// Pages in the range that are already free are accepted, so gaps and repeated calls succeed. A
// page with any other use refuses the whole call in the first pass, before anything is unmapped.
void svc_unmap_physical_memory(GuestContext* ctx) {
    uint64_t address = ctx->x[0], size = ctx->x[1];
    if (!page_aligned(address))
        return refuse_svc(ctx, kResultInvalidAddress, "UnmapPhysicalMemory", address, size, 0);
    if (bad_size(size)) return refuse_svc(ctx, kResultInvalidSize, "UnmapPhysicalMemory", address, size, 0);
    std::lock_guard<std::mutex> lock(svc_memory_mutex());
    if (!in_placement_range(address, size))
        return refuse_svc(ctx, kResultInvalidState, "UnmapPhysicalMemory (outside the map region)", address,
                          size, 0);
    uint64_t first = address & ~(kBlock - 1), end = address + size;
    for (uint64_t block = first; block < end; block += kBlock) {
        uint16_t m = block_mask(block, address, size);
        auto it = g_physical->find(block);
        // A block without an entry counts as having no mapped pages, so each of its requested
        // pages must be free.
        uint16_t mapped = it == g_physical->end() ? 0 : it->second;
        for (int i = 0; i < 16; ++i)
            if ((m >> i & 1) && !(mapped >> i & 1) &&
                query_region(block + static_cast<uint64_t>(i) * kPage).state != kStateFree)
                return refuse_svc(ctx, kResultInvalidState, "UnmapPhysicalMemory (range holds other memory)",
                                  address, size, 0);
    }
    for (uint64_t block = first; block < end; block += kBlock) {
        auto it = g_physical->find(block);
        if (it == g_physical->end()) continue;
        uint16_t shared = static_cast<uint16_t>(block_mask(block, address, size) & it->second);
        if (!shared) continue;
        it->second = static_cast<uint16_t>(it->second & ~shared);
        // While other pages of the block remain, its reservation must stay, so only the named
        // pages are decommitted. For example, mask 0x001F less pages 0 and 1 leaves 0x001C.
        if (it->second) {
            for (int i = 0; i < 16; ++i) {
                if (!(shared >> i & 1)) continue;
                uint64_t page = block + static_cast<uint64_t>(i) * kPage;
                platform::vmem_decommit(page, kPage);
                set_region_state(page, kPage, kStateFree, 0);
            }
        } else {
            // The last mapped page is gone, so the reservation and its entry go together. A later
            // map call then reserves the block afresh.
            platform::vmem_release(block);
            set_region_state(block, kBlock, kStateFree, 0);
            g_physical->erase(it);
        }
    }
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "UnmapPhysicalMemory(addr %llx, size %llx)", static_cast<ull>(address),
                    static_cast<ull>(size));
    answer_svc(ctx);
}

} // namespace zelk::mem
