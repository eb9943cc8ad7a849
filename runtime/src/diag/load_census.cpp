/*
 * Logs where the process's memory is around each load. load_census decides from the loading
 * detector's calls whether a census is due and names it; take_census then logs the registered
 * lines and the video memory gauges on the calling thread and leaves the slow page walks to a
 * detached thread. The walks queue by ticket, so their lines come out in the order of the
 * censuses. Registered functions are atomics read without a lock, while one mutex guards the load
 * state and the previous counts. That mutex must be free when take_census runs, since a line
 * function that formats through census_items takes it too.
 */
#include "diag/load_census.h"
#include "diag/text_append.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "platform/memory_map.h"
#include "platform/process_counters.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace zelk::diag {

namespace {

constexpr double kMiB = 1048576.0;
// The grain at which heap RAM is shared out among ranges: 16 pages of 4096 bytes.
constexpr uint64_t kUnit = 0x10000;
// Only a region wholly inside this span counts as guest memory in count_outside.
constexpr uint64_t kGuestBegin = 0x7000000000ull, kGuestEnd = 0x8000000000ull;

struct CensusState {
    std::mutex lock;
    std::map<std::string, std::pair<int64_t, int64_t>> previous; // "line/label" -> count, bytes
    // Advances when the census after a load is taken, not when the load starts.
    uint32_t loads_done = 0;
    // The present from which the "loaded" census may run; 0 means none is pending.
    uint64_t due_present = 0;
    std::atomic<CensusLineFn> lines[size_t(CensusLine::count)] = {};
    std::atomic<CensusRangesFn> ranges{nullptr};
    // The page walks run one at a time, in the order their censuses were taken.
    std::mutex walk_lock;
    std::condition_variable walk_turn;
    std::atomic<uint64_t> walks_taken{0}; // taken without walk_lock, which a walk holds
    // Guarded by walk_lock; equals the ticket of the walk whose turn it is.
    uint64_t walks_done = 0;
};

CensusState& census_state() {
    static CensusState* s = new CensusState; // detached census threads may outlive statics
    return *s;
}

// A gauge that is not in the snapshot reads 0, so its figure in the line is 0 too.
int64_t gauge(const std::vector<std::pair<std::string, int64_t>>& gauges, const char* name) {
    for (const auto& [n, v] : gauges)
        if (n == name) return v;
    return 0;
}

void log_line(const std::string& label, const std::string& text) {
    log_message(LOG_INFO, "nvn.census", "%s: %s", label.c_str(), text.c_str());
}

// The acquire load pairs with the release store in set_census_line. A line with no function, or
// with an empty text, leaves no trace in the log.
void given_line(CensusLine which, const std::string& label) {
    if (CensusLineFn fn = census_state().lines[size_t(which)].load(std::memory_order_acquire)) {
        const std::string text = fn();
        if (!text.empty()) log_line(label, text);
    }
}

// Pages of [begin, end) in RAM, in 2048-unit chunks with a pause between them.
uint64_t resident_bytes(uint64_t begin, uint64_t end, bool* sampled, bool background) {
    uint64_t bytes = 0;
    std::vector<uint8_t> pages;
    for (uint64_t at = begin; at < end;) {
        // 2048 units are 128 MiB, so one query covers at most 32768 pages.
        const uint64_t chunk = std::min(end - at, 2048 * kUnit);
        if (!platform::pages_in_ram(at, chunk / 4096, pages)) {
            if (sampled) *sampled = false;
            // A failed query throws away what was counted so far, so the result is never a partial
            // sum.
            return 0;
        }
        for (uint8_t p : pages)
            bytes += p ? 4096 : 0;
        at += chunk;
        // No pause follows the last chunk, so a region of up to 128 MiB costs no sleep.
        if (at < end)
            background ? std::this_thread::sleep_for(std::chrono::milliseconds(1))
                       : std::this_thread::yield();
    }
    return bytes;
}

// Bytes of each 64 KiB unit of [begin, end) in RAM (every page counted); the total, or 0 with
// sampled cleared when the query fails.
uint64_t unit_residency(uint64_t begin, uint64_t end, std::vector<uint32_t>& unit_ram, bool* sampled) {
    // The extra unit gives a partial last unit its slot and keeps the vector non-empty for an
    // empty range; 1 MiB gives 17 entries.
    unit_ram.assign((end - begin) / kUnit + 1, 0);
    uint64_t total = 0;
    std::vector<uint8_t> pages;
    for (uint64_t at = begin; at < end;) {
        const uint64_t chunk = std::min(end - at, 2048 * kUnit);
        if (!platform::pages_in_ram(at, chunk / 4096, pages)) {
            *sampled = false;
            // Clears the chunks already counted, so that the shares taken from these units agree
            // with the total of 0.
            unit_ram.assign(unit_ram.size(), 0);
            return 0;
        }
        for (size_t i = 0; i < pages.size(); ++i)
            if (pages[i]) {
                // Sixteen pages fall into one unit: page 20 of the first chunk is byte 81920,
                // which lands in unit 1.
                unit_ram[(at - begin + i * 4096) / kUnit] += 4096;
                total += 4096;
            }
        at += chunk;
        if (at < end) std::this_thread::yield();
    }
    return total;
}

// The RAM line's shares of the heap: in RAM per range kind, the pools' sizes per kind, the
// pools outside the heap, and the texture storage's size.
struct HeapShares {
    uint64_t ram[size_t(CensusRangeKind::count)] = {};
    uint64_t size[size_t(CensusRangeKind::count)] = {};
    uint64_t pools_outside = 0;
    // Sums the first four kinds, gpu_only to shader_code, so it depends on their order in the
    // enum. Textures are left out because their storage may lie inside a pool and would count
    // twice.
    uint64_t under_pools() const { return ram[0] + ram[1] + ram[2] + ram[3]; }
};

// Works in two passes: each range first marks the units it touches with its kind, then the RAM of
// each unit is added to the kind that marked it. Overlapping pools therefore never count a unit
// twice. Without a registered function or a heap, all shares are zero.
HeapShares heap_shares(uint64_t begin, uint64_t end, const std::vector<uint32_t>& unit_ram) {
    HeapShares h;
    CensusRangesFn fn = census_state().ranges.load(std::memory_order_acquire);
    if (!fn || end <= begin) return h;
    // Pools and textures mark apart: texture storage inside a pool stays under the pool too.
    constexpr uint8_t kFree = 0xFF;
    std::vector<uint8_t> pool_mark(unit_ram.size(), kFree), texture_mark(unit_ram.size(), kFree);
    for (const CensusRange& r : fn()) {
        const size_t k = size_t(r.kind);
        // Kinds index the arrays of HeapShares, so a value past the last kind must not get
        // through; a size of 0 would make the last-unit calculation below wrong.
        if (k >= size_t(CensusRangeKind::count) || r.size == 0) continue;
        const bool pool = k <= size_t(CensusRangeKind::shader_code);
        // Counted before the bounds check, so a kind's size includes ranges outside the heap,
        // while its RAM does not.
        h.size[k] += r.size;
        // A range that sticks out of the heap at either end counts as outside with its full size
        // and marks no unit.
        if (r.base < begin || r.base + r.size > end) {
            if (pool) h.pools_outside += r.size;
            continue;
        }
        std::vector<uint8_t>& mark = pool ? pool_mark : texture_mark;
        // The last unit is that of the range's last byte. A range of 0x10000 bytes that starts
        // 0x8000 into the heap marks units 0 and 1, and both then count for it in full.
        for (uint64_t u = (r.base - begin) / kUnit;
             u <= (r.base + r.size - 1 - begin) / kUnit && u < mark.size(); ++u)
            mark[u] = static_cast<uint8_t>(k);
    }
    for (size_t u = 0; u < unit_ram.size(); ++u) {
        if (pool_mark[u] != kFree) h.ram[pool_mark[u]] += unit_ram[u];
        if (texture_mark[u] != kFree) h.ram[texture_mark[u]] += unit_ram[u];
    }
    return h;
}

struct OutsideTotals {
    uint64_t ram[4] = {}, committed[4] = {}; // other guest, images, mapped, private
    struct Allocation {
        uint64_t base, ram, committed, reserved;
    };
    std::vector<Allocation> allocations;
    uint64_t pages = 0;
};

// Sorts the regions outside the heap into the four kinds of OutsideTotals and asks for the
// residency of the committed ones, which makes it as slow as the process is large.
OutsideTotals count_outside(uint64_t heap_begin, uint64_t heap_end) {
    OutsideTotals t;
    for (const platform::MemoryRegion& r : platform::list_memory_regions()) {
        // A region that overlaps the heap at all is left out whole.
        if (r.begin < heap_end && r.end > heap_begin) continue; // the heap's own views
        // The guest span is tested first, so an image or mapping inside it counts as guest memory
        // and not under its own kind.
        const size_t kind = r.begin >= kGuestBegin && r.end <= kGuestEnd ? 0
                            : r.kind == platform::RegionKind::image      ? 1
                            : r.kind == platform::RegionKind::mapped     ? 2
                                                                         : 3;
        const uint64_t size = r.end - r.begin;
        if (!r.committed) {
            if (kind == 3) t.allocations.push_back({r.allocation_base, 0, 0, size});
            continue;
        }
        // No failure flag is passed: a region whose query fails adds 0 to RAM but still its full
        // size to the committed bytes. The background pause keeps a long walk from taking a core
        // to itself.
        const uint64_t ram = resident_bytes(r.begin, r.end, nullptr, true);
        t.pages += size / 4096;
        t.ram[kind] += ram;
        t.committed[kind] += size;
        if (kind == 3) t.allocations.push_back({r.allocation_base, ram, size, size});
    }
    return t;
}

} // namespace

