/*
 * Drains page-fault events, sorts each by the address it touched and by the module that holds the
 * faulting instruction, and adds it to process-wide counters registered for the hitch report.
 * start_fault_watch opens the event source and starts a thread that drains it about every 2 ms;
 * drain_fault_watch makes the same pass on the caller's thread, and stop_fault_watch joins the
 * thread before a last pass. One mutex guards the event source and the tables, while the counters
 * are relaxed atomics that can be read without it. note_write_fault is separate, with its own
 * lock, tables and log lines.
 */
#include "diag/fault_watch.h"

#include "core/config.h"
#include "core/log.h"
#include "diag/frame_time.h"
#include "diag/stop_signal.h"
#include "platform/fault_events.h"
#include "platform/module_list.h"
#include "platform/thread_info.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zelk::diag {

namespace {

constexpr const char* kCounterNames[kFaultCounterCount] = {
    "pf_seen", "pf_lost",   "pf_heap",      "pf_pool",      "pf_stack",     "pf_image",
    "pf_host", "pf_by_exe", "pf_by_driver", "pf_by_system", "pf_by_kernel", "pf_by_other",
};

std::atomic<uint64_t> g_counters[kFaultCounterCount];

// A hitch counter is read through a plain function without arguments, so each index needs its own
// instance; a capturing lambda would not convert to such a pointer.
template <size_t I> int64_t counter_total() {
    return static_cast<int64_t>(g_counters[I].load(std::memory_order_relaxed));
}

template <size_t... I> void register_counters(std::index_sequence<I...>) {
    (add_hitch_counter(kCounterNames[I], &counter_total<I>), ...);
}

struct AddressClass {
    uint64_t base, size;
    FaultCounter counter;
};
constexpr uint64_t GiB = 1ull << 30;
constexpr AddressClass kAddressClasses[] = {
    {0x7800000000ull, 12 * GiB, pf_heap}, {0x6000000000ull, 8 * GiB, pf_pool},
    {0x7C00000000ull, 4 * GiB, pf_stack}, {0x7E00000000ull, 4 * GiB, pf_stack},
    {0x7100000000ull, 4 * GiB, pf_image}, {0x7500000000ull, 12 * GiB, pf_image},
};

// Lower-cased base-name prefixes, tested system first, then driver.
constexpr const char* kSystemPrefixes[] = {"libc.",    "libc-",      "ld-linux", "libstdc++", "libm.",
                                           "libgcc_s", "libpthread", "libdl.",   "librt.",    "linux-vdso"};
constexpr const char* kDriverPrefixes[] = {"libvulkan", "libllvm", "libdrm", "libgallium", "libvk"};

struct Module {
    uint64_t base = 0, end = 0;
    ModuleKind kind = ModuleKind::other;
    std::string name;
};

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The watch thread's own tables.
struct WatchTables {
    std::vector<Module> modules;
    std::unordered_set<uint64_t> outside; // 64 KiB units known to hold no module
    // Faults per instruction address since the last summary, which clears it.
    std::unordered_map<uint64_t, uint64_t> by_ip;
    std::chrono::steady_clock::time_point last_summary = std::chrono::steady_clock::now();

    void load_modules() {
        modules.clear();
        const std::vector<platform::LoadedModule> loaded = platform::list_loaded_modules();
        for (size_t i = 0; i < loaded.size(); ++i) {
            Module m{loaded[i].base, loaded[i].end, ModuleKind::other, base_name(loaded[i].path)};
            // The first module in the list is taken as the executable whatever its name; the
            // others are judged by name.
            m.kind = i == 0 ? ModuleKind::exe : module_kind(m.name);
            modules.push_back(m);
        }
    }

