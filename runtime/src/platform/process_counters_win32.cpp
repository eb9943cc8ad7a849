#include "platform/process_counters.h"

#include <windows.h>
#include <psapi.h>

namespace zelk::platform {

uint64_t process_page_faults() {
    PROCESS_MEMORY_COUNTERS c{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
    return c.PageFaultCount;
}

} // namespace zelk::platform
