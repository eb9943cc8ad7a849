/*
 * Backs the guest heap at a fixed address and tracks an access class and a committed bit for each
 * 4 KiB page. heap_create reserves the range; heap_commit then commits pages at once or, in lazy
 * mode, only marks them. A first touch of a marked page goes through lazy_fault_handler and
 * commit_lazy_fault to commit_heap_range, which ensure_heap_committed and try_commit_heap_range
 * also use ahead of an access. g_heap_mutex guards the bitmap, the byte count and the commits. A
 * nonzero g_size is the sign that the heap exists, so it is published last.
 */
#include "guest/heap.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/host_writes.h"
#include "platform/faults.h"
#include "platform/processor.h"
#include "platform/vmem.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace zelk::mem {
namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kHeapBase = kHeapRegionBase;
// With the 250 ms sleep in heap_commit, 40 retries make the 10 seconds that its warning promises.
constexpr int kCommitRetries = 40;
constexpr const char* kOutOfCommitCause =
    "Windows ran out of memory for the game (it could not commit the game's heap). Close other "
    "programs and try again; keep the page file on (system managed).";

// Not recursive. Code that holds it must not touch a lazy heap page, because the fault handler
// would try to lock it again on the same thread.
std::mutex g_heap_mutex;
std::atomic<uint64_t> g_size{0};
int g_section = -1;
std::atomic<bool> g_lazy{false};
std::unique_ptr<std::atomic<uint8_t>[]> g_classes; // set once with the heap
// One bit per page, set while the page has memory behind it. It is separate from the class: a lazy
// page has a class that promises access but a clear bit. g_committed_bytes must equal the number
// of set bits times the page size.
std::vector<uint64_t> g_bitmap;
uint64_t g_committed_bytes = 0;

// Raised when heap_commit or heap_decommit changes what a range allows. Committing a lazy page
// does not raise it, as that page was already promised as usable.
std::atomic<uint64_t> g_epoch{0};
std::atomic<uint64_t> g_lazy_bytes{0};
std::atomic<uint64_t> g_lazy_faults{0};
std::atomic<uint64_t> g_raced_faults{0};
std::atomic<bool> g_out_of_commit{false};
std::atomic<bool> g_first_use_logged{false};

std::mutex g_cause_mutex;
char g_cause[256];

std::once_flag g_handler_once;
bool g_handler_installed = false;

// Allocated and not deleted, so a gauge that is read late in the shutdown still finds the map.
std::map<uint64_t, uint64_t>* g_aliases = new std::map<uint64_t, uint64_t>();
uint64_t g_alias_uses = 0;

// These two detect a thread that keeps faulting on one page although the page looks accessible;
// see lazy_fault_handler.
thread_local uint64_t t_fault_page = ~0ull;
thread_local int t_fault_count = 0;

// The gauges are registered during static initialisation, after the variables above. Several of
// the callbacks lock g_heap_mutex, so gauges must not be read by code that holds it.
const bool g_gauges = [] {
    register_gauge("mem.heap_reserved", [] {
        std::lock_guard<std::mutex> lock(g_heap_mutex);
        return static_cast<int64_t>(g_size.load());
    });
    register_gauge("mem.heap_committed", [] {
        std::lock_guard<std::mutex> lock(g_heap_mutex);
        return static_cast<int64_t>(g_committed_bytes);
    });
    register_gauge("mem.lazy_faults", [] { return static_cast<int64_t>(g_lazy_faults.load()); });
    register_gauge("mem.lazy_raced", [] { return static_cast<int64_t>(g_raced_faults.load()); });
    register_gauge("mem.lazy_committed_mb", [] { return static_cast<int64_t>(g_lazy_bytes.load() >> 20); });
    register_gauge("mem.aliases", [] {
        std::lock_guard<std::mutex> lock(g_heap_mutex);
        return static_cast<int64_t>(g_aliases->size());
    });
    register_gauge("mem.alias_used", [] {
        std::lock_guard<std::mutex> lock(g_heap_mutex);
        return static_cast<int64_t>(g_alias_uses);
    });
    return true;
}();

uint64_t page_count_locked() {
    return g_size.load() / kPage;
}

