// The write watch: the chunked region registry, arming, the first-run fault handler, guard
// pages, coalescing, retired pages and host-write opening.
#include "guest/write_watch.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "platform/faults.h"
#include "platform/vmem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zelk::mem::ww {
namespace {

// Arming, guarding and all bitmaps work in pages of this size.
constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kHeapWindowEnd = 0x7B00000000ull;
constexpr int kChunkSlots = 256;

// A block of the region registry, which fault handlers walk without a lock. Chunks are only
// appended and never freed, and high, one past the highest slot ever used, never goes down, so a
// walker can follow the links at any time; emptied slots are reused.
struct Chunk {
    std::atomic<WatchRegion*> slots[kChunkSlots] = {};
    std::atomic<uint32_t> high{0};
    std::atomic<Chunk*> next{nullptr};
};

Chunk g_first_chunk;
// Serialises changes to the registry slots and the handler installation. Walkers do not take it.
std::mutex g_registry_mutex;
// Page-protection lock, taken before a region's own lock. Arming holds it exclusively; opening,
// guarding and releasing share it and rely on the region lock and atomic bits.
std::shared_mutex g_global_lock;
// Lets the query functions return at once while nothing is watched.
std::atomic<uint32_t> g_live_regions{0};
// Raised when a region is added, armed or released. The fault handler notes it before its scan and
// tries again if it moved, as the scan may have missed the change.
std::atomic<uint64_t> g_generation{0};
// Number of registry walks in progress. release_watch_region frees a region only after seeing it
// at zero.
std::atomic<uint32_t> g_scans_running{0};
std::atomic<bool> g_coalesce{true};
std::atomic<bool> g_handler_installed{false};
// One bit per heap page that was armed or guarded when its region was released. Bits are not
// cleared, so this is a history and not a current state.
std::atomic<uint64_t> g_retired[(kHeapWindowEnd - kHeapRegionBase) / kPage / 64];
std::atomic<uint64_t> g_opened_faults{0}, g_guard_faults{0}, g_opened_ahead{0}, g_opener_waits{0};
std::atomic<bool> g_rw_again_warned{false};
std::atomic<WriteFaultCallback> g_callback{nullptr};
std::atomic<WriteFaultObserver> g_observer{nullptr};

// This thread's latest run of faults on consecutive pages of one region; coalesce_after uses it to
// recognise a sequential writer.
struct Coalescing {
    WatchRegion* region = nullptr;
    uint64_t page = 0;
    uint32_t run = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local Coalescing t_run;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_unclaimed_page = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_unclaimed_count = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_unclaimed_ends = 0;

// Counts a walk for as long as the object lives. A thread must not release a region while it holds
// one, because the release would wait for that thread's own count.
struct ScanCount {
    ScanCount() { g_scans_running.fetch_add(1, std::memory_order_acq_rel); }
    ~ScanCount() { g_scans_running.fetch_sub(1, std::memory_order_acq_rel); }
};

// The region pointers stay usable only while the walk is counted in g_scans_running. A region
// added during the walk may or may not be visited.
template <typename F> void for_each_region(F&& f) {
    for (Chunk* c = &g_first_chunk; c; c = c->next.load(std::memory_order_acquire)) {
        uint32_t high = c->high.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < high; ++i)
            if (WatchRegion* r = c->slots[i].load(std::memory_order_acquire)) f(r);
    }
}

inline bool test_bit(const std::atomic<uint64_t>* map, uint64_t p) {
    return (map[p >> 6].load(std::memory_order_acquire) >> (p & 63)) & 1;
}

// The word index counts pages from the heap base while the bit comes from the absolute page
// number. mark_retired uses the same pair, and the two must stay alike.
bool retired(uint64_t address) {
    if (address < kHeapRegionBase || address >= kHeapWindowEnd) return false;
    uint64_t p = (address - kHeapRegionBase) >> 12;
    return (g_retired[p >> 6].load(std::memory_order_acquire) >> ((address >> 12) & 63)) & 1;
}

void mark_retired(uint64_t address) {
    if (address < kHeapRegionBase || address >= kHeapWindowEnd) return;
    uint64_t p = (address - kHeapRegionBase) >> 12;
    g_retired[p >> 6].fetch_or(1ull << ((address >> 12) & 63), std::memory_order_acq_rel);
}

// On false, for a failed query or an uncommitted page, both outputs keep the caller's values, so
// set them first.
bool page_prot(uint64_t address, platform::PageProt* prot, bool* guard) {
    platform::VmemRegion r;
    if (!platform::vmem_query(address, &r, kPage) || r.state != platform::PageState::committed) return false;
    *prot = r.prot;
    *guard = r.guard;
    return true;
}

bool writable(platform::PageProt p) {
    return p == platform::PageProt::read_write || p == platform::PageProt::exec_read_write;
}

// 1: the retired page is usable for the access now; -1: the registry changed during the scan;
// 0: not ours.
int retired_fault_check(uint64_t address, bool is_write, uint64_t noted) {
    bool ok = false;
    {
        // Arming holds this lock exclusively while it changes protections, so the page is not
        // examined halfway through.
        std::shared_lock<std::shared_mutex> global(g_global_lock);
        platform::PageProt prot;
        bool guard = false;
        if (retired(address) && page_prot(address, &prot, &guard) && !guard)
            ok = writable(prot) ||
                 (!is_write && (prot == platform::PageProt::read || prot == platform::PageProt::exec_read));
    }
    if (ok) return 1;
    // The page gave no answer, but if a region was added, armed or released since the handler's
    // first look, the whole search is worth repeating.
    return g_generation.load(std::memory_order_acquire) != noted ? -1 : 0;
}

// Last resort for a heap write that no region claimed. It returns true, to run the write again,
// only if an import freeze explains the fault or the page is writable by now.
bool rerun_unclaimed_write(uint64_t address) {
    if (address < kHeapRegionBase || address >= kHeapWindowEnd) return false;
    uint64_t page = address & ~(kPage - 1);
    // A freeze that started after the handler's first look: its slot is taken before its pages
    // turn read-only and freed after they are writable again, so waiting for it is enough.
    if (protected_range_at(page, page + kPage)) {
        wait_until_unfrozen(page, page + kPage, ~0u);
        return true;
    }
    platform::PageProt prot;
    bool guard = false;
    if (!page_prot(page, &prot, &guard) || guard || !writable(prot)) {
        // Read-only again by a freeze that began after the look above.
        if (guard || !protected_range_at(page, page + kPage)) return false;
        wait_until_unfrozen(page, page + kPage, ~0u);
        return true;
    }
    // A page that stays writable yet faults again and again, with no freeze ending in between,
    // is not ours to rerun.
    const uint64_t ends = freeze_ends().load(std::memory_order_acquire);
    // A freeze has ended since the last unclaimed fault, which is a fresh reason for a stale
    // fault, so the count starts over.
    if (ends != t_unclaimed_ends) {
        t_unclaimed_ends = ends;
        t_unclaimed_count = 0;
    }
    if (page == t_unclaimed_page) {
        // The first fault on a page sets the count to 1 and faults 2 to 8 are rerun too; the ninth
        // in a row returns false.
        if (++t_unclaimed_count > 8) return false;
    } else {
        t_unclaimed_page = page;
        t_unclaimed_count = 1;
    }
    if (!g_rw_again_warned.exchange(true))
        log_message(
            LOG_WARN, "mem.ww",
            "write fault at %llx on a page that is read-write again (an import freeze ended meanwhile): the "
            "write runs again",
            static_cast<unsigned long long>(address));
    return true;
}

// Opens up to n pages after p before they are written, so that a sequential writer takes fewer
// faults. With p = 10 and n = 8 the candidates are pages 11 to 18, cut at the region's end.
void prerelease_pages(WatchRegion* r, uint64_t p, uint64_t n) {
    uint64_t first = p + 1, end = std::min(r->pages, p + 1 + n);
    if (first >= end) return;
    uint64_t first_address = r->base + first * kPage;
    bool shared = false;
    for_each_region([&](WatchRegion* other) {
        if (other == r || shared) return;
        uint64_t cand_end = r->base + end * kPage;
        if (other->base >= cand_end || other->end() <= first_address) return;
        // Another region that already covers the first candidate rules out the whole batch,
        // because its own bits would not be updated. One that begins later only shortens the batch
        // to the pages before it.
        if (other->base <= first_address)
            shared = true;
        else
            end = std::min(end, (other->base - r->base) / kPage);
    });
    if (shared || first >= end) return;
    // Pages under an import freeze must stay read-only until the freeze ends.
    if (protected_range_at(first_address, r->base + end * kPage)) return;
    uint64_t last = first;
    for (; last < end; ++last) {
        uint64_t bit = 1ull << (last & 63);
        // The batch has to be contiguous for the single protection change below, so the first page
        // that is guarded or not armed ends it.
        if (test_bit(r->guard.get(), last) || !test_bit(r->armed.get(), last)) break;
        // The opener count goes up before the armed bit is cleared, so a page that is no longer
        // armed but still read-only can be recognised as being opened.
        r->openers[last].fetch_add(1, std::memory_order_acq_rel);
        // The old value shows which thread cleared the bit. If another one did, that thread opens
        // the page, so the count is taken back and the batch ends here.
        if (!(r->armed[last >> 6].fetch_and(~bit, std::memory_order_acq_rel) & bit)) {
            r->openers[last].fetch_sub(1, std::memory_order_acq_rel);
            break;
        }
        r->valid[last >> 6].fetch_and(~bit, std::memory_order_acq_rel);
        r->written[last >> 6].fetch_or(bit, std::memory_order_acq_rel);
    }
    if (last == first) return;
    bool ok = platform::vmem_protect(first_address, (last - first) * kPage, platform::PageProt::read_write);
    // The pages are still read-only, so they are armed again and the next write to one of them
    // faults as usual.
    if (!ok) set_bit_range(r->armed.get(), first, last - first, true);
    // Lowered only after the protection change, since a count of zero means that no opening is in
    // flight.
    for (uint64_t q = first; q < last; ++q)
        r->openers[q].fetch_sub(1, std::memory_order_acq_rel);
    if (ok) {
        r->written_flag.store(1, std::memory_order_release);
        g_opened_ahead.fetch_add(last - first, std::memory_order_relaxed);
    }
}

// From the third fault in a row it opens 8 pages ahead, from the fifth 16. Faults on pages 10, 11
// and 12 open 13 to 20; the next fault is on 21 and opens 22 to 29; the one on 30 opens 31 to 46.
void coalesce_after(WatchRegion* r, uint64_t p) {
    Coalescing& c = t_run;
    if (c.region == r && p == c.page + 1) {
        ++c.run;
        c.page = p;
        if (c.run >= 3) {
            uint64_t n = c.run >= 5 ? 16 : 8;
            prerelease_pages(r, p, n);
            // Assumes the whole batch was opened. If it was cut short, the next fault falls before
            // the expected page and the run restarts at 1.
            c.page = p + n;
        }
    } else {
        c.region = r;
        c.page = p;
        c.run = 1;
    }
}

// The callback runs while the page is still guarded, so other threads cannot touch the contents
// until it returns. The page then drops to read-only; a write faults once more and is opened by
// the normal path.
bool guard_path(uint64_t address) {
    g_guard_faults.fetch_add(1, std::memory_order_relaxed);
    uint64_t page = address & ~(kPage - 1);
    if (WriteFaultCallback cb = g_callback.load(std::memory_order_acquire)) cb(page);
    release_guard_page(page);
    return true;
}

// Logs the state of every region that covers the address. It changes nothing; the caller decides
// afterwards whether the write is rerun.
void log_unclaimed(uint64_t address) {
    ScanCount scan;
    platform::PageProt prot = platform::PageProt::none;
    bool guard = false;
    page_prot(address, &prot, &guard);
    for_each_region([&](WatchRegion* r) {
        if (!r->covers(address)) return;
        uint64_t p = (address - r->base) / kPage;
        log_message(LOG_ERROR, "mem.ww",
                    "unclaimed write fault at %llx (protection %lx): region %llx (+%llu pages) prot %d valid "
                    "%d guard %d "
                    "ban %d releasing %d",
                    static_cast<unsigned long long>(address), static_cast<unsigned long>(prot),
                    static_cast<unsigned long long>(r->base), static_cast<unsigned long long>(r->pages),
                    test_bit(r->armed.get(), p), test_bit(r->valid.get(), p), test_bit(r->guard.get(), p),
                    test_bit(r->ban.get(), p), r->openers[p].load());
    });
}

platform::FaultAction handle(platform::FaultInfo& info, void*) {
    return write_watch_handler(info) ? platform::FaultAction::resume : platform::FaultAction::continue_search;
}

std::unique_ptr<std::atomic<uint64_t>[]> bitmap(uint64_t words) {
    auto m = std::make_unique<std::atomic<uint64_t>[]>(words);
    for (uint64_t i = 0; i < words; ++i)
        m[i].store(0, std::memory_order_relaxed);
    return m;
}

// The initialiser exists for its side effect: it registers both gauges during static
// initialisation.
const bool g_gauges_registered = [] {
    register_gauge("mem.ww.faults", [] { return static_cast<int64_t>(g_opened_faults.load()); });
    register_gauge("mem.ww.regions", [] { return static_cast<int64_t>(g_live_regions.load()); });
    return true;
}();

} // namespace

