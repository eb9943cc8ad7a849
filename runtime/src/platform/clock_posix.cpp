/*
 * Reads the steady and wall clocks, converts calendar time and sleeps, all through POSIX calls.
 */
#include "platform/clock.h"

#include <cerrno>
#include <time.h>

namespace zelk::platform {

uint64_t perf_counter() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t perf_frequency() {
    return 1000000000u;
}

int64_t wall_clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ns(uint64_t ns) {
    timespec req;
    req.tv_sec = static_cast<time_t>(ns / 1000000000u);
    req.tv_nsec = static_cast<long>(ns % 1000000000u);
    // A signal ends nanosleep early with EINTR and leaves the remaining time in req, so the loop
    // sleeps only the rest.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

} // namespace zelk::platform

namespace zelk::platform {

bool local_time(int64_t unix_seconds, LocalTime* out) {
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return false;
    *out = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    return true;
}

} // namespace zelk::platform