bool bit(uint64_t page) {
    // Page 130 is bit 2 of word 2. There is no bounds test: the caller checks the page against the
    // heap size first.
    return (g_bitmap[page >> 6] >> (page & 63)) & 1;
}

// Sets committed bits over [first, end); returns the number newly set.
uint64_t set_bits(uint64_t first, uint64_t end) {
    // Only pages that were clear are counted, so committing a range twice, or two overlapping
    // ranges, does not inflate g_committed_bytes.
    uint64_t added = 0;
    for (uint64_t p = first; p < end; ++p) {
        uint64_t mask = 1ull << (p & 63);
        if (!(g_bitmap[p >> 6] & mask)) {
            g_bitmap[p >> 6] |= mask;
            ++added;
        }
    }
    return added;
}

// The errors that mean a lack of memory or backing space. heap_commit waits and retries on these;
// with any other it gives up at once.
bool out_of_commit_error(unsigned long e) {
    return e == ENOMEM || e == ENOSPC;
}

// Runs with g_heap_mutex held and takes g_cause_mutex inside it. Keep that order: code that holds
// the cause mutex must not ask for the heap mutex.
void post_out_of_commit() {
    set_likely_cause(kOutOfCommitCause);
    g_out_of_commit.store(true);
}

void clear_out_of_commit() {
    // The flag limits the clearing to a shortage posted here, so an ordinary successful commit
    // does not wipe a cause that some other code has set.
    if (g_out_of_commit.load()) {
        set_likely_cause("");
        g_out_of_commit.store(false);
    }
}

bool setting_fast_query() {
    static const bool value = get_bool("memory", "fast_query", true);
    return value;
}

// Decides whether a faulting access can simply be retried. It first tries to commit the page as a
// lazy one. If that does not apply, the page may have been committed by another thread between the
// fault and this check, and the system is asked what the page allows now. Everything else is
// passed on to the next handler.
platform::FaultAction lazy_fault_handler(platform::FaultInfo& info, void*) {
    using platform::FaultAction;
    if (info.kind != platform::FaultKind::access_violation || !g_lazy.load())
        return FaultAction::continue_search;
    uint64_t address = info.address;
    if (commit_lazy_fault(address)) return FaultAction::resume;
    if (info.access == platform::AccessKind::execute || address < kHeapBase ||
        address - kHeapBase >= kHeapRegionSize)
        return FaultAction::continue_search;
    uint64_t page = (address - kHeapBase) / kPage;
    {
        std::lock_guard<std::mutex> lock(g_heap_mutex);
        // The records must say that the page is committed and writable. A page with another class
        // may be protected on purpose, and its fault belongs to another handler.
        if (page >= page_count_locked() || g_classes[page].load() != kClassReadWrite || !bit(page))
            return FaultAction::continue_search;
    }
    // If the same page faults again and again, retrying does not help. The first fault sets the
    // count to 1, the next seven are still examined, and the ninth in a row is passed on, which
    // prevents an endless loop.
    if (page == t_fault_page) {
        if (++t_fault_count > 8) return FaultAction::continue_search;
    } else {
        t_fault_page = page;
        t_fault_count = 1;
    }
    platform::VmemRegion region;
    if (!platform::vmem_query(address, &region, kPage) || region.state != platform::PageState::committed ||
        region.guard)
        return FaultAction::continue_search;
    using platform::PageProt;
    bool any = region.prot == PageProt::read_write || region.prot == PageProt::exec_read_write;
    bool reads = region.prot == PageProt::read || region.prot == PageProt::exec_read;
    // Resume only if the current protection permits the access that failed: a read-only page can
    // satisfy a read, but a write to it would fault again at once.
    if (any || (reads && info.access == platform::AccessKind::read)) {
        g_raced_faults.fetch_add(1);
        return FaultAction::resume;
    }
    return FaultAction::continue_search;
}

void install_lazy_handler() {
    g_handler_installed = platform::add_fault_handler(true, lazy_fault_handler, nullptr) != 0;
}