// The lock is held over the whole call, as the previous values are read and replaced item by item.
// With 10 items of 20 MiB at one call and 12 of 18 MiB at the next, the second text reads "12 / 18
// MiB (+2 / -2)".
std::string census_items(const std::string& line, const std::vector<CensusItem>& items) {
    CensusState& s = census_state();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        const CensusItem& it = items[i];
        // Creates a zero entry for a new label, which is why the first change equals the value
        // itself.
        auto& prev = s.previous[line + "/" + it.label];
        out +=
            format_text("%s%s %lld / %.0f MiB (%+lld / %+.0f)", i ? ", " : "", it.label.c_str(),
                        static_cast<long long>(it.count), double(it.bytes) / kMiB,
                        static_cast<long long>(it.count - prev.first), double(it.bytes - prev.second) / kMiB);
        // Must follow the formatting, which still needs the old values. A label given twice in one
        // call is compared with its first occurrence.
        prev = {it.count, it.bytes};
    }
    return out;
}

// The function runs on the thread that takes the census; storing null turns the line off.
void set_census_line(CensusLine which, CensusLineFn fn) {
    census_state().lines[size_t(which)].store(fn, std::memory_order_release);
}

// Walks the regions anew at each call, at the same cost as the census line.
uint64_t ram_outside_heap_bytes(uint64_t heap_begin, uint64_t heap_end) {
    const OutsideTotals t = count_outside(heap_begin, heap_end);
    return t.ram[0] + t.ram[1] + t.ram[2] + t.ram[3];
}

