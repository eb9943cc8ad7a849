/*
 * Makes heap pages read-only for the length of an import and later gives write access back. A
 * freeze first claims a slot, waiting out overlapping host writes, then protects pages under the
 * exclusive page-protection lock, either from the watch's armed map or, failing that, from the
 * system's view of the pages. The record carries the slot number and the protected runs on to the
 * thaw, so both calls need the same record. Thawing restores the pages before it empties the slot.
 */
#include "guest/import_freeze.h"

#include "core/config.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/host_writes.h"
#include "guest/write_watch.h"
#include "platform/vmem.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace zelk::mem {
namespace {

constexpr uint64_t kPage = 0x1000;

// Ranges are half-open, so one ending at 0x3000 and one starting there do not overlap. The
// caller's own slot is skipped because it covers the very range being tested.
bool other_slot_overlaps(int32_t own, uint64_t begin, uint64_t end) {
    RangeSlot* slots = freeze_slots();
    for (int i = 0; i < kFreezeSlotCount; ++i) {
        if (i == own) continue;
        uint64_t e = slots[i].end.load();
        if (e && begin < e && slots[i].begin.load() < end) return true;
    }
    return false;
}

// Has no time limit: it returns only with a slot. The mutex is dropped between attempts so that
// others can take it meanwhile.
int32_t take_slot(uint64_t begin, uint64_t end) {
    for (unsigned attempt = 0;; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(host_write_mutex());
            if (!host_write_in_progress(begin, end)) {
                RangeSlot* slots = freeze_slots();
                for (int i = 0; i < kFreezeSlotCount; ++i) {
                    uint64_t expected = 0;
                    if (!slots[i].begin.compare_exchange_strong(expected, begin)) continue;
                    // Readers that test end first, as other_slot_overlaps does, skip the slot
                    // until this store, and by then begin is in place.
                    slots[i].end.store(end);
                    freeze_active().fetch_add(1);
                    return i;
                }
            }
        }
        if (attempt < 1000)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Protects the runs of unmarked pages read-only and records each that worked.
void protect_runs(FreezeRecord& record, uint64_t begin, const std::vector<uint8_t>& armed) {
    const uint64_t pages = armed.size();
    // With begin 0x10000 and armed {0, 0, 1, 0} this records [0x10000, 0x12000) and [0x13000,
    // 0x14000).
    for (uint64_t p = 0; p < pages;) {
        if (armed[p]) {
            ++p;
            continue;
        }
        uint64_t q = p;
        while (q < pages && !armed[q])
            ++q;
        uint64_t a = begin + p * kPage, b = begin + q * kPage;
        if (platform::vmem_protect(a, b - a, platform::PageProt::read)) record.runs.emplace_back(a, b);
        p = q;
    }
}

} // namespace

void freeze_range(FreezeRecord& record, uint64_t address, uint64_t length) {
    // A record that still holds a slot must be thawed first, since this forgets its slot and runs.
    record.slot = -1;
    record.runs.clear();
    const uint64_t heap = heap_size();
    if (length == 0 || heap == 0 || address < kHeapRegionBase) return;
    const uint64_t begin = address & ~(kPage - 1);
    // Address 0x1800 with length 0x1000 touches two pages and becomes [0x1000, 0x3000).
    const uint64_t end = (address + length + kPage - 1) & ~(kPage - 1);
    if (end > kHeapRegionBase + heap) return;
    if (!ww::ensure_write_watch_handler()) return;
    record.slot = take_slot(begin, end);

    static const bool table = get_bool("memory", "freeze_table", true);
    if (table) {
        const uint64_t epoch = heap_epoch().load(std::memory_order_acquire);
        const uint8_t usable = try_commit_heap_range(begin, end - begin);
        std::unique_lock<std::shared_mutex> lock(ww::page_protection_lock());
        // A changed epoch makes the commit result stale. With an overlapping freeze, this path
        // would record pages that the other one holds, and thawing would open them too early; the
        // walk below takes only pages that are still read-write.
        if (usable == 1 && heap_epoch().load(std::memory_order_acquire) == epoch &&
            !other_slot_overlaps(record.slot, begin, end)) {
            std::vector<uint8_t> armed;
            ww::mark_armed_pages(begin, (end - begin) / kPage, armed);
            protect_runs(record, begin, armed);
            return;
        }
    }
    // Page by page from the system's view: only pages that are read-write now are ours to freeze.
    std::unique_lock<std::shared_mutex> lock(ww::page_protection_lock());
    platform::VmemRegion q;
    for (uint64_t a = begin; a < end; a = q.base + q.size) {
        if (!platform::vmem_query(a, &q, end - a) || q.size == 0) break;
        // A region may reach past the range on either side, so it is clipped before protecting.
        uint64_t lo = std::max(q.base, a), hi = std::min(q.base + q.size, end);
        if (q.state == platform::PageState::committed && !q.guard &&
            q.prot == platform::PageProt::read_write &&
            platform::vmem_protect(lo, hi - lo, platform::PageProt::read))
            record.runs.emplace_back(lo, hi);
    }
}

void thaw_range(FreezeRecord& record) {
    if (record.slot >= 0) {
        {
            std::unique_lock<std::shared_mutex> lock(ww::page_protection_lock());
            std::vector<uint8_t> armed;
            for (auto [a, b] : record.runs) {
                // A page the watch armed while the range was frozen must stay read-only, or its
                // armed bit would lie and CPU writes to it would go unseen.
                ww::mark_armed_pages(a, (b - a) / kPage, armed);
                const std::vector<uint8_t>& keep = armed;
                for (uint64_t p = 0; p < keep.size();) {
                    if (keep[p]) {
                        ++p;
                        continue;
                    }
                    uint64_t q = p;
                    while (q < keep.size() && !keep[q])
                        ++q;
                    platform::vmem_protect(a + p * kPage, (q - p) * kPage, platform::PageProt::read_write);
                    p = q;
                }
            }
        }
        RangeSlot& s = freeze_slots()[record.slot];
        // end goes first: take_slot claims a slot by its zero begin, so in the reverse order this
        // store could wipe a new owner's end.
        s.end.store(0);
        s.begin.store(0);
        freeze_active().fetch_sub(1);
        freeze_ends().fetch_add(1);
        record.slot = -1;
    }
    record.runs.clear();
}

} // namespace zelk::mem
