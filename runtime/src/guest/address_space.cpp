/*
 * Reserves guest address ranges at the exact addresses asked for, records them in a table, and
 * commits or decommits pages by address. init_memory fixes the default heap size and can reserve
 * the stack and kernel regions; alloc_kernel then commits pages by moving a bump pointer through
 * the kernel region, running init_memory first if needed. Before a low range is reserved, zeroed
 * granules mapped there are given back. The table, bump pointer, title facts and exception page
 * each have their own mutex, while the lifted-start snapshot is swapped through an atomic pointer
 * and searched without a lock.
 */
#include "guest/address_space.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "platform/vmem.h"

#include <map>
#include <mutex>
#include <string>

namespace zelk::mem {
namespace {

constexpr uint64_t kPage = 0x1000;

struct Reservation {
    uint64_t size = 0;
    std::string name;
};

std::mutex g_setup_mutex;
std::atomic<bool> g_initialised{false};
std::atomic<uint64_t> g_default_heap{0};

std::mutex g_kernel_mutex;
// Next free kernel address, guarded by g_kernel_mutex. It moves forward on each successful
// alloc_kernel and goes back to the base only in init_memory.
uint64_t g_bump = kKernelRegionBase;

std::mutex g_reservation_mutex;
// A function-local static, so the table is built on first use whatever the order of static
// initialisers. Callers hold g_reservation_mutex for as long as they use the reference.
std::map<uint64_t, Reservation>& reservations() {
    static std::map<uint64_t, Reservation> table;
    return table;
}

std::mutex g_title_mutex;
MemoryTitleFacts g_title;

std::mutex g_exception_page_mutex;
uint64_t g_exception_page = 0;

std::atomic<LiftedStarts*> g_lifted_starts{nullptr};
std::atomic<LiftedStartsSource> g_lifted_source{nullptr};

// The value is unused; its initialiser registers the two gauges during static initialisation. Both
// take the table's lock when read, so they must not be read while it is held.
const bool g_gauges = [] {
    register_gauge("mem.fixed_regions", [] {
        std::lock_guard<std::mutex> lock(g_reservation_mutex);
        return static_cast<int64_t>(reservations().size());
    });
    register_gauge("mem.fixed_bytes", [] {
        std::lock_guard<std::mutex> lock(g_reservation_mutex);
        uint64_t sum = 0;
        for (const auto& [address, r] : reservations())
            sum += r.size;
        return static_cast<int64_t>(sum);
    });
    return true;
}();

// a must be a power of two and v + a - 1 must fit in 64 bits. With v = 0x1234 and a = 0x1000 the
// sum is 0x2233, masked to 0x2000.
uint64_t round_up(uint64_t v, uint64_t a) {
    return (v + a - 1) & ~(a - 1);
}

// Compares by subtraction because address + size could wrap past 2^64 and look small. A range may
// end exactly at kUserSpaceEnd.
bool range_in_user_space(uint64_t address, uint64_t size) {
    return size <= kUserSpaceEnd && address <= kUserSpaceEnd - size;
}

platform::PageProt prot_of_kind(int kind) {
    switch (kind) {
    case kProtRead:
        return platform::PageProt::read;
    case kProtReadWrite:
        return platform::PageProt::read_write;
    case kProtExecRead:
        return platform::PageProt::exec_read;
    case kProtExecReadWrite:
        return platform::PageProt::exec_read_write;
    default:
        return platform::PageProt::none;
    }
}

} // namespace

platform::PageProt page_prot_for_kind(int kind) {
    return prot_of_kind(kind);
}

// init_memory reads newer_model once to pick the default heap, so facts set after it no longer
// change that size; app_memory_size reads them afresh on each call.
void set_memory_title_facts(const MemoryTitleFacts& facts) {
    std::lock_guard<std::mutex> lock(g_title_mutex);
    g_title = facts;
}

MemoryTitleFacts memory_title_facts() {
    std::lock_guard<std::mutex> lock(g_title_mutex);
    return g_title;
}

bool memory_initialised() {
    return g_initialised.load();
}
uint64_t default_heap_size() {
    return g_default_heap.load();
}

// Once one call has succeeded, later calls return true and their arguments are ignored. After a
// failure the flag stays false, so the next call tries again from the start.
bool init_memory(uint64_t default_heap_bytes, bool reserve_regions) {
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    if (g_initialised.load()) return true;
    uint64_t heap = default_heap_bytes;
    if (heap == 0) {
        int64_t gb = get_int("memory", "heap_gb", memory_title_facts().newer_model ? 12 : 6);
        if (gb < 1 || gb > 1024) {
            log_message(LOG_WARN, "mem", "[memory] heap_gb=%lld is out of range: using 6",
                        static_cast<long long>(gb));
            gb = 6;
        }
        heap = static_cast<uint64_t>(gb) << 30;
    }
    g_default_heap.store(round_up(heap, 0x10000));
    if (reserve_regions) {
        if (!reserve_fixed(kStackRegionBase, kStackRegionSize, "stack")) {
            log_message(LOG_ERROR, "mem", "init failed: the stack region could not be reserved");
            return false;
        }
        if (!reserve_fixed(kKernelRegionBase, kKernelRegionSize, "kernel")) {
            log_message(LOG_ERROR, "mem", "init failed: the kernel region could not be reserved");
            // Undoes the first reservation, so a later attempt does not find the stack range still
            // taken.
            release_reservation(kStackRegionBase);
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> k(g_kernel_mutex);
        g_bump = kKernelRegionBase;
    }
    // Set last, because memory_initialised reads it without the setup mutex and must not report
    // true before the regions and bump pointer are ready.
    g_initialised.store(true);
    log_message(
        LOG_INFO, "mem", "init: stack %llx (+%llx), kernel %llx (+%llx), default heap %llu MiB, regions %s",
        static_cast<unsigned long long>(kStackRegionBase), static_cast<unsigned long long>(kStackRegionSize),
        static_cast<unsigned long long>(kKernelRegionBase),
        static_cast<unsigned long long>(kKernelRegionSize),
        static_cast<unsigned long long>(g_default_heap.load() >> 20),
        reserve_regions ? "reserved" : "skipped");
    return true;
}

bool reserve_fixed(uint64_t address, uint64_t size, const char* name) {
    if (!name) name = "";
    // address is tested against kUserSpaceEnd before the subtraction, which would otherwise wrap
    // and let a bad range through.
    if ((address & 0xFFFF) || address >= kUserSpaceEnd || size == 0 || kUserSpaceEnd - address < size) {
        log_message(LOG_ERROR, "mem",
                    "reserve %llx (+%llx) %s: address must be 64 KiB aligned and inside the user "
                    "address space",
                    static_cast<unsigned long long>(address), static_cast<unsigned long long>(size), name);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_reservation_mutex);
    uint64_t rounded = round_up(size, kPage);
    // Must come before the reserve: a zeroed granule still mapped inside the range would make it
    // fail as in use.
    give_back_zero_granules(address, rounded);
    platform::VmemError err = platform::VmemError::none;
    if (!platform::vmem_reserve(address, rounded, &err)) {
        if (err == platform::VmemError::misplaced) {
            log_message(LOG_ERROR, "mem", "reserve %llx %s: got %p instead",
                        static_cast<unsigned long long>(address), name, static_cast<void*>(nullptr));
        } else {
            log_message(LOG_ERROR, "mem", "reserve %llx (+%llx) %s: VirtualAlloc failed, error %lu%s",
                        static_cast<unsigned long long>(address), static_cast<unsigned long long>(rounded),
                        name, platform::vmem_last_error(),
                        err == platform::VmemError::in_use ? " (range in use)" : "");
        }
        return false;
    }
    // Keyed by start address with the rounded size, so a request for 0x1800 bytes is counted as
    // 0x2000 in mem.fixed_bytes.
    reservations()[address] = Reservation{rounded, name};
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "mem", "reserved %llx (+%llx) %s", static_cast<unsigned long long>(address),
                    static_cast<unsigned long long>(rounded), name);
    return true;
}

bool release_reservation(uint64_t address) {
    std::lock_guard<std::mutex> lock(g_reservation_mutex);
    // Only an exact start address matches; one inside a reservation is reported as unknown.
    auto it = reservations().find(address);
    if (it == reservations().end()) {
        log_message(LOG_WARN, "mem", "release %llx: no reservation of this module starts there",
                    static_cast<unsigned long long>(address));
        return false;
    }
    if (!platform::vmem_release(address)) {
        log_message(LOG_ERROR, "mem", "release %llx: VirtualFree failed, error %lu",
                    static_cast<unsigned long long>(address), platform::vmem_last_error());
        return false;
    }
    // Erased only once the release has succeeded, so the table keeps a range that is still
    // reserved.
    reservations().erase(it);
    return true;
}

std::vector<ReservationInfo> snapshot_reservations() {
    std::lock_guard<std::mutex> lock(g_reservation_mutex);
    std::vector<ReservationInfo> out;
    for (const auto& [address, r] : reservations())
        out.push_back(ReservationInfo{address, r.size, r.name.c_str()});
    return out;
}

uint64_t alloc_kernel(uint64_t size, uint64_t alignment) {
    // Runs before g_kernel_mutex is taken, since init_memory locks that mutex itself and would
    // deadlock here.
    if (!memory_initialised() && !init_memory(0, true)) return 0;
    if (alignment == 0) alignment = kPage;
    if (alignment & (alignment - 1)) {
        log_message(LOG_ERROR, "mem", "alloc_kernel: alignment %llx is not a power of two",
                    static_cast<unsigned long long>(alignment));
        return 0;
    }
    // Bounding size here also keeps the page rounding below from overflowing.
    if (size > kKernelRegionSize) return 0;
    std::lock_guard<std::mutex> lock(g_kernel_mutex);
    uint64_t align = alignment > kPage ? alignment : kPage;
    // With the bump pointer at base + 0x3000, alignment 0x10000 and size 0x1800, candidate is base
    // + 0x10000 and length 0x2000, leaving the pointer at base + 0x12000. The 0xD000 bytes skipped
    // are not handed out later.
    uint64_t candidate = (g_bump + align - 1) & ~(align - 1);
    uint64_t length = size == 0 ? kPage : round_up(size, kPage);
    constexpr uint64_t kEnd = kKernelRegionBase + kKernelRegionSize;
    // candidate < g_bump catches a wrap caused by a huge alignment, and candidate > kEnd keeps the
    // subtraction after it from wrapping.
    if (candidate < g_bump || candidate > kEnd || kEnd - candidate < length) {
        log_message(LOG_ERROR, "mem", "alloc_kernel: kernel region exhausted (%llx used of %llx)",
                    static_cast<unsigned long long>(g_bump - kKernelRegionBase),
                    static_cast<unsigned long long>(kKernelRegionSize));
        return 0;
    }
    if (!commit_range(candidate, length, kProtReadWrite)) return 0;
    // Moved only after the commit succeeds, so a failed call uses up no address space.
    g_bump = candidate + length;
    return candidate;
}

uint64_t kernel_bump_pointer() {
    std::lock_guard<std::mutex> lock(g_kernel_mutex);
    return g_bump;
}

// Rounds outward to whole pages: 0x20 bytes at 0x10FF0 commit 0x10000 to 0x12000, two pages. A
// zero size at a page-aligned address does nothing and returns true.
bool commit_range(uint64_t address, uint64_t size, int kind, bool populate) {
    if (!range_in_user_space(address, size)) return false;
    uint64_t begin = address & ~(kPage - 1);
    uint64_t end = round_up(address + size, kPage);
    if (end <= begin) return true;
    HostWriteScope scope(begin, end - begin);
    if (!platform::vmem_commit(begin, end - begin, prot_of_kind(kind), nullptr, populate)) {
        log_message(LOG_ERROR, "mem", "commit %llx (+%llx): VirtualAlloc failed, error %lu",
                    static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end - begin),
                    platform::vmem_last_error());
        return false;
    }
    return true;
}

