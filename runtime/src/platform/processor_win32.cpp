// Processor, memory, power and board queries on Windows: CPUID, GetLogicalProcessorInformationEx
// (cores, threads, efficiency classes, caches), CallNtPowerInformation (base clock),
// GlobalMemoryStatusEx, GetSystemPowerStatus, and the firmware's values the system keeps
// under HKLM\HARDWARE\DESCRIPTION\System\BIOS.
#include "platform/processor.h"
#include "platform/processor_os.h"
#include "platform/win32_text.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <windows.h>

#include <powrprof.h>

namespace zelk::platform {
namespace {

std::vector<unsigned char> processor_records(LOGICAL_PROCESSOR_RELATIONSHIP kind) {
    DWORD len = 0;
    GetLogicalProcessorInformationEx(kind, nullptr, &len);
    std::vector<unsigned char> buf(len);
    if (!len || !GetLogicalProcessorInformationEx(
                    kind, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data()), &len))
        return {};
    buf.resize(len);
    return buf;
}

template <typename Fn> void each_record(const std::vector<unsigned char>& buf, Fn fn) {
    for (size_t off = 0; off < buf.size();) {
        const auto* r = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
        if (r->Size == 0) break;
        fn(*r);
        off += r->Size;
    }
}

int group_threads(const PROCESSOR_RELATIONSHIP& p) {
    int n = 0;
    for (WORD g = 0; g < p.GroupCount; ++g)
        n += __builtin_popcountll(p.GroupMask[g].Mask);
    return n;
}

// Values Windows' own power query fills (the structure is not in every SDK's headers).
struct ProcessorPower {
    ULONG Number, MaxMhz, CurrentMhz, MhzLimit, MaxIdleState, CurrentIdleState;
};

} // namespace

ProcessorTopology read_processor_topology() {
    ProcessorTopology t;
    struct Core {
        int threads;
        int klass;
    };
    std::vector<Core> cores;
    each_record(processor_records(RelationProcessorCore),
                [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& r) {
                    cores.push_back({group_threads(r.Processor),
                                     r.Processor.Reserved[0] /* EfficiencyClass in newer headers */});
                });
    each_record(processor_records(RelationCache), [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& r) {
        if (r.Cache.Type == CacheInstruction) return;
        if (r.Cache.Level == 2) t.l2_kib += r.Cache.CacheSize / 1024;
        if (r.Cache.Level == 3) t.l3_kib += r.Cache.CacheSize / 1024;
    });
    int lo = 0, hi = 0;
    for (size_t i = 0; i < cores.size(); ++i) {
        t.cores += 1;
        t.threads += cores[i].threads;
        lo = i == 0 ? cores[i].klass : std::min(lo, cores[i].klass);
        hi = i == 0 ? cores[i].klass : std::max(hi, cores[i].klass);
    }
    // A higher efficiency class is a faster core.
    if (lo < hi)
        for (const Core& c : cores) {
            bool perf = c.klass == hi;
            (perf ? t.performance_cores : t.efficiency_cores) += 1;
            (perf ? t.performance_threads : t.efficiency_threads) += c.threads;
        }
    return t;
}

int processor_count() {
    return static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

uint32_t processor_base_mhz() {
    std::vector<ProcessorPower> p(static_cast<size_t>(processor_count() > 0 ? processor_count() : 1));
    if (CallNtPowerInformation(ProcessorInformation, nullptr, 0, p.data(),
                               static_cast<ULONG>(p.size() * sizeof(ProcessorPower))) != 0)
        return 0;
    return p[0].MaxMhz;
}

uint64_t physical_memory_bytes() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    return GlobalMemoryStatusEx(&m) ? m.ullTotalPhys : 0;
}

CommitCharge read_commit_charge() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    CommitCharge c;
    if (GlobalMemoryStatusEx(&m)) {
        c.total = m.ullTotalPageFile;
        c.free = m.ullAvailPageFile;
    }
    return c;
}

PowerState read_power_state() {
    PowerState p;
    SYSTEM_POWER_STATUS s{};
    if (!GetSystemPowerStatus(&s)) return p;
    if (s.ACLineStatus != 255) {
        p.source_known = true;
        p.on_mains = s.ACLineStatus == 1 ? 1 : 0;
    }
    // 128: no system battery; 255: unknown.
    if (!(s.BatteryFlag & 128) && s.BatteryFlag != 255 && s.BatteryLifePercent <= 100) {
        p.source_known = true;
        p.battery_percent = s.BatteryLifePercent;
    }
    p.battery_saver = s.Reserved1 == 1; // SystemStatusFlag in newer headers
    return p;
}

std::string read_board_value(const char* file) {
    // The Linux names of the firmware's fields, onto the values Windows keeps.
    static constexpr struct {
        const char* file;
        const wchar_t* value;
    } kBoard[] = {
        {"sys_vendor", L"SystemManufacturer"},      {"product_name", L"SystemProductName"},
        {"board_vendor", L"BaseBoardManufacturer"}, {"board_name", L"BaseBoardProduct"},
        {"bios_version", L"BIOSVersion"},           {"bios_vendor", L"BIOSVendor"},
        {"product_family", L"SystemFamily"},
    };
    for (const auto& row : kBoard) {
        if (std::string(row.file) != file) continue;
        wchar_t buf[256];
        DWORD size = sizeof buf;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\BIOS", row.value, RRF_RT_REG_SZ,
                         nullptr, buf, &size) != ERROR_SUCCESS)
            return {};
        return narrow(std::wstring(buf, size / sizeof(wchar_t) ? size / sizeof(wchar_t) - 1 : 0));
    }
    return {};
}

bool processor_os::wine_version_exported() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

} // namespace zelk::platform