// Heap range check for an (offset, size) pair; false when it leaves the heap.
bool inside(uint64_t offset, uint64_t size) {
    uint64_t total = g_size.load();
    // Written with a subtraction because offset + size could wrap around. The first test makes
    // sure that total - offset does not wrap either.
    return offset <= total && size <= total - offset;
}

} // namespace

std::mutex& heap_mutex() {
    return g_heap_mutex;
}
std::atomic<uint64_t>& heap_epoch() {
    return g_epoch;
}
bool fast_query_enabled() {
    return setting_fast_query();
}
bool has_heap() {
    return g_size.load() != 0;
}
uint64_t heap_size() {
    return g_size.load();
}
bool heap_lazy_commit() {
    return g_lazy.load();
}
int heap_section_handle() {
    return g_section;
}
uint64_t heap_page_count() {
    return g_size.load() / kPage;
}

uint64_t committed_heap_bytes() {
    std::lock_guard<std::mutex> lock(g_heap_mutex);
    return g_committed_bytes;
}

uint8_t heap_page_class(uint64_t page) {
    // A page past the end, or a missing heap, reads as reserved. The test also keeps g_classes
    // from being used before heap_create has allocated it.
    if (page >= heap_page_count()) return kClassReserved;
    return g_classes[page].load(std::memory_order_acquire);
}

bool heap_page_committed(uint64_t page) {
    // The bitmap is not atomic and changes under g_heap_mutex, so hold heap_mutex() around this
    // call.
    return page < heap_page_count() && bit(page);
}

void set_heap_page_class(uint64_t page, uint8_t page_class) {
    if (page < heap_page_count()) g_classes[page].store(page_class, std::memory_order_release);
}

HeapCounters heap_counters() {
    return HeapCounters{g_lazy_faults.load(), g_raced_faults.load(), g_lazy_bytes.load()};
}