// Rounds outward as commit_range does, so whole pages go: 0x800 bytes at 0x10800 also drop 0x10000
// to 0x107FF. Callers must be done with everything on the first and last page.
bool decommit_range(uint64_t address, uint64_t size) {
    if (!range_in_user_space(address, size)) return false;
    uint64_t begin = address & ~(kPage - 1);
    uint64_t end = round_up(address + size, kPage);
    if (end <= begin) return true;
    HostWriteScope scope(begin, end - begin);
    if (!platform::vmem_decommit(begin, end - begin)) {
        log_message(LOG_ERROR, "mem", "decommit %llx (+%llx): VirtualFree failed, error %lu",
                    static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end - begin),
                    platform::vmem_last_error());
        return false;
    }
    return true;
}

// A positive app_memory_mb setting wins, so 512 gives 0x20000000. Otherwise the newer model uses
// the title's own size, or 10.5 GiB when that is zero, and the other model gets 3285 MiB.
uint64_t app_memory_size() {
    int64_t mb = get_int("memory", "app_memory_mb", 0);
    if (mb > 0) return static_cast<uint64_t>(mb) << 20;
    MemoryTitleFacts facts = memory_title_facts();
    if (facts.newer_model) return facts.app_memory_size ? facts.app_memory_size : 0x2A0000000ull;
    return 0xCD500000ull;
}

