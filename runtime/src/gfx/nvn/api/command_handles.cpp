// The command handle registry. One mutex guards both maps; forgetting a handle may destroy its
// list there (a list's destructor takes no registry lock).
#include "gfx/nvn/api/command_handles.h"

#include "core/metrics.h"

#include <map>
#include <unordered_map>

namespace zelk::nvn {
namespace {

// The registry's own reference keeps the list alive, and the copied bounds let its region be found
// again when the handle is forgotten.
struct Entry {
    Ref<CmdList> list;
    uint64_t start = 0;
    uint64_t end = 0;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<uint64_t, Entry> handles{8};
    // Ordered by start so overlaps can be found by search. It holds only non-empty regions, and no
    // two of them overlap, because register_handle displaces older ones first.
    std::map<uint64_t, uint64_t> regions; // region start -> handle
    std::atomic<uint64_t> next{kFirstHandle};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> finalized{0};
};

Registry& registry();

// "nvn.handles", "nvn.handle_regions", "nvn.handles_unbacked", "nvn.handles_finalized".
struct HandleGauges {
    HandleGauges() {
        // The first three readings go through handle_counts, which locks the registry, so gauges
        // must not be read with that mutex held.
        register_gauge("nvn.handles", [] { return handle_counts().handles; });
        register_gauge("nvn.handle_regions", [] { return handle_counts().regions; });
        register_gauge("nvn.handles_unbacked", [] { return handle_counts().unbacked; });
        register_gauge("nvn.handles_finalized", [] {
            return static_cast<int64_t>(registry().finalized.load(std::memory_order_relaxed));
        });
    }
    ~HandleGauges() {
        for (const char* n :
             {"nvn.handles", "nvn.handle_regions", "nvn.handles_unbacked", "nvn.handles_finalized"})
            unregister_gauge(n);
    }
};

Registry& registry() {
    static Registry r;
    // Built after the registry and so destroyed before it, which unregisters the gauges while the
    // data they read still exists.
    static HandleGauges gauges;
    return r;
}

// The registry and its gauges exist from start-up.
const bool g_registry_made = (registry(), true);

} // namespace

std::mutex& handle_registry_mutex() {
    return registry().mutex;
}

bool region_unbacked(uint64_t start, uint64_t end) {
    return start >= kSyntheticRegionBase || start >= end;
}

uint64_t register_handle(Ref<CmdList>&& list) {
    Registry& r = registry();
    // Handles step by 8 from 0x1000, so the second is 0x1008. The atomic counter keeps them unique
    // before the mutex is taken.
    const uint64_t handle = r.next.fetch_add(8, std::memory_order_relaxed);
    list->handle = handle;
    const uint64_t start = list->region_start, end = list->region_end;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (start < end) {
        // Since stored regions do not overlap, only the nearest one starting before this region
        // can reach into it. With [0x100, 0x200) and [0x200, 0x300) stored, a new [0x180, 0x280)
        // finds 0x200, steps back to 0x100 and displaces both.
        auto it = r.regions.lower_bound(start);
        if (it != r.regions.begin()) {
            auto before = std::prev(it);
            auto e = r.handles.find(before->second);
            if (e != r.handles.end() && e->second.end > start) it = before;
        }
        // The handles are gathered first because forgetting one erases its region, which would
        // invalidate the iterator walking the map.
        std::vector<uint64_t> displaced;
        for (; it != r.regions.end() && it->first < end; ++it)
            displaced.push_back(it->second);
        for (uint64_t h : displaced)
            forget_command_handle(h);
        r.regions[start] = handle;
    }
    r.handles.try_emplace(handle, Entry{std::move(list), start, end});
    return handle;
}

// The reference is copied under the lock, so the list outlives a later forget for as long as the
// caller keeps it.
Ref<CmdList> lookup_handle(uint64_t handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handles.find(handle);
    if (it == r.handles.end()) {
        r.failed.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    it->second.list->lookups.fetch_add(1, std::memory_order_relaxed);
    return it->second.list;
}

// Takes no lock because register_handle and forget_if_unbacked call it with the mutex held, and
// locking it twice would deadlock. An unknown handle is ignored.
void forget_command_handle(uint64_t handle) {
    Registry& r = registry();
    auto it = r.handles.find(handle);
    if (it == r.handles.end()) return;
    if (it->second.start < it->second.end) {
        auto reg = r.regions.find(it->second.start);
        // The region is erased only if it still belongs to this handle, so another handle's entry
        // at the same start survives.
        if (reg != r.regions.end() && reg->second == handle) r.regions.erase(reg);
    }
    // Drops the registry's reference; the list is destroyed here unless someone else holds one.
    r.handles.erase(it);
}

void forget_if_unbacked(uint64_t handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handles.find(handle);
    if (it != r.handles.end() && region_unbacked(it->second.start, it->second.end))
        forget_command_handle(handle);
}

// Handles come out in order of region start. A region that begins before the range but reaches
// into it is left out: for [0x200, 0x300), one at [0x180, 0x280) is not listed.
std::vector<uint64_t> handles_starting_in(uint64_t begin, uint64_t end) {
    Registry& r = registry();
    std::vector<uint64_t> out;
    for (auto it = r.regions.lower_bound(begin); it != r.regions.end() && it->first < end; ++it)
        out.push_back(it->second);
    return out;
}

void count_handle_finalized() {
    registry().finalized.fetch_add(1, std::memory_order_relaxed);
}

uint64_t failed_handle_lookups() {
    return registry().failed.load(std::memory_order_relaxed);
}

// Takes the mutex, so it must not be called with it held. Counting the unbacked ones walks every
// handle on each call.
HandleCounts handle_counts() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    HandleCounts c{static_cast<int64_t>(r.handles.size()), static_cast<int64_t>(r.regions.size()), 0,
                   static_cast<int64_t>(r.finalized.load(std::memory_order_relaxed))};
    for (const auto& [h, e] : r.handles)
        if (region_unbacked(e.start, e.end)) ++c.unbacked;
    return c;
}

} // namespace zelk::nvn
