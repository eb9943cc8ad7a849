/*
 * Supplies file time from one of two sources. host_filetime() follows the virtual clock when a
 * deterministic run has set one through set_deterministic_source(), and otherwise reads the system
 * clock.
 */
#include "services/time/host_filetime.h"

#include "core/run_mode.h"

#include <chrono>

namespace zelk::services {
namespace {
DeterministicSource g_source;
}

uint64_t deterministic_filetime(uint64_t clock, uint64_t clock_start) {
    // For example 400 ticks give 2 × 100 + 16 × 100 / 192 = 208 units.
    const uint64_t ticks = clock > clock_start ? clock - clock_start : 0;
    // Split so that ticks × 100 cannot overflow.
    return kDeterministicFiletimeBase + ticks / 192 * 100 + ticks % 192 * 100 / 192;
}

uint64_t system_filetime() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto units =
        std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(since_epoch);
    return kFiletimeUnixEpoch + uint64_t(units.count());
}

void set_deterministic_source(const DeterministicSource& source) {
    g_source = source;
}
const DeterministicSource& deterministic_source() {
    return g_source;
}

uint64_t host_filetime() {
    // Both conditions are needed: the source may hold no clock, and a clock alone does not make
    // the run deterministic.
    if (g_source.clock && deterministic_run())
        return deterministic_filetime(g_source.clock->load(std::memory_order_relaxed), g_source.clock_start);
    return system_filetime();
}

} // namespace zelk::services