    // Looks in the cached list first and reloads it on a miss, unless the address lies in a 64 KiB
    // unit that already missed. The result points into modules, so the next call that reloads the
    // list invalidates it.
    const Module* find_fault_module(uint64_t address) {
        for (const Module& m : modules)
            if (address >= m.base && address < m.end) return &m;
        const uint64_t unit = address >> 16;
        if (outside.count(unit)) return nullptr;
        load_modules(); // a library loaded since the last look
        for (const Module& m : modules)
            if (address >= m.base && address < m.end) return &m;
        // Remembering the unit spares a full module listing for each further fault from code
        // outside the modules. At 4096 units the set stops growing, and misses in new units reload
        // the list each time.
        if (outside.size() < 4096) outside.insert(unit);
        return nullptr;
    }
};

struct WatchState {
    std::mutex lock; // start, stop and drains
    bool started = false;
    std::unique_ptr<platform::FaultEvents> events;
    WatchTables tables;
    StopSignal stop;
    std::thread thread;
};

WatchState& watch_state() {
    static WatchState* s = new WatchState; // the thread may outlive static destruction
    return *s;
}

// Each event adds one to an address counter and one to a code counter, so each of the two groups
// sums to the events counted here. Needs the watch lock, since the tables have no lock of their
// own.
void count_fault(WatchTables& t, const platform::FaultEvent& e) {
    g_counters[fault_address_class(e.addr)].fetch_add(1, std::memory_order_relaxed);
    FaultCounter code = pf_by_kernel;
    if (!platform::kernel_address(e.ip)) {
        const Module* m = t.find_fault_module(e.ip);
        code = !m                              ? pf_by_other
               : m->kind == ModuleKind::exe    ? pf_by_exe
               : m->kind == ModuleKind::driver ? pf_by_driver
               : m->kind == ModuleKind::system ? pf_by_system
                                               : pf_by_other;
    }
    g_counters[code].fetch_add(1, std::memory_order_relaxed);
    // At 200000 distinct instructions new ones are no longer added, which bounds the memory, but
    // those already in the map keep counting.
    if (t.by_ip.size() < 200000 || t.by_ip.count(e.ip)) ++t.by_ip[e.ip];
}

void log_summary(WatchTables& t) {
    const auto now = std::chrono::steady_clock::now();
    if (now - t.last_summary < std::chrono::seconds(60) || t.by_ip.empty()) return;
    std::vector<std::pair<uint64_t, uint64_t>> top(t.by_ip.begin(), t.by_ip.end());
    uint64_t sum = 0;
    for (const auto& [ip, n] : top)
        sum += n;
    // Sorts by count, largest first, so the loop below can stop after ten entries.
    std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string list;
    char item[320];
    for (size_t i = 0; i < top.size() && i < 10; ++i) {
        const char* sep = i ? ", " : "";
        const auto ip = static_cast<unsigned long long>(top[i].first);
        const auto n = static_cast<unsigned long long>(top[i].second);
        // Kernel addresses skip the lookup, which would miss and reload the module list; they are
        // printed as bare addresses. In a module based at 0x10000, an instruction at 0x10420
        // prints as name+0x420.
        const Module* m =
            platform::kernel_address(top[i].first) ? nullptr : t.find_fault_module(top[i].first);
        if (m)
            std::snprintf(item, sizeof item, "%s%s+0x%llx %llu", sep, m->name.c_str(), ip - m->base, n);
        else
            std::snprintf(item, sizeof item, "%s0x%llx %llu", sep, ip, n);
        list += item;
    }
    log_message(LOG_INFO, "faults",
                "page faults in the last 60 s: %llu recorded at %zu instructions; most: %s",
                static_cast<unsigned long long>(sum), t.by_ip.size(), list.c_str());
    t.by_ip.clear();
    t.last_summary = now;
}

// The caller holds s.lock. Without an event source, before a successful start or after a stop, it
// does nothing and returns 0. The return value counts delivered events only; lost ones go to
// pf_lost.
uint64_t drain_locked(WatchState& s) {
    if (!s.events) return 0;
    uint64_t lost = 0;
    const uint64_t n =
        s.events->drain([&](const platform::FaultEvent& e) { count_fault(s.tables, e); }, &lost);
    g_counters[pf_seen].fetch_add(n, std::memory_order_relaxed);
    g_counters[pf_lost].fetch_add(lost, std::memory_order_relaxed);
    log_summary(s.tables);
    return n;
}

void watch_thread(WatchState& s) {
    platform::set_current_thread_name("fault-watch");
    // The wait doubles as the pause between passes and the stop check. The lock is held for one
    // pass at a time, so drain_fault_watch can get in between.
    while (!s.stop.wait_ms(2)) {
        std::lock_guard<std::mutex> hold(s.lock);
        drain_locked(s);
    }
}

// Write-fault statistics.
struct WriteFaultStats {
    std::mutex lock;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> blocks;
    std::unordered_map<uint64_t, uint64_t> regions;
    bool period_started = false;
    std::chrono::steady_clock::time_point period_start;
};

WriteFaultStats& write_stats() {
    static WriteFaultStats* s = new WriteFaultStats;
    return *s;
}

} // namespace

uint64_t fault_counter(FaultCounter which) {
    return g_counters[which].load(std::memory_order_relaxed);
}