// Lends raw pointers into the region, so the view must not outlive it; callers hold the region's
// lock while they use one.
WatchedPages WatchRegion::view() {
    WatchedPages v;
    v.base = base;
    v.armed = armed.get();
    v.valid = valid.get();
    v.written = written.get();
    v.openers = openers.get();
    v.written_flag = &written_flag;
    v.waits = &g_opener_waits;
    return v;
}

// Works a word at a time. For first = 60 and count = 10 it tests bits 60 to 63 of word 0, then
// bits 0 to 5 of word 1. An empty range gives false.
bool any_bit_in_range(const std::atomic<uint64_t>* map, uint64_t first, uint64_t count) {
    for (uint64_t p = first, end = first + count; p < end;) {
        uint64_t w = map[p >> 6].load(std::memory_order_acquire) >> (p & 63);
        uint64_t span = std::min<uint64_t>(64 - (p & 63), end - p);
        // A full word skips the mask, because shifting a 64-bit value by 64 is undefined.
        if (span < 64) w &= (1ull << span) - 1;
        if (w) return true;
        p += span;
    }
    return false;
}

// An empty range gives true, the reverse of any_bit_in_range, so callers check for a zero count
// themselves.
bool all_bits_in_range(const std::atomic<uint64_t>* map, uint64_t first, uint64_t count) {
    for (uint64_t p = first, end = first + count; p < end;) {
        uint64_t span = std::min<uint64_t>(64 - (p & 63), end - p);
        uint64_t mask = (span < 64 ? (1ull << span) - 1 : ~0ull) << (p & 63);
        if ((map[p >> 6].load(std::memory_order_acquire) & mask) != mask) return false;
        p += span;
    }
    return true;
}