void set_census_ranges(CensusRangesFn fn) {
    census_state().ranges.store(fn, std::memory_order_release);
}

// Measures the heap's residency per unit first, then shares those units out among the registered
// ranges. It runs on the walk thread when a census is taken, so the figures are those of the
// walk's time, which may be later than the label's moment.
std::string census_ram() {
    const auto t0 = std::chrono::steady_clock::now();
    platform::ProcessMemory mem;
    platform::read_process_memory(mem);
    // Without a heap the range is empty: the walk asks nothing and every share stays 0.
    const uint64_t heap_begin = mem::kHeapRegionBase,
                   heap_end = heap_begin + (mem::has_heap() ? mem::heap_size() : 0);
    bool sampled = true;
    std::vector<uint32_t> unit_ram;
    const uint64_t in_ram = unit_residency(heap_begin, heap_end, unit_ram, &sampled);
    const HeapShares h = heap_shares(heap_begin, heap_end, unit_ram);
    const auto gauges = snapshot_gauges();
    using K = CensusRangeKind;
    const auto mib = [](uint64_t bytes) { return double(bytes) / kMiB; };
    const auto share = [&](K k) { return std::make_pair(mib(h.ram[size_t(k)]), mib(h.size[size_t(k)])); };
    const auto [gpu_ram, gpu_size] = share(K::gpu_only);
    const auto [cached_ram, cached_size] = share(K::cpu_cached);
    const auto [uncached_ram, uncached_size] = share(K::cpu_uncached);
    const auto [shader_ram, shader_size] = share(K::shader_code);
    // Both texture kinds together make the texture figure; the uploaded part is then printed once
    // more by itself.
    const double texture_ram = mib(h.ram[size_t(K::texture)] + h.ram[size_t(K::uploaded_texture)]);
    const double texture_size = mib(h.size[size_t(K::texture)] + h.size[size_t(K::uploaded_texture)]);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The rest of the heap is what is in RAM less the pools' part: 3000 MiB with 2500 under pools
    // leaves 500. Texture storage outside the pools is thus part of the rest as well. The minimum
    // keeps the unsigned subtraction from wrapping.
    return format_text(
        "RAM: process working set %.0f MiB, private %.0f MiB; game heap %.0f MiB committed, %s%.0f MiB in "
        "RAM; "
        "of it under the game's GPU pools %.0f MiB (in RAM / pool size, MiB: gpu only %.0f of %.0f, cpu "
        "cached %.0f of %.0f, "
        "cpu uncached %.0f of %.0f, shader code %.0f of %.0f; pools outside the heap %.0f), texture storage "
        "%.0f MiB (of %.0f; of "
        "textures whose image is uploaded %.0f), the rest of the heap %.0f MiB; ours: texture preparation "
        "%.0f MiB, "
        "staging ring %.0f MiB, staging past the ring so far %.0f MiB; %.1f ms",
        mib(mem.working_set), mib(mem.private_bytes), mib(mem::has_heap() ? mem::committed_heap_bytes() : 0),
        sampled ? "" : "(not sampled) ", mib(in_ram), mib(h.under_pools()), gpu_ram, gpu_size, cached_ram,
        cached_size, uncached_ram, uncached_size, shader_ram, shader_size, mib(h.pools_outside), texture_ram,
        texture_size, mib(h.ram[size_t(K::uploaded_texture)]),
        mib(in_ram - std::min(in_ram, h.under_pools())), double(gauge(gauges, "tex.prep.bytes")) / kMiB,
        double(gauge(gauges, "staging.ring.bytes")) / kMiB,
        double(gauge(gauges, "staging.overflow.bytes")) / kMiB, ms);
}

