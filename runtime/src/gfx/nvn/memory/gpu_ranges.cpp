// The GPU range list. Readers on any thread answer from a few atomics (count, bounds,
// generation) and a thread-local sorted snapshot with a page filter; only a rebuild locks.
#include "gfx/nvn/memory/gpu_ranges.h"

#include "gfx/nvn/memory/mirror_state.h"
#include "guest/write_watch.h"

#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_copies.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace zelk::nvn {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kFilterPages = 8192;
// 512 words of 64 bits make 32768 filter bits, which is why the filter takes the top 15 bits of a
// page's hash: 9 choose the word and 6 the bit.
constexpr size_t kFilterWords = 512;
constexpr uint64_t kNoIndex = ~0ull;

// The mutex guards entries, index and the writes to the recent ring. The atomics let readers
// reject a range or notice a stale snapshot without the lock. The initial bounds (lowest all ones,
// highest 0) describe an empty list.
struct RangeList {
    std::mutex mutex;
    std::vector<GpuRange> entries;
    std::atomic<uint64_t> generation{0};
    std::atomic<uint64_t> lowest{~0ull};
    std::atomic<uint64_t> highest{0};
    std::atomic<uint64_t> count{0};
    // Hints from a hash of address and size to a position in entries. Erasing entries shifts
    // positions without updating the hints, so a hint must be checked before it is used.
    std::array<uint64_t, 64> index;
    std::array<RecentRange, kRecentRanges> recent{};
    uint64_t recent_counter = 0;
    GpuWriteStats stats;
    RangeList() { index.fill(kNoIndex); }
};

RangeList& list() {
    static RangeList l;
    return l;
}

// One thread's copy of the page-rounded ranges, sorted by start. The initial generation of all
// ones differs from the list's initial 0, so the first query that gets as far as the snapshot
// builds it.
struct Snapshot {
    uint64_t generation = ~0ull;
    // max_end[i] is the largest end among ranges 0 to i, so one lookup tells whether any of them
    // reaches past an address.
    std::vector<uint64_t> starts, ends, max_end;
    std::vector<uint64_t> filter; // empty: disabled
};
thread_local Snapshot t_snapshot;

uint64_t page_down(uint64_t a) {
    return a & ~(kPage - 1);
}
// Saturates at all ones instead of wrapping to 0 for addresses in the last page; 0x1001 gives
// 0x2000.
uint64_t page_up(uint64_t a) {
    return a > ~0ull - (kPage - 1) ? ~0ull : (a + kPage - 1) & ~(kPage - 1);
}
uint64_t filter_hash(uint64_t page) {
    return page * kGolden;
}

// Under the mutex.
void bump_and_note(RangeList& l, uint64_t address, uint64_t size) {
    const uint64_t g = l.generation.fetch_add(1, std::memory_order_release) + 1;
    l.recent[l.recent_counter++ % kRecentRanges] = {g, page_down(address), page_up(address + size)};
}

// The count is stored last with release order. A reader that loads it with acquire then sees
// bounds at least as new as that count.
void store_bounds(RangeList& l) {
    uint64_t lo = ~0ull, hi = 0;
    for (const GpuRange& e : l.entries) {
        lo = std::min(lo, e.address);
        hi = std::max(hi, e.address + e.size);
    }
    l.lowest.store(lo, std::memory_order_relaxed);
    l.highest.store(hi, std::memory_order_relaxed);
    l.count.store(l.entries.size(), std::memory_order_release);
}

// Takes in entries that have no copy-back recorded, or that were armed again after one. Runs on
// the reading thread and takes the list mutex, so the caller must not hold it.
void rebuild(RangeList& l, Snapshot& s) {
    std::lock_guard<std::mutex> lock(l.mutex);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const GpuRange& e : l.entries)
        if (e.copyback_serial == 0 || e.active)
            ranges.emplace_back(page_down(e.address), page_up(e.address + e.size));
    std::sort(ranges.begin(), ranges.end());
    s.starts.clear();
    s.ends.clear();
    s.max_end.clear();
    uint64_t running = 0;
    for (auto [a, b] : ranges) {
        s.starts.push_back(a);
        s.ends.push_back(b);
        // A long early range can outlast later ones: for [0x1000, 0x9000) and [0x2000, 0x3000)
        // both max_end values are 0x9000.
        running = std::max(running, b);
        s.max_end.push_back(running);
    }
    s.filter.assign(kFilterWords, 0);
    // Beyond 8192 pages the filter is dropped and queries go straight to the binary search. Up to
    // there at most a quarter of its bits are set, so it still rejects well. Pages shared by two
    // ranges count twice.
    uint64_t total = 0;
    for (auto [a, b] : ranges) {
        total += (b - a) / kPage;
        if (total > kFilterPages) {
            s.filter.clear();
            break;
        }
        for (uint64_t p = a / kPage; p < b / kPage; ++p) {
            const uint64_t h = filter_hash(p);
            s.filter[h >> 55] |= 1ull << ((h >> 49) & 63);
        }
    }
    // A relaxed load is enough because the generation is advanced under this same mutex while
    // entries change.
    s.generation = l.generation.load(std::memory_order_relaxed);
}

