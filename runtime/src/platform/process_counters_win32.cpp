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
    return true;
}

bool process_private_bytes(uint64_t* bytes) {
    ProcessMemory m;
    if (!read_process_memory(m)) return false;
    *bytes = m.private_bytes;
    return true;
}

bool read_own_memory(uint64_t address, void* out, uint64_t size) {
    SIZE_T read = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out, static_cast<SIZE_T>(size),
                             &read) &&
           read == size;
}

} // namespace zelk::platform