std::string census_ram_outside_heap(uint64_t heap_begin, uint64_t heap_end) {
    const auto t0 = std::chrono::steady_clock::now();
    OutsideTotals t = count_outside(heap_begin, heap_end);
    // Largest in RAM first, so that the ten entries listed below are the top ones.
    std::sort(t.allocations.begin(), t.allocations.end(),
              [](const auto& a, const auto& b) { return a.ram > b.ram; });
    std::string largest;
    uint64_t small_count = 0, small_ram = 0;
    size_t listed = 0;
    for (const auto& a : t.allocations) {
        // Lists only entries above 16 MiB in RAM, and at most ten, to bound the length of the
        // line.
        if (a.ram > (16ull << 20) && listed < 10) {
            largest += format_text("%s%.0f/%.0f of %.0f at %llx", listed ? ", " : "", double(a.ram) / kMiB,
                                   double(a.committed) / kMiB, double(a.reserved) / kMiB,
                                   static_cast<unsigned long long>(a.base));
            ++listed;
        }
        if (a.committed < (1ull << 20) && a.committed > 0) {
            ++small_count;
            small_ram += a.ram;
        }
    }
    if (largest.empty()) largest = "none of 16 MiB";
    std::string heaps = "not counted ([diag] census_heaps)";
    // Read once per process, so a later change of the setting has no effect. While it is off, the
    // heap totals are not asked for at all.
    static const bool count_heaps = get_bool("diag", "census_heaps", false);
    platform::HeapTotals h;
    if (count_heaps && platform::process_heap_totals(h))
        heaps = format_text("%llu: %.0f MiB committed, %.0f MiB allocated",
                            static_cast<unsigned long long>(h.heaps), double(h.committed) / kMiB,
                            double(h.allocated) / kMiB);
    size_t private_allocations = 0;
    for (const auto& a : t.allocations)
        private_allocations += a.committed ? 1 : 0;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return format_text(
        "RAM outside the heap, in RAM / committed, MiB (every page counted): other guest memory (modules, "
        "stacks) "
        "%.0f / %.0f, images (the exe, DLLs) %.0f / %.0f, mapped sections (the heap's views for pool imports "
        "among "
        "them) %.0f / %.0f, private %.0f / %.0f in %zu allocations (the largest in RAM, in RAM/committed of "
        "reserved at base: %s; under 1 MiB each: %llu, %.0f in RAM); process heaps %s; %zu addresses sampled "
        "in "
        "%.0f ms",
        double(t.ram[0]) / kMiB, double(t.committed[0]) / kMiB, double(t.ram[1]) / kMiB,
        double(t.committed[1]) / kMiB, double(t.ram[2]) / kMiB, double(t.committed[2]) / kMiB,
        double(t.ram[3]) / kMiB, double(t.committed[3]) / kMiB, private_allocations, largest.c_str(),
        static_cast<unsigned long long>(small_count), double(small_ram) / kMiB, heaps.c_str(),
        size_t(t.pages), ms);
}

