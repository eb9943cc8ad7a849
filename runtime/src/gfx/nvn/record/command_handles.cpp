// The command handle registry and handle regions. One mutex guards both maps; forgetting a
// handle may destroy its list there (a list's destructor takes no registry lock).
#include "gfx/nvn/record/command_handles.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/record/command_buffer.h"

#include <map>
#include <set>
#include <unordered_map>

namespace zelk::nvn {
namespace {

// Maps handle numbers to finished lists and keeps a second, ordered map of the address ranges
// those lists stand for. register_handle first removes older handles whose range the new one
// overlaps, so the ranges in the ordered map never overlap each other, and its search relies on
// that. Lookups hand out references, so a list outlives its handle while someone still uses it.
// The window functions below supply ranges for commands that have no game memory, and
// compute_handle_region must run before registration, which reads the range from the list.
struct Entry {
    Ref<CmdList> list;
    uint64_t start = 0;
    uint64_t end = 0;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<uint64_t, Entry> handles{8};
    // Holds non-empty ranges only; a handle with an empty range is found in the handles map alone.
    std::map<uint64_t, uint64_t> regions; // region start -> handle
    // The counters are atomic because they are raised or read without the mutex in places, such as
    // count_handle_finalized and failed_handle_lookups.
    std::atomic<uint64_t> next{kFirstHandle};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> finalized{0};
};

Registry& registry();

// "nvn.handles", "nvn.handle_regions", "nvn.handles_unbacked", "nvn.handles_finalized".
struct HandleGauges {
    HandleGauges() {
        // Each reading takes the registry mutex through handle_counts, so gauges must not be read
        // by a thread that holds it.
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
    // Made after the registry and so destroyed before it: the gauges are unregistered while the
    // registry they read still exists.
    static HandleGauges gauges;
    return r;
}

// The registry and its gauges exist from start-up.
const bool g_registry_made = (registry(), true);

// Window numbers of live command buffers: numbers of destroyed buffers are used again first,
// so that no two live buffers share a window however many were made.
struct WindowNumbers {
    // Separate from the registry mutex; nothing here takes another registry lock while holding it.
    std::mutex mutex;
    std::set<uint64_t> free;
    uint64_t next = 1; // 0 is "none"
    bool warned = false;
};
WindowNumbers& window_numbers() {
    static WindowNumbers w;
    return w;
}

uint64_t take_window_number() {
    WindowNumbers& w = window_numbers();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Returned numbers are used up before next grows, so next rises past the window count only
    // when that many buffers hold a number at once.
    if (!w.free.empty()) {
        uint64_t n = *w.free.begin();
        w.free.erase(w.free.begin());
        return n;
    }
    if (w.next > kSyntheticWindows && !w.warned) {
        w.warned = true;
        log_message(LOG_WARN, "nvn",
                    "more than %llu command buffers without command memory are alive: their synthetic handle "
                    "windows are shared",
                    static_cast<unsigned long long>(kSyntheticWindows));
    }
    return w.next++;
}

} // namespace

// Exposed so that a caller can hold it across handles_starting_in and forget_command_handle. It is
// not recursive: register_handle, lookup_handle, forget_if_unbacked and handle_counts lock it
// themselves and must not be called under it.
std::mutex& handle_registry_mutex() {
    return registry().mutex;
}

bool region_unbacked(uint64_t start, uint64_t end) {
    // Synthetic ranges lie at or above the base; an empty range stands for no memory at all.
    return start >= kSyntheticRegionBase || start >= end;
}

uint64_t register_handle(Ref<CmdList>&& list) {
    Registry& r = registry();
    // Handles run 0x1000, 0x1008, 0x1010 and so on. Relaxed order is enough, since only uniqueness
    // matters here and the mutex publishes the list.
    const uint64_t handle = r.next.fetch_add(8, std::memory_order_relaxed);
    list->handle = handle;
    // Read before the list is moved into its entry, after which the reference is no longer usable.
    const uint64_t start = list->region_start, end = list->region_end;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (start < end) {
        // lower_bound finds ranges starting at or after the new start. As stored ranges do not
        // overlap, only the one just before can reach in: with [0x100, 0x200) stored and [0x180,
        // 0x280) new, its end 0x200 is above 0x180, so the scan begins there.
        auto it = r.regions.lower_bound(start);
        if (it != r.regions.begin()) {
            auto before = std::prev(it);
            auto e = r.handles.find(before->second);
            if (e != r.handles.end() && e->second.end > start) it = before;
        }
        // Collected first because forgetting a handle erases its region and would invalidate the
        // iterator of the scan.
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

Ref<CmdList> lookup_handle(uint64_t handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handles.find(handle);
    if (it == r.handles.end()) {
        r.failed.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    it->second.list->lookups.fetch_add(1, std::memory_order_relaxed);
    // The reference is copied under the mutex, so a handle forgotten right afterwards cannot
    // destroy the list under the caller.
    return it->second.list;
}

void forget_command_handle(uint64_t handle) {
    Registry& r = registry();
    auto it = r.handles.find(handle);
    if (it == r.handles.end()) return;
    if (it->second.start < it->second.end) {
        auto reg = r.regions.find(it->second.start);
        // The region is removed only while it still names this handle, so a range since taken over
        // by another handle is kept.
        if (reg != r.regions.end() && reg->second == handle) r.regions.erase(reg);
    }
    // Drops the registry's reference; the list dies here unless a lookup still holds one.
    r.handles.erase(it);
}

void forget_if_unbacked(uint64_t handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handles.find(handle);
    // Calls the variant that takes no lock, since the mutex is already held.
    if (it != r.handles.end() && region_unbacked(it->second.start, it->second.end))
        forget_command_handle(handle);
}

std::vector<uint64_t> handles_starting_in(uint64_t begin, uint64_t end) {
    Registry& r = registry();
    std::vector<uint64_t> out;
    // Selects by start alone: a region that begins before begin and reaches into the range is not
    // given. The result is a copy, so the caller can forget handles while walking it.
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

HandleCounts handle_counts() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    HandleCounts c{static_cast<int64_t>(r.handles.size()), static_cast<int64_t>(r.regions.size()), 0,
                   static_cast<int64_t>(r.finalized.load(std::memory_order_relaxed))};
    // Unbacked handles are counted by a walk over the whole map, so a reading costs time in
    // proportion to the registered handles.
    for (const auto& [h, e] : r.handles)
        if (region_unbacked(e.start, e.end)) ++c.unbacked;
    return c;
}

void compute_handle_region(CommandBuffer& cb, CmdList& list) {
    // Commands that never reached the game's memory (none given, or spilled to host) stand
    // for a range of the buffer's own synthetic window.
    if (cb.start_unbacked || cb.command_on_host || !cb.command_base) {
        if (!cb.window_number) {
            cb.window_number = take_window_number();
            cb.synthetic_base = kSyntheticRegionBase |
                                (((cb.window_number - 1) & (kSyntheticWindows - 1)) << kSyntheticWindowShift);
        }
        // At least 1 MiB, or the size of the last command chunk when that is larger. The length is
        // held between 1 and this window, so the range is never empty and fits after a restart at
        // offset 0.
        const uint64_t window = cb.command_size > kMinSyntheticWindow ? cb.command_size : kMinSyntheticWindow;
        const uint64_t used = list.command_memory > 1 ? list.command_memory : 1;
        const uint64_t length = used < window ? used : window;
        if (cb.synthetic_offset + length > window) cb.synthetic_offset = 0;
        list.region_start = cb.synthetic_base + cb.synthetic_offset;
        list.region_end = list.region_start + length;
        cb.synthetic_offset += length;
        return;
    }
    const uint64_t current = cb.command_base + cb.command_used;
    if (cb.command_chunks_added == cb.start_chunk_count) {
        list.region_start = cb.start_address;
        // The end is at least one byte past the start, so a recording without commands still gets
        // a range that register_handle enters in the region map.
        list.region_end = current > cb.start_address + 1 ? current : cb.start_address + 1;
    } else if (cb.start_address < cb.start_chunk_end) {
        list.region_start = cb.start_address;
        list.region_end = cb.start_chunk_end;
    } else {
        list.region_start = cb.command_base;
        list.region_end = current > cb.command_base + 1 ? current : cb.command_base + 1;
    }
}

void release_synthetic_window(uint64_t number) {
    // 0 marks a buffer that never needed a window; putting it in the set would later hand out
    // "none" as a number.
    if (!number) return;
    WindowNumbers& w = window_numbers();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.free.insert(number);
}

} // namespace zelk::nvn
