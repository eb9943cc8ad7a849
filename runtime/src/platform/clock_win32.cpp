#include "platform/clock.h"

#include <windows.h>

namespace zelk::platform {

uint64_t perf_counter() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return static_cast<uint64_t>(v.QuadPart);
}

uint64_t perf_frequency() {
    static const uint64_t f = [] {
        LARGE_INTEGER v;
        QueryPerformanceFrequency(&v);
        return static_cast<uint64_t>(v.QuadPart);
    }();
    return f;
}

int64_t wall_clock_ns() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (ticks - 116444736000000000LL) * 100;
}

// sleep_ns lives with the precise sleeps (threads_win32.cpp): one waitable timer per thread.

} // namespace zelk::platform

#include <ctime>

namespace zelk::platform {

bool local_time(int64_t unix_seconds, LocalTime* out) {
    const __time64_t t = static_cast<__time64_t>(unix_seconds);
    struct tm tm {};
    if (_localtime64_s(&tm, &t) != 0) return false;
    *out = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    return true;
}

} // namespace zelk::platform