// Works on a lower-cased copy, so "libLLVM-15.so" matches "libllvm" and is a driver. The ".exe"
// ending is tested before the prefixes. "libcurl.so" is other, because the C library prefixes
// include the "." or "-" after "libc".
ModuleKind module_kind(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) return ModuleKind::exe;
    for (const char* p : kSystemPrefixes)
        if (lower.rfind(p, 0) == 0) return ModuleKind::system;
    for (const char* p : kDriverPrefixes)
        if (lower.rfind(p, 0) == 0) return ModuleKind::driver;
    return ModuleKind::other;
}

// Ranges include their base and exclude their end. 0x7AFFFFFFFF is 0x2FFFFFFFF past 0x7800000000,
// below 12 GiB (0x300000000), so it is pf_heap; 0x7B00000000 lies in no range and falls to
// pf_host.
FaultCounter fault_address_class(uint64_t address) {
    for (const AddressClass& c : kAddressClasses)
        if (address >= c.base && address - c.base < c.size) return c.counter;
    return pf_host;
}

bool start_fault_watch() {
    WatchState& s = watch_state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.started || !get_bool("diag", "fault_watch", false)) return s.thread.joinable();
    // Set before the open and not cleared by a stop, so neither a failed open nor a stopped watch
    // is tried again; later calls just report whether the thread is joinable.
    s.started = true;
    int error = 0;
    s.events = platform::FaultEvents::open(&error);
    if (!s.events) {
        log_message(LOG_WARN, "faults", "[diag] fault_watch: perf_event_open failed (%d: %s); no fault split",
                    error, std::strerror(error));
        return false;
    }
    s.tables.load_modules();
    // Registered only once the events are open, so a watch that is off or refused takes no places
    // in the limited hitch counter table.
    register_counters(std::make_index_sequence<kFaultCounterCount>{});
    s.stop.reset();
    s.thread = std::thread(watch_thread, std::ref(s));
    log_message(LOG_INFO, "faults",
                "[diag] fault_watch on: page faults split by address and by code (pf_* hitch counters, a "
                "summary every 60 s)");
    return true;
}

bool fault_watch_running() {
    WatchState& s = watch_state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.thread.joinable();
}

uint64_t drain_fault_watch() {
    WatchState& s = watch_state();
    std::lock_guard<std::mutex> hold(s.lock);
    return drain_locked(s);
}

void stop_fault_watch() {
    WatchState& s = watch_state();
    if (!s.thread.joinable()) return;
    s.stop.request();
    // Joined without holding s.lock: the thread takes that lock for each pass, so joining under it
    // could deadlock. The drain below then picks up events that arrived after the thread's last
    // pass.
    s.thread.join();
    std::lock_guard<std::mutex> hold(s.lock);
    drain_locked(s);
    // With the source gone, later drains return 0, while the counters keep their totals.
    s.events.reset();
}

// Counts the fault under its region and its 64 KiB block, and logs rates once a period has run
// long enough. No timer is involved: a report comes out only when another fault arrives.
void note_write_fault(uint64_t region_base, uint64_t address) {
    // The setting is read on the first call and kept, so a later change has no effect.
    static const bool on = get_bool("diag", "ww_stats", false);
    if (!on) return;
    WriteFaultStats& st = write_stats();
    std::lock_guard<std::mutex> hold(st.lock);
    // Clearing the low 16 bits gives the block start: 0x12345678 counts under 0x12340000.
    ++st.blocks[{region_base, address & ~0xFFFFull}];
    ++st.regions[region_base];
    const auto now = std::chrono::steady_clock::now();
    // The first fault only opens the period; there is no elapsed time yet to divide by.
    if (!st.period_started) {
        st.period_started = true;
        st.period_start = now;
        return;
    }
    const double s = std::chrono::duration<double>(now - st.period_start).count();
    // A period must exceed 9.999 s. With 500 faults in a region over 10 s, the line below reports
    // 50/s.
    if (s * 1000.0 <= 9999.0) return;
    for (const auto& [base, n] : st.regions)
        log_message(LOG_INFO, "ww", "faults over %.1f s: region %llx: %.0f/s", s,
                    static_cast<unsigned long long>(base), double(n) / s);
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> top(st.blocks.begin(), st.blocks.end());
    // The map hands blocks over ordered by region and block, and the stable sort keeps that order
    // among equal counts.
    std::stable_sort(top.begin(), top.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < top.size() && i < 10; ++i)
        log_message(LOG_INFO, "ww", "  region %llx block %llx: %.0f faults/s",
                    static_cast<unsigned long long>(top[i].first.first),
                    static_cast<unsigned long long>(top[i].first.second), double(top[i].second) / s);
    st.blocks.clear();
    st.regions.clear();
    st.period_start = now;
}

} // namespace zelk::diag
