#pragma once
// The host processor as the log, the reports and the menus describe it.
#include <cstdint>
#include <string>

namespace zelk {

struct HostCpuInfo {
    std::string brand;
    std::string vendor;
    int32_t threads = 0;
    int32_t cores = 0;
    int32_t performance_cores = 0, efficiency_cores = 0;
    int32_t performance_threads = 0, efficiency_threads = 0;
    uint32_t l2_kib = 0, l3_kib = 0;
    uint32_t base_mhz = 0;
    uint8_t sse42 = 0, popcnt = 0, cx16 = 0, avx = 0, avx2 = 0, fma3 = 0, bmi2 = 0, avx512 = 0;
    uint64_t ram_bytes = 0;
};

const HostCpuInfo& host_cpu_info();
std::string instruction_sets_text(const HostCpuInfo& info);
std::string describe_processor_of(const HostCpuInfo& info);
std::string describe_processor();

} // namespace zelk
