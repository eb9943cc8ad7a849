/*
 * Keeps a fixed table of named pointers to atomics: registering appends an entry under one lock,
 * and reading copies the names with their current values under the same lock.
 */
#include "diag/hitch_counters.h"

#include <cstring>
#include <mutex>

namespace zelk::diag {

namespace {
struct Slot {
    const char* name;
    const std::atomic<int64_t>* counter;
};
std::mutex g_lock;
Slot g_slots[kHitchSlots];
int g_used = 0;
} // namespace

bool register_hitch_counter(const char* name, const std::atomic<int64_t>* counter) {
    std::lock_guard<std::mutex> g(g_lock);
    for (int i = 0; i < g_used; ++i)
        if (std::strcmp(g_slots[i].name, name) == 0) return false;
    if (g_used == kHitchSlots) return false;
    // The table keeps both pointers as given, so the name and the counter must outlive every later
    // reading.
    g_slots[g_used++] = {name, counter};
    return true;
}

std::vector<std::pair<std::string, int64_t>> hitch_counter_values() {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<std::pair<std::string, int64_t>> out;
    for (int i = 0; i < g_used; ++i) out.emplace_back(g_slots[i].name, g_slots[i].counter->load(std::memory_order_relaxed));
    return out;
}

} // namespace zelk::diag