// Creates the heap once. If one exists the call succeeds and the requested size is ignored. A size
// of 0 asks for the configured default. No page is committed here: they all start as reserved.
bool heap_create(uint64_t size) {
    if (!memory_initialised() && !init_memory(0, true)) return false;
    std::lock_guard<std::mutex> lock(g_heap_mutex);
    if (g_size.load()) return true;
    if (size == 0) size = default_heap_size();
    if (size == 0) {
        log_message(LOG_ERROR, "mem", "heap_create: no size given and no configured default");
        return false;
    }
    // Rounds up to a multiple of 64 KiB: 0x12345 becomes 0x20000.
    size = (size + 0xFFFF) & ~0xFFFFull;
    if (size > kHeapRegionSize) {
        log_message(LOG_ERROR, "mem", "heap_create: %llu bytes exceed the heap region limit of %llu bytes",
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(kHeapRegionSize));
        return false;
    }
    std::string mode = to_lower_ascii(get_string("memory", "heap_section", "auto"));
    // Several spellings are folded into "0" and "1", so the tests below need to know only those,
    // "auto" and the empty string, which behaves like "auto".
    if (mode == "false" || mode == "off" || mode == "no") mode = "0";
    if (mode == "true" || mode == "on" || mode == "yes") mode = "1";
    if (!mode.empty() && mode != "0" && mode != "1" && mode != "auto") {
        log_message(LOG_WARN, "mem", "[memory] heap_section = %s is not auto, 0 or 1: auto is used",
                    mode.c_str());
        mode = "auto";
    }
    bool lazy = false;
    bool wine = platform::running_under_wine();
    // Private memory is used when the section is switched off, and under Wine unless the section
    // is asked for explicitly. lazy stays false on this path, so heap_commit commits its pages at
    // once.
    if (mode == "0" || (wine && mode != "1")) {
        // Private memory: no alias views are possible.
        platform::VmemError err;
        if (!platform::vmem_reserve(kHeapBase, size, &err)) {
            log_message(LOG_ERROR, "mem",
                        "heap_create: VirtualAlloc(MEM_RESERVE %llu MiB) at %llx failed, error %lu",
                        static_cast<unsigned long long>(size >> 20),
                        static_cast<unsigned long long>(kHeapBase), platform::vmem_last_error());
            return false;
        }
        // Without views to share its pages with, the heap may take huge pages: a 2 MiB block
        // then costs one fault at its first touch instead of 512.
        bool huge = platform::vmem_prefer_huge_pages(kHeapBase, size);
        log_message(LOG_INFO, "mem",
                    "heap: private memory of %llu MiB at %llx, no section (%s): no alias views, "
                    "pools import at their own address, MapMemory copies; huge pages %s",
                    static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(kHeapBase),
                    wine ? "Wine" : "[memory] heap_section = 0",
                    huge ? "asked for" : "refused by the system");
    } else {
        int section = platform::vmem_section_create(size, "guest-heap");
        if (section < 0) {
            log_message(LOG_ERROR, "mem", "heap_create: CreateFileMapping(%llu MiB) failed, error %lu",
                        static_cast<unsigned long long>(size >> 20), platform::vmem_last_error());
            return false;
        }
        platform::VmemError err = platform::VmemError::none;
        uint64_t view = platform::vmem_section_map(section, 0, size, kHeapBase, &err);
        if (!view) {
            if (err == platform::VmemError::misplaced)
                log_message(LOG_ERROR, "mem", "heap_create: primary view landed at %p, not %llx",
                            static_cast<void*>(nullptr), static_cast<unsigned long long>(kHeapBase));
            else
                log_message(LOG_ERROR, "mem", "heap_create: MapViewOfFileEx at %llx failed, error %lu",
                            static_cast<unsigned long long>(kHeapBase), platform::vmem_last_error());
            // Nothing has been recorded in g_section yet, so the section must be closed here or
            // its handle would be lost. A later heap_create can then start afresh.
            platform::vmem_section_close(section);
            return false;
        }
        g_section = section;
        lazy = !wine && get_bool("memory", "heap_lazy_commit", true);
        if (lazy) {
            // A second attempt to create the heap must not add a second handler, so the result is
            // remembered in g_handler_installed.
            std::call_once(g_handler_once, install_lazy_handler);
            if (g_handler_installed) {
                log_message(LOG_INFO, "mem",
                            "heap: pages are committed at their first use ([memory] heap_lazy_commit)");
            } else {
                // Without the handler nobody would commit a page at its first touch and the guest
                // would crash there, so the heap falls back to committing up front.
                lazy = false;
                log_message(
                    LOG_WARN, "mem",
                    "heap_lazy_commit: AddVectoredExceptionHandler failed: the heap is committed whole");
            }
        }
        log_message(LOG_INFO, "mem", "heap: section of %llu MiB, primary view at %llx",
                    static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(kHeapBase));
    }
    uint64_t pages = size / kPage;
    g_classes.reset(new std::atomic<uint8_t>[pages]);
    for (uint64_t p = 0; p < pages; ++p)
        g_classes[p].store(kClassReserved, std::memory_order_relaxed);
    // Rounded up to whole 64-bit words: 65 pages need two.
    g_bitmap.assign((pages + 63) / 64, 0);
    g_committed_bytes = 0;
    g_lazy.store(lazy);
    // Must stay the last store. Readers without the lock load the size with acquire and, once it
    // is nonzero, use g_classes at once; published earlier, it would let them reach an array that
    // is not there yet.
    g_size.store(size, std::memory_order_release);
    return true;
}