// Translates a guest address to its pool's host storage and then to an offset inside the span of
// the pool's GPU plan. Returns null, with offset untouched, when there is no pool, no plan, or the
// address falls outside the span.
nvn::PoolGpu* plan_of(uint64_t address, uint64_t* offset) {
    const PoolHit hit = pool_lookup(address);
    if (!hit.pool || !hit.pool->gpu) return nullptr;
    nvn::PoolGpu* plan = hit.pool->gpu;
    const uint64_t host = hit.pool->storage + hit.offset;
    // The first test must come first: with host below base the subtraction would wrap to a huge
    // value.
    if (host < plan->base || host - plan->base >= plan->span) return nullptr;
    *offset = host - plan->base;
    return plan;
}

} // namespace

std::mutex& compute_out_mutex() {
    return list().mutex;
}
std::vector<GpuRange>& gpu_ranges() {
    return list().entries;
}
size_t gpu_ranges_count() {
    return size_t(list().count.load(std::memory_order_acquire));
}
uint64_t gpu_ranges_generation() {
    return list().generation.load(std::memory_order_acquire);
}
const RecentRange* recent_ranges(uint64_t* counter) {
    if (counter) *counter = list().recent_counter;
    return list().recent.data();
}

// Works word by word with a mask for each. For bits 60 to 70, word 0 gets bits 60 to 63 and word 1
// gets bits 0 to 6. An inverted range changes nothing.
void set_page_bits(uint64_t* words, uint64_t first, uint64_t last, bool set) {
    if (last < first) return;
    for (uint64_t w = first / 64; w <= last / 64; ++w) {
        const uint64_t lo = w == first / 64 ? first % 64 : 0;
        const uint64_t hi = w == last / 64 ? last % 64 : 63;
        // hi of 63 is handled apart because shifting a 64-bit value by 64 is undefined.
        const uint64_t mask = (hi == 63 ? ~0ull : (1ull << (hi + 1)) - 1) & ~((1ull << lo) - 1);
        std::atomic_ref<uint64_t> word(words[w]);
        const uint64_t now = word.load(std::memory_order_acquire);
        // The atomic write is skipped when the bits already have the wanted state, which spares
        // other threads needless cache traffic.
        if (set && (now & mask) != mask) word.fetch_or(mask, std::memory_order_acq_rel);
        if (!set && (now & mask)) word.fetch_and(~mask, std::memory_order_acq_rel);
    }
}

