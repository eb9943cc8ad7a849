// Host cores on Windows: GetLogicalProcessorInformationEx gives each core's processors and its
// efficiency class directly. A root other than the default is a sysfs tree (tests).
#include "platform/cpu_topology.h"

#include <algorithm>
#include <vector>

#include <windows.h>

namespace zelk::platform {

HostCoreList read_host_cores(const std::string& root) {
    if (root != "/sys") return read_sysfs_cores(root);
    HostCoreList result;
    DWORD len = 0;
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &len);
    std::vector<unsigned char> buf(len);
    if (!len || !GetLogicalProcessorInformationEx(
                    RelationProcessorCore,
                    reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data()), &len))
        return result;
    for (size_t off = 0; off < len;) {
        const auto* r = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
        if (r->Size == 0) break;
        off += r->Size;
        // Processors below 64 are those of group 0 here.
        uint64_t mask = 0;
        for (WORD g = 0; g < r->Processor.GroupCount; ++g)
            if (r->Processor.GroupMask[g].Group == 0) mask |= r->Processor.GroupMask[g].Mask;
        if (!mask) {
            ++result.cores_elsewhere;
            continue;
        }
        result.cores.push_back(
            HostCore{mask, r->Processor.Reserved[0] /* EfficiencyClass in newer headers */});
    }
    std::sort(result.cores.begin(), result.cores.end(), [](const HostCore& a, const HostCore& b) {
        return __builtin_ctzll(a.mask) < __builtin_ctzll(b.mask);
    });
    return result;
}

} // namespace zelk::platform
