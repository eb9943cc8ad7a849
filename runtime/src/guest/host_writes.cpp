/*
 * Keeps host writes into guest memory apart from page ranges that are frozen for a time. Both
 * sides are recorded as page ranges in fixed slot arrays, which the accessors share with other
 * code. A writer waits until its range is unfrozen, claims a slot under the host write mutex, has
 * the pages opened, writes, and then gives the slot back; HostWriteScope ties these steps to a
 * lifetime. The code also decides whether a slab of guest memory can be imported, and reopens
 * write-watched pages while several threads may hit the same one.
 */
#include "guest/host_writes.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/heap.h"
#include "platform/vmem.h"

#include <chrono>
#include <thread>

namespace zelk::mem {
namespace {

constexpr uint64_t kPage = 0x1000;

std::mutex g_host_write_mutex;
// A non-zero end marks a slot as holding a range, and begin alone is non-zero while the slot is
// being claimed or released.
RangeSlot g_slots[kHostWriteSlotCount];
// Counts writers that found no free slot. Their ranges are unknown, so while it is above zero
// host_write_in_progress answers yes for any range.
std::atomic<int32_t> g_overflow{0};
RangeSlot g_freeze[kFreezeSlotCount];
std::atomic<uint32_t> g_freeze_active{0};
std::atomic<uint64_t> g_freeze_ends{0};

std::atomic<HostWriteOpener> g_opener{nullptr};
std::atomic<GuardPageQuery> g_guard_query{nullptr};
std::atomic<SlabSizeSource> g_slab_source{nullptr};

uint64_t page_down(uint64_t a) {
    return a & ~(kPage - 1);
}
uint64_t page_up(uint64_t a) {
    // Together the two helpers widen a range to whole pages: 0x1234 with size 0x10 becomes 0x1000
    // to 0x2000.
    return (a + kPage - 1) & ~(kPage - 1);
}

// One round of a wait on memory state: spin a little, then yield, then sleep.
void pause_round(unsigned round) {
    // Rounds 0 to 999 yield, and from round 1000 on each one sleeps for 1 ms.
    if (round < 1000)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

std::mutex& host_write_mutex() {
    return g_host_write_mutex;
}
RangeSlot* freeze_slots() {
    return g_freeze;
}
std::atomic<uint32_t>& freeze_active() {
    return g_freeze_active;
}
std::atomic<uint64_t>& freeze_ends() {
    return g_freeze_ends;
}
RangeSlot* host_write_slots() {
    return g_slots;
}
std::atomic<int32_t>& host_write_overflow() {
    return g_overflow;
}

void set_host_write_opener(HostWriteOpener opener) {
    g_opener.store(opener);
}
void set_guard_page_query(GuardPageQuery query) {
    g_guard_query.store(query);
}
void set_slab_size_source(SlabSizeSource source) {
    g_slab_source.store(source);
}

bool protected_range_at(uint64_t begin, uint64_t end) {
    // With no freeze active the scan of the slots is skipped.
    if (g_freeze_active.load() == 0) return false;
    for (const RangeSlot& s : g_freeze) {
        uint64_t e = s.end.load();
        // Ranges are half-open, so one that ends at 0x2000 does not overlap one that begins there.
        if (e && begin < e && s.begin.load() < end) return true;
    }
    return false;
}

bool host_write_in_progress(uint64_t begin, uint64_t end) {
    if (g_overflow.load() != 0) return true;
    for (const RangeSlot& s : g_slots) {
        uint64_t e = s.end.load();
        if (e && s.begin.load() < end && e > begin) return true;
    }
    return false;
}

int take_host_write_slot(uint64_t address, uint64_t size) {
    uint64_t begin = page_down(address), end = page_up(address + size);
    for (int i = 0; i < kHostWriteSlotCount; ++i) {
        if (g_slots[i].end.load() != 0) continue;
        uint64_t expected = 0;
        // The low bit marks the slot as claimed until its range is stored.
        if (!g_slots[i].begin.compare_exchange_strong(expected, begin | 1)) continue;
        // begin is stored before end, so a reader that sees the new end also finds the final
        // begin. Page alignment leaves the low bit free for the claim mark: 0x7800001000 is held
        // as 0x7800001001 until this store.
        g_slots[i].begin.store(begin);
        g_slots[i].end.store(end);
        return i;
    }
    g_overflow.fetch_add(1);
    return kHostWriteOverflow;
}

// The deadline is checked only while the range is frozen, so a limit of 0 still succeeds on a
// range that is already clear.
bool wait_until_unfrozen(uint64_t begin, uint64_t end, unsigned limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (unsigned round = 0; protected_range_at(begin, end); ++round) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pause_round(round);
    }
    return true;
}

// The freeze test and the slot claim share one hold of the mutex, so another holder cannot start a
// freeze between them. The mutex is dropped before each pause, which lets others take it while
// this thread waits.
void begin_host_write(int* slot, uint64_t address, uint64_t size) {
    *slot = -1;
    // A size of 0 leaves the slot at -1, which end_host_write ignores.
    if (size == 0) return;
    uint64_t begin = page_down(address), end = page_up(address + size);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFreezeWaitLimitMs);
    bool warned = false;
    for (unsigned round = 0;; ++round) {
        {
            std::lock_guard<std::mutex> lock(g_host_write_mutex);
            bool frozen = protected_range_at(begin, end);
            if (frozen && !warned && std::chrono::steady_clock::now() >= deadline) {
                // A freeze that never ends would hang the writer (and the guest thread behind
                // it): after the limit the write goes ahead.
                warned = true;
                log_message(LOG_WARN, "mem",
                            "host write %llx (+%llx): a frozen range did not clear in %u ms: "
                            "writing anyway",
                            static_cast<unsigned long long>(begin),
                            static_cast<unsigned long long>(end - begin), kFreezeWaitLimitMs);
            }
            if (!frozen || warned) {
                *slot = take_host_write_slot(begin, end - begin);
                break;
            }
        }
        pause_round(round);
    }
    // Called after the mutex is released and with the slot already claimed, and it gets the range
    // widened to whole pages.
    if (HostWriteOpener opener = g_opener.load()) opener(begin, end - begin);
}

void end_host_write(int slot) {
    if (slot < 0) return;
    if (slot == kHostWriteOverflow) {
        g_overflow.fetch_sub(1);
        return;
    }
    if (slot < kHostWriteSlotCount) {
        // end goes first, the reverse of the claim. A new claimant needs both fields at zero, so
        // it cannot take the slot before the old range is withdrawn.
        g_slots[slot].end.store(0);
        g_slots[slot].begin.store(0);
    }
}

HostWriteScope::HostWriteScope(uint64_t address, uint64_t size, bool commit) {
    // Committing comes before the claim, so the slot is not held during that work. A failed commit
    // is recorded in committed_ and does not stop the claim.
    if (commit) committed_ = ensure_heap_committed(address, size);
    begin_host_write(&slot_, address, size);
}

HostWriteScope::~HostWriteScope() {
    end_host_write(slot_);
}

bool slab_importable(uint64_t address) {
    SlabSizeSource source = g_slab_source.load();
    uint64_t size = source ? source() : 0;
    // Without a size source, or with a size of 0, the answer is no.
    return size && slab_importable(address, size);
}

bool slab_importable(uint64_t address, uint64_t slab_size) {
    static const bool freeze_table = get_bool("memory", "freeze_table", true);
    // The heap table can answer without a system query, and lazy pages in the slab are committed
    // on the way. If it does not answer 1, or the guard query reports a hit, the walk below
    // decides.
    if (freeze_table && try_commit_heap_range(address, slab_size) == 1) {
        GuardPageQuery guard = g_guard_query.load();
        if (!guard || !guard(address, address + slab_size)) return true;
    }
    platform::VmemRegion r;
    uint64_t end = address + slab_size;
    for (uint64_t a = address; a < end; a = r.base + r.size) {
        // Each step jumps to the end of the region found, so a region of size 0 would repeat
        // forever and is refused.
        if (!platform::vmem_query(a, &r, end - a) || r.size == 0) return false;
        if (r.state != platform::PageState::committed || r.prot == platform::PageProt::none || r.guard)
            return false;
    }
    return true;
}

bool open_watched_page(const WatchedPages& region, uint64_t page) {
    // One word covers 64 pages: page 70 is bit 6 of word 1.
    uint64_t word = page >> 6, bit = 1ull << (page & 63);
    bool counted = false;
    if (region.armed[word].load(std::memory_order_acquire) & bit) {
        // The opener is counted before the armed bit is cleared. A thread that then finds the bit
        // clear but the page still read-only sees a count above zero and waits instead of giving
        // up.
        region.openers[page].fetch_add(1);
        counted = true;
    }
    uint64_t before = region.armed[word].fetch_and(~bit, std::memory_order_acq_rel);
    region.valid[word].fetch_and(~bit);
    region.written[word].fetch_or(bit);
    region.written_flag->store(1, std::memory_order_release);
    uint64_t address = region.base + page * kPage;
    // fetch_and returns the previous word, so of several threads racing on one armed page just one
    // sees the bit set and changes the protection.
    if (before & bit) {
        platform::PageProt old = platform::PageProt::none;
        bool ok = platform::vmem_protect(address, kPage, platform::PageProt::read_write, &old);
        // A page that was not plain read-only had its protection set for another reason, so the
        // old value is put back and the call fails.
        if (ok && old != platform::PageProt::read) {
            platform::vmem_protect(address, kPage, old);
            ok = false;
        }
        if (counted) region.openers[page].fetch_sub(1);
        return ok;
    }
    // This thread lost the race, so it withdraws its own count before waiting; otherwise it would
    // wait on itself.
    if (counted) region.openers[page].fetch_sub(1);
    for (unsigned round = 0;; ++round) {
        // The count is read before the protection. If it is 0 and the page still reads as
        // read-only afterwards, no counted opener is left to change it, and waiting would be
        // pointless.
        uint16_t openers = region.openers[page].load();
        platform::PageProt prot = platform::PageProt::none;
        platform::PageState state = platform::PageState::free;
        bool ours = platform::vmem_page_prot(address, &prot, &state);
        if (!ours || state != platform::PageState::committed) return false;
        if (prot == platform::PageProt::read_write || prot == platform::PageProt::exec_read_write)
            return true;
        if (openers == 0 || prot != platform::PageProt::read) return false;
        if (region.waits) region.waits->fetch_add(1);
        // The first 50 rounds use the processor's pause hint, later ones yield, and from round
        // 1000 each sleeps for 1 ms.
        if (round < 50)
            __builtin_ia32_pause();
        else
            pause_round(round < 1000 ? 0 : 1000);
    }
}

} // namespace zelk::mem