// An entry is identified by address, size and owner together; the same address with another size
// becomes a second entry. False means either that a new entry was added or that the input was
// rejected (size 0 or a pool reference that does not cover).
bool register_compute_out(uint64_t address, uint64_t size, VkBuffer src, uint64_t src_offset,
                          const nvn::BufRef& pool, uint64_t serial) {
    if (size == 0 || !pool.covers) return false;
    uint64_t offset = 0;
    nvn::PoolGpu* plan = plan_of(address, &offset);
    // Without a mirror the owner stays null: the range is still listed, but no page bits are kept
    // for it.
    nvn::MirrorRecord* owner = plan ? plan->mirror : nullptr;
    RangeList& l = list();
    std::lock_guard<std::mutex> lock(l.mutex);
    const uint64_t h = (((size * kGolden) >> 40) ^ (address >> 8));
    uint64_t& slot = l.index[h & 63];
    auto same = [&](const GpuRange& e) { return e.address == address && e.size == size && e.owner == owner; };
    size_t match = kNoIndex;
    // The hint may point past the end or at another entry after erasures, so both are checked; the
    // scan below repairs it.
    if (slot < l.entries.size() && same(l.entries[slot])) {
        match = slot;
    } else {
        for (size_t i = 0; i < l.entries.size(); ++i)
            if (same(l.entries[i])) {
                match = slot = i;
                break;
            }
    }
    if (match != kNoIndex) {
        GpuRange& e = l.entries[match];
        // A snapshot rebuilt after the copy-back was recorded leaves this range out. The new
        // generation makes readers rebuild and see it again.
        if (e.copyback_serial && !e.active) bump_and_note(l, address, size);
        e.active = 1;
        // An unknown serial keeps the one from the earlier write.
        if (serial) e.write_serial = serial;
        e.src_buffer = src;
        e.src_offset = src_offset;
        e.dst_buffer = pool.buffer;
        e.dst_offset = pool.offset;
        if (owner && !owner->compute_out.empty())
            set_page_bits(owner->compute_out.data(), e.first_page, e.last_page, true);
        return true;
    }
    GpuRange e;
    e.address = address;
    e.size = size;
    e.owner = owner;
    if (owner && owner->pages) {
        e.first_page = offset >> 12;
        // The last page is that of the last byte, clamped to the mirror. Offset 0x1800 with size
        // 0x1000 ends at 0x27FF, so the pages are 1 to 2.
        e.last_page = std::min(owner->pages - 1, (offset + size - 1) >> 12);
        if (!owner->compute_out.empty())
            set_page_bits(owner->compute_out.data(), e.first_page, e.last_page, true);
    }
    e.src_buffer = src;
    e.src_offset = src_offset;
    e.dst_buffer = pool.buffer;
    e.dst_offset = pool.offset;
    e.active = 1;
    e.write_serial = serial;
    slot = l.entries.size();
    l.entries.push_back(e);
    bump_and_note(l, address, size);
    store_bounds(l);
    return false;
}

// Works in two passes: all entries are erased first, then the pages of the erased ones are checked
// against the survivors. Doing both at once would let an entry that is about to go keep a page's
// bit set.
void drop_pool_ranges(std::vector<size_t> indexes) {
    RangeList& l = list();
    std::sort(indexes.begin(), indexes.end());
    // A repeated index would erase the neighbour that moved into the freed position.
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    struct Lost {
        nvn::MirrorRecord* owner;
        uint64_t first, last;
    };
    std::vector<Lost> lost;
    // Erasing from the highest index down keeps the lower ones valid: for 2 and 5, entry 5 goes
    // first and entry 2 has not moved.
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
        if (*it >= l.entries.size()) continue;
        const GpuRange& e = l.entries[*it];
        if (e.owner) lost.push_back({e.owner, e.first_page, e.last_page});
        l.entries.erase(l.entries.begin() + static_cast<ptrdiff_t>(*it));
    }
    // A page keeps its compute-output bit while another entry of its mirror still covers it;
    // guard pages that no retained entry covers are opened again.
    for (const Lost& x : lost) {
        // Only a PoolMirror has a watch and guard bits; for another kind of owner this is null and
        // just the compute-output bits are cleared.
        auto* mirror = dynamic_cast<PoolMirror*>(x.owner);
        for (uint64_t p = x.first; p <= x.last; ++p) {
            bool covered = false, retained = false;
            for (const GpuRange& e : l.entries)
                if (e.owner == x.owner && e.first_page <= p && p <= e.last_page) {
                    covered = true;
                    retained = retained || e.retained;
                }
            if (!covered && !x.owner->compute_out.empty())
                set_page_bits(x.owner->compute_out.data(), p, p, false);
            if (retained || !mirror || !mirror->watch || p >= mirror->watch->pages) continue;
            // Word p / 64, bit p % 64: the page is released only if its guard bit is set.
            if (mirror->watch->guard[p >> 6].load(std::memory_order_acquire) >> (p & 63) & 1)
                mem::ww::release_guard_page(mirror->watch->base + p * kPage);
            set_page_bits(mirror->compute_guard.data(), p, p, false);
        }
    }
    if (!indexes.empty()) l.generation.fetch_add(1, std::memory_order_release);
    store_bounds(l);
}

void drop_all_pool_ranges() {
    RangeList& l = list();
    std::lock_guard<std::mutex> lock(l.mutex);
    std::vector<size_t> all(l.entries.size());
    for (size_t i = 0; i < all.size(); ++i) {
        l.entries[i].retained = 0;
        all[i] = i;
    }
    drop_pool_ranges(std::move(all));
    // Advances the generation even if the list was already empty, a case in which drop_pool_ranges
    // leaves it alone.
    l.generation.fetch_add(1, std::memory_order_release);
}

