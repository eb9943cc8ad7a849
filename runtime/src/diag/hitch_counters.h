#pragma once
// Process-wide counters that the hitch line reads: up to 64 named atomics, registered once by
// the area that owns them and never removed.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelk::diag {

inline constexpr int kHitchSlots = 64;
// False when the table is full or the name is there already (the first counter stays).
bool register_hitch_counter(const char* name, const std::atomic<int64_t>* counter);
std::vector<std::pair<std::string, int64_t>> hitch_counter_values();

} // namespace zelk::diag