// Each word changes atomically but the range as a whole does not; a reader without the lock can
// see part of it updated.
void set_bit_range(std::atomic<uint64_t>* map, uint64_t first, uint64_t count, bool value) {
    for (uint64_t p = first, end = first + count; p < end;) {
        uint64_t span = std::min<uint64_t>(64 - (p & 63), end - p);
        uint64_t mask = (span < 64 ? (1ull << span) - 1 : ~0ull) << (p & 63);
        if (value)
            map[p >> 6].fetch_or(mask, std::memory_order_acq_rel);
        else
            map[p >> 6].fetch_and(~mask, std::memory_order_acq_rel);
        p += span;
    }
}

// Installs the handler on first use, under the registry mutex so that two threads cannot both do
// it. A failure is not remembered, so the next call tries again.
bool ensure_write_watch_handler() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (g_handler_installed.load()) return true;
    if (!platform::install_fault_dispatcher() || platform::add_fault_handler(true, handle, nullptr) == 0) {
        log_message(LOG_WARN, "mem.ww", "AddVectoredExceptionHandler failed: no write tracking");
        return false;
    }
    // Registered only once the fault handler is in place, together with the guard query below;
    // other memory code uses them to open or test watched pages.
    set_host_write_opener(open_for_host_write);
    set_guard_page_query([](uint64_t begin, uint64_t end_address) {
        for (uint64_t a = begin & ~(kPage - 1); a < end_address; a += kPage)
            if (page_is_guarded(a)) return true;
        return false;
    });
    g_handler_installed.store(true);
    return true;
}