bool heap_commit(uint64_t offset, uint64_t size) {
    std::unique_lock<std::mutex> lock(g_heap_mutex);
    if (!g_size.load()) {
        log_message(LOG_WARN, "mem", "heap_commit: no heap");
        return false;
    }
    if (size == 0) return true;
    if (!inside(offset, size)) {
        log_message(LOG_ERROR, "mem", "heap_commit: [%llx, +%llx) is outside the %llu MiB section",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(g_size.load() >> 20));
        return false;
    }
    uint64_t first = offset / kPage;
    // The range is widened to whole pages. Offset 0x1800 with size 0x1000 touches pages 1 and 2,
    // so first is 1 and end is 3.
    uint64_t end = (offset + size + kPage - 1) / kPage;
    if (g_lazy.load()) {
        // Marking is enough only if every page is still reserved or already lazy. One page with
        // another class, such as one taken away by heap_decommit, sends the whole range down the
        // direct path.
        bool all_lazy = true;
        for (uint64_t p = first; p < end && all_lazy; ++p) {
            uint8_t c = g_classes[p].load();
            all_lazy = c == kClassReserved || c == kClassLazy;
        }
        if (all_lazy) {
            for (uint64_t p = first; p < end; ++p)
                g_classes[p].store(kClassLazy);
            g_epoch.fetch_add(1);
            if (!g_first_use_logged.exchange(true))
                log_message(LOG_INFO, "mem",
                            "heap_commit [%llx, +%llx): pages committed at their first use ([memory] "
                            "heap_lazy_commit)",
                            static_cast<unsigned long long>(first * kPage),
                            static_cast<unsigned long long>((end - first) * kPage));
            return true;
        }
    }
    // The lock is given up while the write scope is set up and taken again afterwards. The heap
    // may have changed in between, hence the second check of the size.
    lock.unlock();
    HostWriteScope scope(kHeapBase + first * kPage, (end - first) * kPage);
    lock.lock();
    if (!g_size.load() || end > page_count_locked()) return false;
    uint64_t address = kHeapBase + first * kPage, length = (end - first) * kPage;
    int retries = 0;
    unsigned long error = 0;
    for (;;) {
        if (platform::vmem_commit(address, length, platform::PageProt::read_write)) break;
        error = platform::vmem_last_error();
        // Leaves the loop with error still set, which is how the code after it knows that the
        // commit failed.
        if (!out_of_commit_error(error) || retries >= kCommitRetries) break;
        if (retries == 0)
            log_message(LOG_WARN, "mem",
                        "heap_commit [%llx, +%llx): the system is out of commit (error %lu); waiting up to "
                        "10 s for the page file to grow",
                        static_cast<unsigned long long>(first * kPage),
                        static_cast<unsigned long long>(length), error);
        ++retries;
        // Other threads can use the heap during the sleep, so the range is checked again once the
        // lock is back.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        lock.lock();
        if (!g_size.load() || end > page_count_locked()) return false;
        // Cleared before the next attempt; otherwise a commit that succeeds after waiting would
        // still be reported as failed.
        error = 0;
    }
    if (error) {
        log_message(LOG_ERROR, "mem", "heap_commit [%llx, +%llx): VirtualAlloc failed, error %lu",
                    static_cast<unsigned long long>(first * kPage), static_cast<unsigned long long>(length),
                    error);
        if (out_of_commit_error(error)) post_out_of_commit();
        return false;
    }
    if (retries) log_message(LOG_INFO, "mem", "heap_commit: committed after %d retries", retries);
    clear_out_of_commit();
    for (uint64_t p = first; p < end; ++p)
        g_classes[p].store(kClassReadWrite);
    g_committed_bytes += set_bits(first, end) * kPage;
    g_epoch.fetch_add(1);
    return true;
}

