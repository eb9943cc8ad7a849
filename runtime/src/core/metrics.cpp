/*
 * Keeps named callbacks in one locked map and calls them when a snapshot is taken, and turns
 * performance-counter ticks into nanoseconds. A GaugeCounter ties a map entry to its own lifetime:
 * construction registers a callback on its value, destruction removes it. Registration, removal
 * and snapshots share one mutex.
 */
#include "core/metrics.h"

#include "platform/clock.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace zelk {

namespace {

struct GaugeRegistry {
    std::mutex mutex;
    std::map<std::string, GaugeFn, std::less<>> gauges;
};

// On the heap and never destroyed: gauges are unregistered from static destructors at any
// point of process exit.
GaugeRegistry& gauge_registry() {
    static GaugeRegistry* r = new GaugeRegistry();
    return *r;
}

} // namespace

void register_gauge(const char* name, GaugeFn fn) {
    if (!name) return;
    GaugeRegistry& r = gauge_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.gauges.insert_or_assign(std::string(name), std::move(fn));
}

void unregister_gauge(const char* name) {
    if (!name) return; // a handle whose add_gauge never ran
    GaugeRegistry& r = gauge_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.gauges.find(std::string_view(name));
    if (it != r.gauges.end()) r.gauges.erase(it);
}

// The callbacks run with the mutex held, so one that registers, unregisters or takes a snapshot
// itself would deadlock. The result is sorted by name, and an empty function reads as 0.
std::vector<std::pair<std::string, int64_t>> snapshot_gauges() {
    GaugeRegistry& r = gauge_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::pair<std::string, int64_t>> out;
    out.reserve(r.gauges.size());
    for (const auto& [name, fn] : r.gauges)
        out.emplace_back(name, fn ? fn() : 0);
    return out;
}

// The handle is the caller's own pointer, not a copy, so the text must outlive the later
// unregister_gauge.
GaugeHandle add_gauge(const char* name, GaugeFn fn) {
    register_gauge(name, fn);
    return name;
}

GaugeCounter::GaugeCounter(const char* name) : name_(name) {
    register_gauge(name_.c_str(), [this] { return value_.load(std::memory_order_relaxed); });
}

GaugeCounter::~GaugeCounter() {
    try {
        unregister_gauge(name_.c_str());
    } catch (...) {
        std::abort();
    }
}

uint64_t now_ns() {
    const uint64_t counter = platform::perf_counter();
    static const uint64_t freq = [] {
        uint64_t f = platform::perf_frequency();
        return f ? f : 1;
    }();
    return now_ns_from(counter, freq);
}

uint64_t now_ns_from(uint64_t counter, uint64_t frequency) {
    // Split so the multiplication cannot overflow for counters of many days.
    return counter / frequency * 1000000000u + (counter % frequency) * 1000000000u / frequency;
}

} // namespace zelk
