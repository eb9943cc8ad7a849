#pragma once
// The host's clocks. The performance counter is a steady counter with a fixed frequency
// (ticks per second); here it counts nanoseconds of CLOCK_MONOTONIC, so the frequency is 1e9.
#include <cstdint>

namespace zelk::platform {

// Steady ticks since an arbitrary origin (system start); comparable across threads.
uint64_t perf_counter();
// Ticks per second of perf_counter; never 0.
uint64_t perf_frequency();
// Wall-clock time in nanoseconds since 1970-01-01 UTC (for file time stamps, not durations).
int64_t wall_clock_ns();
// The local calendar time of a wall-clock second (seconds since 1970-01-01 UTC); false when the
// system cannot convert it.
struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
bool local_time(int64_t unix_seconds, LocalTime* out);
// Sleeps the calling thread for at least the given time.
void sleep_ns(uint64_t ns);

} // namespace zelk::platform