std::shared_mutex& page_protection_lock() {
    return g_global_lock;
}

// Fills one byte per page, 1 where some region has the page armed. No protection lock is taken, so
// the marks may be out of date when the caller reads them.
void mark_armed_pages(uint64_t begin, uint64_t pages, std::vector<uint8_t>& marks) {
    marks.assign(pages, 0);
    if (g_live_regions.load(std::memory_order_acquire) == 0) return;
    const uint64_t end = begin + pages * kPage;
    ScanCount scan;
    for_each_region([&](WatchRegion* r) {
        if (r->base >= end || r->end() <= begin) return;
        uint64_t lo = std::max(r->base, begin), hi = std::min(r->end(), end);
        for (uint64_t a = lo; a < hi; a += kPage)
            if (test_bit(r->armed.get(), (a - r->base) / kPage)) marks[(a - begin) / kPage] = 1;
    });
}

// Answers from the written bits, not the armed ones: true if a page in the range was marked
// written and has not been armed again since. A partly covered page counts as a whole.
bool range_has_watched_pages(uint64_t begin, uint64_t end) {
    if (g_live_regions.load(std::memory_order_acquire) == 0 || end <= begin) return false;
    begin &= ~(kPage - 1);
    bool found = false;
    ScanCount scan;
    for_each_region([&](WatchRegion* r) {
        if (found || r->base >= end || r->end() <= begin) return;
        uint64_t lo = std::max(r->base, begin), hi = std::min(r->end(), end);
        uint64_t first = (lo - r->base) / kPage, last = (hi - r->base + kPage - 1) / kPage;
        if (any_bit_in_range(r->written.get(), first, last - first)) found = true;
    });
    return found;
}