// Works on runs of committed pages, because only those have memory to give back. If one run fails
// the function returns false, and the runs before it stay decommitted.
bool heap_decommit(uint64_t offset, uint64_t size) {
    std::unique_lock<std::mutex> lock(g_heap_mutex);
    if (!g_size.load()) return false;
    if (size == 0) return true;
    if (!inside(offset, size)) {
        log_message(LOG_ERROR, "mem", "heap_decommit: [%llx, +%llx) is outside the section",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
        return false;
    }
    uint64_t first = offset / kPage;
    uint64_t end = (offset + size + kPage - 1) / kPage;
    lock.unlock();
    HostWriteScope scope(kHeapBase + first * kPage, (end - first) * kPage);
    lock.lock();
    if (!g_size.load() || end > page_count_locked()) return false;
    auto finish_run = [](uint64_t run, uint64_t stop) {
        // The backing goes back too (not only the access), so a later growth reads zeros.
        if (!platform::vmem_decommit(kHeapBase + run * kPage, (stop - run) * kPage)) {
            log_message(LOG_ERROR, "mem", "heap_decommit [%llx, +%llx): VirtualProtect failed, error %lu",
                        static_cast<unsigned long long>(run * kPage),
                        static_cast<unsigned long long>((stop - run) * kPage), platform::vmem_last_error());
            return false;
        }
        // The records change only after the system call has succeeded, so they keep matching the
        // real state when it fails.
        for (uint64_t p = run; p < stop; ++p) {
            g_bitmap[p >> 6] &= ~(1ull << (p & 63));
            g_classes[p].store(kClassNoAccess);
        }
        g_committed_bytes -= (stop - run) * kPage;
        g_epoch.fetch_add(1);
        return true;
    };
    // run == end means that no run is open. With pages 3, 4 and 6 committed in the range 3 to 8,
    // the loop finishes run 3 to 5 at page 5 and run 6 to 7 at page 7.
    uint64_t run = end;
    for (uint64_t p = first; p < end; ++p) {
        if (bit(p)) {
            if (run == end) run = p;
            continue;
        }
        if (run != end) {
            if (!finish_run(run, p)) return false;
            run = end;
        }
        // A lazy page that was not touched has no memory to release. Taking the mark away is
        // enough, and a later touch is then no longer committed by the fault handler.
        if (g_classes[p].load() == kClassLazy) g_classes[p].store(kClassReserved);
    }
    // A run that reaches the end of the range has no uncommitted page after it to close it, so it
    // is closed here.
    if (run != end && !finish_run(run, end)) return false;
    return true;
}

// Commits the lazy pages of a page range, one system call for each unbroken run, and leaves other
// pages as they are. The caller must hold g_heap_mutex. An end past the heap is cut back, so
// callers may pass a whole block.
bool commit_heap_range(uint64_t first_page, uint64_t end_page) {
    if (!g_lazy.load()) return true;
    uint64_t pages = page_count_locked();
    if (end_page > pages) end_page = pages;
    for (uint64_t p = first_page; p < end_page;) {
        if (g_classes[p].load() != kClassLazy) {
            ++p;
            continue;
        }
        uint64_t run = p;
        while (p < end_page && g_classes[p].load() == kClassLazy)
            ++p;
        uint64_t length = (p - run) * kPage;
        if (!platform::vmem_commit(kHeapBase + run * kPage, length, platform::PageProt::read_write, nullptr,
                                   true)) {
            unsigned long e = platform::vmem_last_error();
            log_message(LOG_ERROR, "mem", "lazy commit [%llx, +%llx): VirtualAlloc failed, error %lu",
                        static_cast<unsigned long long>(run * kPage), static_cast<unsigned long long>(length),
                        e);
            if (out_of_commit_error(e)) post_out_of_commit();
            return false;
        }
        clear_out_of_commit();
        for (uint64_t q = run; q < p; ++q)
            g_classes[q].store(kClassReadWrite);
        g_committed_bytes += set_bits(run, p) * kPage;
        g_lazy_bytes.fetch_add(length);
    }
    return true;
}

bool ensure_heap_committed(uint64_t address, uint64_t size) {
    if (!g_lazy.load()) return true;
    // Checked by subtraction, so that address + size below cannot wrap around.
    if (size > kUserSpaceEnd || address > kUserSpaceEnd - size) return false;
    std::lock_guard<std::mutex> lock(g_heap_mutex);
    uint64_t total = g_size.load();
    // Whatever [memory] fast_query says: the range's lazy pages must exist before a system
    // call writes them. Only the part inside the heap is committed.
    uint64_t begin = address < kHeapBase ? kHeapBase : address;
    uint64_t end = address + size;
    // A range that misses the heap is a success: there is nothing to commit in it. The same goes
    // for an empty range.
    if (!total || end <= begin || begin >= kHeapBase + total) return true;
    if (end > kHeapBase + total) end = kHeapBase + total;
    return commit_heap_range((begin - kHeapBase) / kPage, (end - kHeapBase + kPage - 1) / kPage);
}

// Gives three answers: 1 when the whole range is usable, with its lazy pages now committed; 0 when
// it is not; 255 when the heap's records cannot tell, for example because the range leaves the
// heap or fast_query is off.
uint8_t try_commit_heap_range(uint64_t address, uint64_t size) {
    if (size > kUserSpaceEnd || address > kUserSpaceEnd - size) return 0;
    std::lock_guard<std::mutex> lock(g_heap_mutex);
    uint64_t total = g_size.load();
    if (!setting_fast_query() || !total || address < kHeapBase) return 255;
    uint64_t first = (address - kHeapBase) / kPage;
    uint64_t end = (address + size - kHeapBase + kPage - 1) / kPage;
    if (end <= first || end > total / kPage) return 255;
    bool any_lazy = false;
    for (uint64_t p = first; p < end; ++p) {
        uint8_t c = g_classes[p].load();
        // All classes are checked before anything is committed, so a range that turns out to be
        // unusable does not use up memory.
        if (c != kClassReadWrite && c != kClassLazy) return 0;
        any_lazy |= c == kClassLazy;
    }
    if (any_lazy) return commit_heap_range(first, end) ? 1 : 0;
    return 1;
}

bool heap_tracks_range(uint64_t begin, uint64_t end) {
    uint64_t total = g_size.load(std::memory_order_acquire);
    return setting_fast_query() && total && begin >= kHeapBase && begin < end && end <= kHeapBase + total;
}

bool commit_lazy_fault(uint64_t address) {
    if (!g_lazy.load() || address < kHeapBase || address - kHeapBase >= kHeapRegionSize) return false;
    uint64_t page = (address - kHeapBase) / kPage;
    uint64_t total = g_size.load(std::memory_order_acquire);
    // A first look without the lock lets faults on other pages pass cheaply. The size test comes
    // first because g_classes may be indexed only below it. The answer can be out of date, so the
    // class is read again under the lock.
    if (page >= total / kPage || g_classes[page].load() != kClassLazy) return false;
    std::lock_guard<std::mutex> lock(g_heap_mutex);
    if (page >= page_count_locked()) return false;
    uint8_t c = g_classes[page].load();
    if (c == kClassLazy) {
        // Commits the whole aligned block around the page to save further faults; the mask needs
        // kLazyBlockPages to be a power of two. If it were 16, a touch of page 37 would cover
        // pages 32 to 47, of which only the lazy ones are committed.
        uint64_t first = page & ~(kLazyBlockPages - 1);
        if (!commit_heap_range(first, first + kLazyBlockPages)) return false;
        g_lazy_faults.fetch_add(1);
        return true;
    }
    // Another thread committed the page while this one waited for the lock, so the access can just
    // be repeated.
    if (c == kClassReadWrite && bit(page)) {
        g_raced_faults.fetch_add(1);
        return true;
    }
    return false;
}

void set_likely_cause(const char* text) {
    std::lock_guard<std::mutex> lock(g_cause_mutex);
    if (!text) text = "";
    // Text longer than 255 bytes is cut to leave room for the terminator. A null pointer has been
    // turned into an empty string above.
    size_t n = strnlen(text, sizeof g_cause - 1);
    memcpy(g_cause, text, n);
    g_cause[n] = 0;
}

std::string likely_cause() {
    std::lock_guard<std::mutex> lock(g_cause_mutex);
    return g_cause;
}

void copy_likely_cause(char* out, size_t size) {
    if (size == 0) return;
    // Does not wait for the lock: the text is copied whether or not it was obtained, so a caller
    // that must not block can use this. The lock is released only if it was taken here.
    bool locked = g_cause_mutex.try_lock();
    size_t n = strnlen(g_cause, sizeof g_cause - 1);
    // Cuts the text to the caller's buffer: a size of 8 takes at most seven characters and the
    // terminator.
    if (n >= size) n = size - 1;
    memcpy(out, g_cause, n);
    out[n] = 0;
    if (locked) g_cause_mutex.unlock();
}

uint64_t read_host_ram() {
    // A positive setting replaces the real amount of memory, in GiB: 8 reports 8589934592 bytes.
    // Zero or a negative value asks the platform.
    int64_t gb = get_int("memory", "test_ram_gb", 0);
    if (gb > 0) return static_cast<uint64_t>(gb) << 30;
    return platform::physical_memory_bytes();
}

std::string read_scale_limits() {
    return to_lower_ascii(get_string("memory", "scale_limits", "auto"));
}

} // namespace zelk::mem