// The registered lines run here, on the caller; the RAM lines follow from the walk thread and may
// reach the log after the later lines of the same census. The label tells which census they belong
// to.
void take_census(const std::string& label) {
    given_line(CensusLine::game_pools, label);
    given_line(CensusLine::pool_imports, label);
    given_line(CensusLine::textures, label);
    const uint64_t heap_begin = mem::kHeapRegionBase,
                   heap_end = heap_begin + (mem::has_heap() ? mem::heap_size() : 0);
    // The page walks (the heap's and the rest of RAM) stay off the caller, the render thread:
    // asking the system page by page takes seconds where that query is slow (under Wine).
    CensusState& s = census_state();
    // The ticket is drawn on the caller, so the order is that of the censuses and not of the
    // threads' start. Being atomic, it needs no walk_lock, which would block the caller for as
    // long as a walk runs.
    const uint64_t turn = s.walks_taken.fetch_add(1);
    // Captures by value, since the thread outlives this call and its locals.
    std::thread([label, heap_begin, heap_end, turn] {
        CensusState& s = census_state();
        std::unique_lock<std::mutex> hold(s.walk_lock);
        // Waiting releases walk_lock; once its turn comes, the thread keeps the lock through both
        // walks.
        s.walk_turn.wait(hold, [&] { return s.walks_done == turn; });
        log_line(label, census_ram());
        log_line(label, census_ram_outside_heap(heap_begin, heap_end));
        ++s.walks_done;
        // Wakes all waiting threads, as each waits for its own ticket and a single wake-up could
        // reach the wrong one.
        s.walk_turn.notify_all();
    }).detach();
    const auto g = snapshot_gauges();
    log_line(label,
             format_text(
                 "video memory: images %lld / %.0f MiB, buffers %lld / %.0f MiB (device-local), driver "
                 "allocations %lld / %.0f MiB",
                 static_cast<long long>(gauge(g, "vk.images")), double(gauge(g, "vk.images.bytes")) / kMiB,
                 static_cast<long long>(gauge(g, "vk.buffers")), double(gauge(g, "vk.buffers.bytes")) / kMiB,
                 static_cast<long long>(gauge(g, "vk.memory_allocs")),
                 double(gauge(g, "vk.memory_bytes")) / kMiB));
    given_line(CensusLine::allocator, label);
    // Also read once per process; on unless the setting says otherwise.
    static const bool blocks = get_bool("diag", "census_blocks", true);
    if (blocks) given_line(CensusLine::allocator_blocks, label);
}

// Play resuming at present 5000 sets the due present to 6200, and the first present call from
// there on logs "loaded 1". Another resume before that moves the due present further out.
void load_census(int kind, uint64_t present) {
    const int64_t mode = get_int("diag", "load_census", 1); // settings reads are cached
    if (mode == 0) return;
    CensusState& s = census_state();
    std::string label;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (kind == 2) {
            s.due_present = present + 1200;
            return;
        }
        if (kind == 1) {
            // Uses the next number without taking it, so "load start 1" pairs with "loaded 1". A
            // load whose pending census is dropped leaves its number to the next start.
            label = format_text("load start %u", s.loads_done + 1);
            s.due_present = 0; // a load before the due present drops the pending census
        } else if (kind == 0 && s.due_present && present >= s.due_present) {
            label = format_text("loaded %u", ++s.loads_done);
            s.due_present = 0;
        } else {
            return;
        }
    }
    // Runs after the block above has released the lock, which a line function may need through
    // census_items.
    take_census(label);
}

} // namespace zelk::diag