// Registers a region but arms nothing; ww_arm_pages does that. The range grows to whole pages: one
// that starts 0x1800 into the heap and is 0x1000 long covers two pages, from 0x1000 to 0x3000.
// Null means a size of zero, a range outside the heap or no fault handler.
WatchRegion* watch_writes(uint64_t base, uint64_t size, const char* owner) {
    uint64_t heap = heap_size();
    if (size == 0 || heap == 0 || base < kHeapRegionBase) return nullptr;
    uint64_t end = (base + size + kPage - 1) & ~(kPage - 1);
    if (end > kHeapRegionBase + heap) return nullptr;
    g_coalesce.store(get_bool("memory", "write_watch_coalesce", true), std::memory_order_relaxed);

    auto* r = new WatchRegion();
    r->owner = owner ? owner : "unspecified";
    r->base = base & ~(kPage - 1);
    r->pages = (end - r->base) / kPage;
    r->words = (r->pages + 63) / 64;
    r->armed = bitmap(r->words);
    r->valid = bitmap(r->words);
    r->written = bitmap(r->words);
    r->ban = bitmap(r->words);
    r->guard = bitmap(r->words);
    r->openers = std::make_unique<std::atomic<uint16_t>[]>(r->pages);
    for (uint64_t i = 0; i < r->pages; ++i)
        r->openers[i].store(0, std::memory_order_relaxed);

    // Must come before the lock below, because it takes the same non-recursive mutex.
    if (!ensure_write_watch_handler()) {
        delete r;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    Chunk* c = &g_first_chunk;
    for (;;) {
        for (int i = 0; i < kChunkSlots; ++i) {
            if (c->slots[i].load(std::memory_order_relaxed)) continue;
            r->slot = &c->slots[i];
            // The region is complete before this release store, so a walker that loads the pointer
            // sees all its fields. The slot is filled before high is raised to include it.
            c->slots[i].store(r, std::memory_order_release);
            if (c->high.load(std::memory_order_relaxed) <= static_cast<uint32_t>(i))
                c->high.store(static_cast<uint32_t>(i + 1), std::memory_order_release);
            g_live_regions.fetch_add(1, std::memory_order_acq_rel);
            g_generation.fetch_add(1, std::memory_order_acq_rel);
            return r;
        }
        Chunk* next = c->next.load(std::memory_order_acquire);
        if (!next) {
            next = new Chunk();
            c->next.store(next, std::memory_order_release);
        }
        c = next;
    }
}

// Makes pages read-only so that the next write to each faults and is noticed. It is all or
// nothing: false leaves protections and bits as they were.
bool ww_arm_pages(WatchRegion* r, uint64_t first, uint64_t count) {
    // Comparing count with pages - first, not first + count with pages, avoids an overflow for
    // huge counts.
    if (!r || count == 0 || first >= r->pages || count > r->pages - first) return false;
    uint64_t begin = r->base + first * kPage, bytes = count * kPage;
    // Read before the commit so that a heap change in between shows up as a different epoch, which
    // sends the code to the slower page-by-page check.
    uint64_t epoch = heap_epoch().load(std::memory_order_acquire);
    uint8_t usable = try_commit_heap_range(begin, bytes);
    // The exclusive lock keeps fault handling, guarding and releases out of every region while the
    // pages are checked and changed.
    std::unique_lock<std::shared_mutex> global(g_global_lock);
    std::unique_lock<std::shared_mutex> own(r->lock);
    // Refused for banned pages, for a range a host write is using or a freeze protects, and for
    // memory that could not be committed.
    if (any_bit_in_range(r->ban.get(), first, count) || host_write_in_progress(begin, begin + bytes) ||
        protected_range_at(begin, begin + bytes) || usable == 0)
        return false;
    if (usable == 1 && heap_epoch().load(std::memory_order_acquire) == epoch) {
        if (any_bit_in_range(r->guard.get(), first, count)) return false;
        bool other_armed = false;
        ScanCount scan;
        for_each_region([&](WatchRegion* o) {
            if (o == r || o->base >= begin + bytes || o->end() <= begin) return;
            uint64_t lo = std::max(o->base, begin), hi = std::min(o->end(), begin + bytes);
            // On this quick path the pages themselves are not queried, so a page that another
            // region has already made read-only must be ruled out through its bits.
            if (any_bit_in_range(o->armed.get(), (lo - o->base) / kPage, (hi - lo) / kPage))
                other_armed = true;
        });
        if (other_armed) return false;
    } else {
        platform::VmemRegion q;
        // Walks the real protections one query result at a time; q.base + q.size leads to the next
        // stretch. Read-write memory may be armed as it is.
        for (uint64_t a = begin; a < begin + bytes; a = q.base + q.size) {
            if (!platform::vmem_query(a, &q, begin + bytes - a) || q.size == 0) return false;
            if (q.state != platform::PageState::committed || q.guard) return false;
            if (q.prot == platform::PageProt::read_write) continue;
            if (q.prot != platform::PageProt::read) return false;
            uint64_t lo = std::max(q.base, begin), hi = std::min(q.base + q.size, begin + bytes);
            // Read-only memory is accepted only where this region armed it earlier; otherwise
            // something else protected it and arming would hide that.
            if (!all_bits_in_range(r->armed.get(), (lo - r->base) / kPage, (hi - lo) / kPage)) return false;
        }
    }
    // The bits go first, so a reader without the lock does not meet a read-only page whose armed
    // bit is still clear. If the protection change fails, both are cleared again.
    set_bit_range(r->armed.get(), first, count, true);
    set_bit_range(r->valid.get(), first, count, true);
    if (!platform::vmem_protect(begin, bytes, platform::PageProt::read)) {
        set_bit_range(r->valid.get(), first, count, false);
        set_bit_range(r->armed.get(), first, count, false);
        return false;
    }
    // Armed again: a write reported before now has been seen by whoever re-armed.
    set_bit_range(r->written.get(), first, count, false);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// The first test takes no lock, which keeps the usual case of no written page cheap. When a
// written bit is found, rearm_written_pages lifts the guards in the range; the written bits stay
// set.
void rearm_if_written(WatchRegion* r, uint64_t first, uint64_t count) {
    if (!r || first >= r->pages) return;
    count = std::min(count, r->pages - first);
    if (count == 0 || !any_bit_in_range(r->written.get(), first, count)) return;
    std::shared_lock<std::shared_mutex> global(g_global_lock);
    std::unique_lock<std::shared_mutex> own(r->lock);
    rearm_written_pages(r, first, count);
}

// Makes armed pages inaccessible, so reads fault too and reach the callback through guard_path.
// Each page must be armed already, because lifting the guard later leaves it read-only.
bool guard_pages(WatchRegion* r, uint64_t first, uint64_t count) {
    if (!r || count == 0 || first >= r->pages || count > r->pages - first) return false;
    std::shared_lock<std::shared_mutex> global(g_global_lock);
    std::unique_lock<std::shared_mutex> own(r->lock);
    if (!all_bits_in_range(r->armed.get(), first, count)) return false;
    uint64_t begin = r->base + first * kPage, bytes = count * kPage;
    // Set before the protection changes, so that an access that faults right away is recognised as
    // a guard hit.
    set_bit_range(r->guard.get(), first, count, true);
    if (!platform::vmem_protect(begin, bytes, platform::PageProt::none) ||
        !platform::vmem_set_guard(begin, bytes, true)) {
        platform::vmem_protect(begin, bytes, platform::PageProt::read);
        set_bit_range(r->guard.get(), first, count, false);
        return false;
    }
    return true;
}

// Acts on guarded pages only: each unbroken run becomes read-only with one protection call and
// then loses its guard bits. The caller must hold the region's lock exclusively.
void rearm_written_pages(WatchRegion* r, uint64_t first, uint64_t count) {
    uint64_t end = std::min(r->pages, first + count);
    for (uint64_t p = first; p < end;) {
        if (!test_bit(r->guard.get(), p)) {
            ++p;
            continue;
        }
        uint64_t q = p;
        while (q < end && test_bit(r->guard.get(), q))
            ++q;
        // vmem_protect also drops the shadow record's guard flag.
        platform::vmem_protect(r->base + p * kPage, (q - p) * kPage, platform::PageProt::read);
        set_bit_range(r->guard.get(), p, q - p, false);
        p = q;
    }
}

// Lifts the guard in every region that covers the page. It takes the locks itself, so the caller
// must hold neither the global lock nor a region's.
void release_guard_page(uint64_t page) {
    if (g_live_regions.load(std::memory_order_acquire) == 0) return;
    ScanCount scan;
    for_each_region([&](WatchRegion* r) {
        if (page + kPage <= r->base || page >= r->end()) return;
        uint64_t lo = std::max(page, r->base), hi = std::min(page + kPage, r->end());
        uint64_t first = (lo - r->base) / kPage, count = (hi - lo + kPage - 1) / kPage;
        if (!any_bit_in_range(r->guard.get(), first, count)) return;
        std::shared_lock<std::shared_mutex> global(g_global_lock);
        std::unique_lock<std::shared_mutex> own(r->lock);
        rearm_written_pages(r, first, count);
    });
}

void open_for_host_write(uint64_t address, uint64_t size) {
    if (size == 0) return;
    uint64_t begin = address & ~(kPage - 1), end = address + size;
    if (g_live_regions.load(std::memory_order_acquire) != 0)
        for (uint64_t page = begin; page < end; page += kPage)
            if (page_is_guarded(page)) {
                // Called outside any scan and without locks, and before the guard is lifted, in
                // the same order as guard_path.
                if (WriteFaultCallback cb = g_callback.load(std::memory_order_acquire)) cb(page);
                release_guard_page(page);
            }
    if (g_live_regions.load(std::memory_order_acquire) == 0) return;
    ScanCount scan;
    for_each_region([&](WatchRegion* r) {
        if (r->base >= end || r->end() <= begin) return;
        uint64_t lo = std::max(begin, r->base), hi = std::min(end, r->end());
        std::shared_lock<std::shared_mutex> global(g_global_lock);
        // Shared, as in the fault handler, so host writes and faults can open pages of one region
        // at the same time.
        std::shared_lock<std::shared_mutex> own(r->lock);
        WatchedPages v = r->view();
        for (uint64_t p = (lo - r->base) / kPage; p < (hi - r->base + kPage - 1) / kPage; ++p)
            if (test_bit(r->armed.get(), p)) open_watched_page(v, p);
    });
}

bool page_is_guarded(uint64_t address) {
    ScanCount scan;
    bool guarded = false;
    for_each_region([&](WatchRegion* r) {
        if (!guarded && r->covers(address) && test_bit(r->guard.get(), (address - r->base) / kPage))
            guarded = true;
    });
    return guarded;
}

// Restores the pages, removes the region from the registry, waits for running walks and frees it.
// The pointer is dead afterwards, and the caller must not be inside a registry walk.
void release_watch_region(WatchRegion* r) {
    if (!r) return;
    {
        std::shared_lock<std::shared_mutex> global(g_global_lock);
        std::unique_lock<std::shared_mutex> own(r->lock);
        for (uint64_t p = 0; p < r->pages; ++p) {
            if (!test_bit(r->armed.get(), p) && !test_bit(r->guard.get(), p)) continue;
            uint64_t address = r->base + p * kPage;
            // Recorded before the region disappears: a thread may already have faulted on this
            // page and find no region, and the history then tells the handler that the access can
            // simply run again.
            mark_retired(address);
            set_bit_range(r->armed.get(), p, 1, false);
            set_bit_range(r->guard.get(), p, 1, false);
            platform::vmem_protect(address, kPage, platform::PageProt::read_write);
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        r->slot->store(nullptr, std::memory_order_release);
        g_live_regions.fetch_sub(1, std::memory_order_acq_rel);
        g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    // The slot is empty, so new walks cannot find the region; walks that began earlier may still
    // use it and are waited for. Both locks were released above because one of them is part of the
    // region.
    while (g_scans_running.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
    delete r;
}

void set_write_fault_callback(WriteFaultCallback callback) {
    g_callback.store(callback, std::memory_order_release);
}
WriteFaultCallback write_fault_callback() {
    return g_callback.load(std::memory_order_acquire);
}
void set_write_fault_observer(WriteFaultObserver observer) {
    g_observer.store(observer, std::memory_order_release);
}

// Builds text for diagnostics, one line per region that covers the address, plus a note if the
// page was once retired.
std::string describe_write_watch(uint64_t address) {
    ScanCount scan;
    std::string out;
    for_each_region([&](WatchRegion* r) {
        if (!r->covers(address)) return;
        uint64_t p = (address - r->base) / kPage;
        char line[256];
        std::snprintf(
            line, sizeof line,
            "  write-watch owner=%s base=0x%llx pages=%llu page=%llu prot=%d valid=%d guard=%d ban=%d "
            "releasing=%u\n",
            r->owner, static_cast<unsigned long long>(r->base), static_cast<unsigned long long>(r->pages),
            static_cast<unsigned long long>(p), test_bit(r->armed.get(), p), test_bit(r->valid.get(), p),
            test_bit(r->guard.get(), p), test_bit(r->ban.get(), p), r->openers[p].load());
        out += line;
    });
    if (out.empty()) out = "  write-watch owner=none\n";
    if (retired(address)) out += "  write-watch retired-page history=1\n";
    return out;
}

// Tries the causes of a fault in turn: lazily committed memory, an import freeze, a guarded page,
// an armed page and finally a retired one. True means the access should run again.
bool write_watch_handler(platform::FaultInfo& info) {
    if (info.kind != platform::FaultKind::access_violation) return false;
    if (info.access != platform::AccessKind::read && info.access != platform::AccessKind::write) return false;
    uint64_t address = info.address;
    bool is_write = info.access == platform::AccessKind::write;
    if (commit_lazy_fault(address)) return true;
    if (is_write && protected_range_at(address, address + 1)) {
        // Waits in steps, pausing the processor for 64 tries, yielding up to the 1000th and then
        // sleeping 1 ms at a time, since a freeze may be short or long.
        for (int tries = 0; protected_range_at(address, address + 1); ++tries) {
            if (tries < 64)
                __builtin_ia32_pause();
            else if (tries < 1000)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    for (;;) {
        // Must be read before any lookup, so that a change during the search is noticed and leads
        // to another round.
        uint64_t noted = g_generation.load(std::memory_order_acquire);
        if (g_live_regions.load(std::memory_order_acquire) != 0 && page_is_guarded(address))
            return guard_path(address);
        if (is_write) {
            bool opened = false, guard_hit = false;
            uint64_t opened_base = 0;
            g_scans_running.fetch_add(1, std::memory_order_acq_rel);
            // The first pass looks for a region that has the page armed. The second also offers it
            // to covering regions whose armed bit is clear, as when another thread began opening
            // the page first.
            for (int pass = 0; pass < 2 && !opened && !guard_hit; ++pass) {
                for_each_region([&](WatchRegion* r) {
                    if (!r->covers(address) || opened) return;
                    std::shared_lock<std::shared_mutex> global(g_global_lock);
                    std::shared_lock<std::shared_mutex> own(r->lock);
                    uint64_t p = (address - r->base) / kPage;
                    if (test_bit(r->guard.get(), p)) {
                        guard_hit = true;
                    } else if ((pass == 1 || test_bit(r->armed.get(), p)) &&
                               open_watched_page(r->view(), p)) {
                        opened = true;
                        opened_base = r->base;
                        if (pass == 0 && g_coalesce.load(std::memory_order_relaxed)) coalesce_after(r, p);
                    }
                });
            }
            if (guard_hit) {
                // The count is dropped before the callback, and likewise before the observer
                // below; if either released a region while it was held, the release would wait
                // forever.
                g_scans_running.fetch_sub(1, std::memory_order_acq_rel);
                return guard_path(address);
            }
            if (opened) {
                g_scans_running.fetch_sub(1, std::memory_order_acq_rel);
                g_opened_faults.fetch_add(1, std::memory_order_relaxed);
                if (WriteFaultObserver note = g_observer.load(std::memory_order_acquire))
                    note(opened_base, address);
                return true;
            }
            int rc = retired_fault_check(address, true, noted);
            g_scans_running.fetch_sub(1, std::memory_order_acq_rel);
            if (rc < 0) continue;
            if (rc > 0) {
                g_opened_faults.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            if (g_live_regions.load(std::memory_order_acquire) != 0) log_unclaimed(address);
            return rerun_unclaimed_write(address);
        }
        platform::PageProt prot = platform::PageProt::none;
        bool guard = false;
        page_prot(address, &prot, &guard);
        // The page is readable by now, so another thread lifted the guard between the fault and
        // this look. If a region covers it, the read just runs again.
        if (prot != platform::PageProt::none && !guard) {
            ScanCount scan;
            bool covered = false;
            for_each_region([&](WatchRegion* r) { covered = covered || r->covers(address); });
            if (covered) return true;
        }
        int rc = retired_fault_check(address, false, noted);
        if (rc < 0) continue;
        return rc > 0;
    }
}

// The counters are loaded one by one while other threads go on, so they need not match one exact
// moment.
WatchStats watch_stats() {
    WatchStats s;
    s.opened_faults = g_opened_faults.load();
    s.guard_faults = g_guard_faults.load();
    s.opened_ahead = g_opened_ahead.load();
    s.opener_waits = g_opener_waits.load();
    s.live_regions = g_live_regions.load();
    return s;
}

} // namespace zelk::mem::ww