uint64_t user_exception_page() {
    std::lock_guard<std::mutex> lock(g_exception_page_mutex);
    // The cached page is reused only while it is still mapped; otherwise a new one is allocated.
    // The lock is held throughout, so two threads cannot each allocate a page.
    if (g_exception_page && guest_range_mapped(g_exception_page, kPage)) return g_exception_page;
    uint64_t page = alloc_kernel(kPage, kPage);
    if (page) g_exception_page = page;
    return page;
}

UnmappedGranules& unmapped_granules() {
    // Never deleted, so the reference stays valid even while static objects are being destroyed at
    // exit.
    static UnmappedGranules* granules = new UnmappedGranules();
    return *granules;
}

void give_back_zero_granules(uint64_t address, uint64_t size) {
    constexpr uint64_t k4G = 0x100000000ull;
    if (address >= k4G) return;
    UnmappedGranules& g = unmapped_granules();
    // Clamps the end to 4 GiB without computing address + size when that would go past it.
    uint64_t end = size > k4G - address ? k4G : address + size;
    uint64_t start = address & ~(kGranuleSize - 1);
    // The granule at address zero is left out of the walk.
    if (start < kGranuleSize) start = kGranuleSize;
    auto clear_bits = [&g](uint64_t granule) {
        // One bit per 64 KiB granule: 0x12340000 has index 0x1234, which is word 0x48, bit 52.
        uint64_t index = granule >> 16;
        uint64_t bit = 1ull << (index & 63);
        g.held[index >> 6].fetch_and(~bit);
        g.claimed[index >> 6].fetch_and(~bit);
    };
    for (uint64_t granule = start; granule < end; granule += kGranuleSize) {
        uint64_t index = granule >> 16;
        if (!(g.held[index >> 6].load() & (1ull << (index & 63)))) continue;
        platform::VmemRegion region;
        if (!platform::vmem_query(granule, &region, kGranuleSize)) continue;
        // Released only if the mapping starts exactly at this granule; one that belongs to a
        // larger allocation is left alone and its bits stay set.
        if (region.allocation_base != granule || !platform::vmem_release(granule)) continue;
        clear_bits(granule);
        g.writes[index].store(0);
    }
    uint64_t mapped = g.mapped.load();
    if (mapped == 0) return;
    // The count can exceed the log's capacity, so it is capped to keep the index inside the array.
    uint64_t n = mapped < kGranuleLogSize ? mapped : kGranuleLogSize;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t granule = g.log[i].granule.load();
        if (granule == 0 || granule >= end || granule + kGranuleSize <= address) continue;
        // Swapping the entry to zero claims it, so of several threads that find the same entry
        // only one goes on to release it.
        if (!g.log[i].granule.compare_exchange_strong(granule, 0)) continue;
        platform::vmem_release(granule);
        clear_bits(granule);
        log_message(LOG_INFO, "mem",
                    "unmapped accesses: the zeroed granule at 0x%llx given back (the guest maps "
                    "there)",
                    static_cast<unsigned long long>(granule));
    }
}

