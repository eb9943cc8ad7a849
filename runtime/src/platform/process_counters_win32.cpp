/*
 * Answers the same counters through Win32 queries on the current process's pseudo-handle, which
 * needs no closing. Each call asks the system again, and the private-bytes query is a view of the
 * full memory reading, so the two agree on what counts as private.
 */
#include "platform/process_counters.h"

#include <windows.h>

#include <psapi.h>

namespace zelk::platform {

uint64_t process_page_faults() {
    PROCESS_MEMORY_COUNTERS c{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
    return c.PageFaultCount;
}

bool read_process_memory(ProcessMemory& out) {
    out = ProcessMemory{};
    PROCESS_MEMORY_COUNTERS_EX c{};
    c.cb = sizeof c;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c))
        return false;
    out.private_bytes = c.PrivateUsage;
    out.working_set = c.WorkingSetSize;
    out.peak_working_set = c.PeakWorkingSetSize;
    out.commit_bytes = c.PagefileUsage;
    // A private usage of 0 is taken as not reported, and the commit charge stands in for it.
    if (!out.private_bytes) out.private_bytes = c.PagefileUsage;
    return true;
}

uint64_t process_handle_count() {
    DWORD n = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &n) ? n : 0;
}

double process_cpu_ms() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& f) {
        // A FILETIME is two 32-bit halves of one count of 100 ns units, so 10000 of them make a
        // millisecond: 25000 ticks give 2.5 ms.
        return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;
}

uint64_t process_gdi_objects() {
    return GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
}
uint64_t process_user_objects() {
    return GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
}

bool process_private_bytes(uint64_t* bytes) {
    ProcessMemory m;
    if (!read_process_memory(m)) return false;
    *bytes = m.private_bytes;
    return true;
}

bool read_own_memory(uint64_t address, void* out, uint64_t size) {
    SIZE_T read = 0;
    // The count is compared as well, so success means the full size was copied.
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out,
                             static_cast<SIZE_T>(size), &read) &&
           read == size;
}

} // namespace zelk::platform
