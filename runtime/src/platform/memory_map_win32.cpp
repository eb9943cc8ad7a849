#include "platform/memory_map.h"

#include <windows.h>

#include <psapi.h>

namespace zelk::platform {

std::vector<MemoryRegion> list_memory_regions() {
    std::vector<MemoryRegion> out;
    uint64_t at = 0;
    MEMORY_BASIC_INFORMATION mbi;
    while (at < 0x800000000000ull &&
           VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) == sizeof mbi) {
        const uint64_t begin = reinterpret_cast<uint64_t>(mbi.BaseAddress), end = begin + mbi.RegionSize;
        if (mbi.State != MEM_FREE) {
            MemoryRegion r;
            r.begin = begin;
            r.end = end;
            r.allocation_base = reinterpret_cast<uint64_t>(mbi.AllocationBase);
            r.committed = mbi.State == MEM_COMMIT;
            r.kind = mbi.Type == MEM_IMAGE    ? RegionKind::image
                     : mbi.Type == MEM_MAPPED ? RegionKind::mapped
                                              : RegionKind::private_memory;
            out.push_back(r);
        }
        if (end <= at) break;
        at = end;
    }
    return out;
}

bool pages_in_ram(uint64_t address, uint64_t pages, std::vector<uint8_t>& out) {
    out.assign(pages, 0);
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> info(pages);
    for (uint64_t i = 0; i < pages; ++i)
        info[i].VirtualAddress = reinterpret_cast<void*>(address + i * 4096);
    if (!QueryWorkingSetEx(GetCurrentProcess(), info.data(),
                           static_cast<DWORD>(info.size() * sizeof info[0])))
        return false;
    for (uint64_t i = 0; i < pages; ++i)
        out[i] = info[i].VirtualAttributes.Valid ? 1 : 0;
    return true;
}

bool process_heap_totals(HeapTotals& out) {
    HANDLE heaps[64];
    const DWORD n = GetProcessHeaps(64, heaps);
    out = HeapTotals{};
    out.heaps = n;
    for (DWORD i = 0; i < n && i < 64; ++i) {
        HEAP_SUMMARY summary{};
        summary.cb = sizeof summary;
        if (!HeapSummary(heaps[i], 0, &summary)) continue;
        out.committed += summary.cbCommitted;
        out.allocated += summary.cbAllocated;
    }
    return true;
}

} // namespace zelk::platform