void set_lifted_starts_source(LiftedStartsSource source) {
    g_lifted_source.store(source);
}

// The result is an empty list when no source is set. It is not visible to lookups until it is
// passed to publish_lifted_starts.
LiftedStarts* build_lifted_starts() {
    auto* out = new LiftedStarts();
    if (LiftedStartsSource source = g_lifted_source.load()) *out = source();
    return out;
}

// Returns the snapshot it replaced, null the first time. Nothing here frees it, and a lookup on
// another thread may still be reading it, so the caller must not delete it straight away.
LiftedStarts* publish_lifted_starts(LiftedStarts* snapshot) {
    return g_lifted_starts.exchange(snapshot, std::memory_order_acq_rel);
}

const LiftedStarts* current_lifted_starts() {
    return g_lifted_starts.load(std::memory_order_acquire);
}

// Finds the last start at or below host_address; the list must be in ascending order. With starts
// 0x100, 0x200 and 0x300, address 0x250 ends with lo = 2 and gives 0x200, while 0x80 ends with lo
// = 0 and gives 0.
uint64_t lifted_start_before(uint64_t host_address) {
    const LiftedStarts* s = current_lifted_starts();
    if (!s || s->empty()) return 0;
    size_t lo = 0, hi = s->size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if ((*s)[mid] <= host_address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 ? (*s)[lo - 1] : 0;
}

} // namespace zelk::mem
