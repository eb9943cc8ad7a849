#pragma once
// The host's file time (100-ns units since 1601-01-01 UTC) that the console services answer
// with: the real clock, or in a deterministic harness run a time that follows the virtual clock.
#include <atomic>
#include <cstdint>

namespace zelk::services {

// 2022-06-18 04:26:40 UTC, where a deterministic run's clock starts.
inline constexpr uint64_t kDeterministicFiletimeBase = 133'000'000'000'000'000ull;
// 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFiletimeUnixEpoch = 116'444'736'000'000'000ull;

// The base plus the elapsed 19.2 MHz ticks in 100-ns units (ticks × 100 / 192). A clock
// before its start counts as no time elapsed.
uint64_t deterministic_filetime(uint64_t clock, uint64_t clock_start);
// The host's precise system time.
uint64_t system_filetime();

// What a deterministic harness run gives the console services: its virtual clock, the clock's
// start, the seed and the count of random draws. Set once before the game's threads start;
// null pointers switch the deterministic forms off.
struct DeterministicSource {
    const std::atomic<uint64_t>* clock = nullptr;
    uint64_t clock_start = 0;
    uint64_t seed = 0;
    std::atomic<uint64_t>* random_draws = nullptr;
};
void set_deterministic_source(const DeterministicSource& source);
const DeterministicSource& deterministic_source();

// The deterministic form while a deterministic run's clock is set, else the system time.
uint64_t host_filetime();

} // namespace zelk::services