// Runs its tests from cheapest to dearest: count, bounds, generation, page filter, binary search.
// Work is in whole pages, so a range that merely shares a page with held output also gives true.
bool overlaps_gpu_pools(uint64_t address, uint64_t size) {
    RangeList& l = list();
    if (size == 0 || l.count.load(std::memory_order_acquire) == 0) return false;
    const uint64_t end = address > ~0ull - size ? ~0ull : page_up(address + size);
    const uint64_t start = page_down(address);
    if (page_down(l.lowest.load(std::memory_order_relaxed)) >= end) return false;
    const uint64_t highest = l.highest.load(std::memory_order_relaxed);
    // highest is not rounded to a page, so a full page of slack is added. A range just above may
    // pass this test and is then settled by the search. The first condition keeps the addition
    // from wrapping.
    if (highest <= ~0ull - kPage && start >= highest + kPage) return false;
    Snapshot& s = t_snapshot;
    if (s.generation != l.generation.load(std::memory_order_acquire)) rebuild(l, s);
    // Used for at most 16 pages. A clear bit proves a page is not held; a set bit may be a hash
    // collision, so a hit still goes on to the search.
    if (end - start <= 64 * 1024 && !s.filter.empty()) {
        bool any = false;
        for (uint64_t p = start / kPage; p < end / kPage && !any; ++p) {
            const uint64_t h = filter_hash(p);
            any = s.filter[h >> 55] & (1ull << ((h >> 49) & 63));
        }
        if (!any) return false;
    }
    // Counts the ranges that start before end; the query overlaps one of them exactly when their
    // largest end lies past start. With [0x1000, 0x9000) and [0x2000, 0x3000), the query [0x5000,
    // 0x6000) gives 2, and 0x5000 is below 0x9000.
    const size_t before =
        static_cast<size_t>(std::lower_bound(s.starts.begin(), s.starts.end(), end) - s.starts.begin());
    if (before == 0) return false;
    return start < s.max_end[before - 1];
}

// Locks the list mutex, so it must not be called with compute_out_mutex held. Entries whose
// copy-back is recorded but not yet dropped count too.
bool holds_compute_out(VkBuffer buffer) {
    RangeList& l = list();
    std::lock_guard<std::mutex> lock(l.mutex);
    return std::any_of(l.entries.begin(), l.entries.end(),
                       [&](const GpuRange& e) { return e.src_buffer == buffer; });
}

bool is_compute_out_target(VkBuffer buffer) {
    RangeList& l = list();
    std::lock_guard<std::mutex> lock(l.mutex);
    return std::any_of(l.entries.begin(), l.entries.end(),
                       [&](const GpuRange& e) { return e.dst_buffer == buffer; });
}

// Moves the pages to the GPU-written state and takes back any pending wish to refresh them. Ranges
// outside a mirrored pool are ignored and not counted in the statistics.
bool mark_gpu_written(uint64_t address, uint64_t size, uint32_t kind) {
    if (size == 0 || mirror_count() == 0) return false;
    uint64_t offset = 0;
    PoolMirror* m = mirror_of(plan_of(address, &offset));
    if (!m || !m->pages) return false;
    const uint64_t first = offset >> 12;
    const uint64_t last = std::min((offset + size - 1) >> 12, m->pages - 1);
    if (first > last) return false;
    GpuWriteStats& st = list().stats;
    st.calls[kind % 6] += 1;
    st.pages[kind % 6] += last - first + 1;
    bool was_valid = false;
    if (mem::ww::WatchRegion* w = m->watch; w && first < w->pages) {
        // The watch may cover fewer pages than the mirror, so the range is clamped again to its
        // size.
        const uint64_t n = std::min(last, w->pages - 1) - first + 1;
        // Must be read before the valid bits are cleared, as it is the return value.
        was_valid = mem::ww::any_bit_in_range(w->valid.get(), first, n);
        clear_valid_pages(w, first, n);
    }
    for (uint64_t p = first; p <= last; ++p) {
        set_bit(m->gpu_written, p);
        clear_bit(m->wanted, p);
        clear_bit(m->queued, p);
    }
    return was_valid;
}

const GpuWriteStats& gpu_write_stats() {
    return list().stats;
}

} // namespace zelk::nvn
