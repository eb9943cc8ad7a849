#pragma once
// The metrics registry: a process-wide map from a dotted gauge name to a callback returning a
// signed 64-bit value, and now_ns, the steady clock every time stamp and duration uses.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

using GaugeFn = std::function<int64_t()>;
using GaugeHandle = const char*;

void register_gauge(const char* name, GaugeFn fn);
void unregister_gauge(const char* name);
std::vector<std::pair<std::string, int64_t>> snapshot_gauges();
GaugeHandle add_gauge(const char* name, GaugeFn fn);

// A named counter that is its own gauge; must not move after construction.
class GaugeCounter {
  public:
    explicit GaugeCounter(const char* name);
    ~GaugeCounter();
    GaugeCounter(const GaugeCounter&) = delete;
    GaugeCounter& operator=(const GaugeCounter&) = delete;

    void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    void sub(int64_t n) { value_.fetch_sub(n, std::memory_order_relaxed); }
    void store(int64_t n) { value_.store(n, std::memory_order_relaxed); }
    int64_t load() const { return value_.load(std::memory_order_relaxed); }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::atomic<int64_t> value_{0};
};

uint64_t now_ns();
// The conversion now_ns applies to a performance-counter value of the given frequency.
uint64_t now_ns_from(uint64_t counter, uint64_t frequency);

} // namespace zelk
