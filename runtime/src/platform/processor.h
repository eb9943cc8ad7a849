#pragma once
// The processor and the machine as the operating system describes them: CPUID and XCR0, the
// core and cache topology, memory size, base clock, power state and the board's names.
#include <cstdint>
#include <string>

namespace zelk::platform {

struct CpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf = 0);
// XCR0 through XGETBV; only call it when CPUID leaf 1 reports OSXSAVE.
uint64_t read_xcr0();

struct ProcessorTopology {
    int cores = 0;
    int threads = 0;
    int performance_cores = 0, efficiency_cores = 0;
    int performance_threads = 0, efficiency_threads = 0;
    uint32_t l2_kib = 0, l3_kib = 0;
};

// Cores with their threads and efficiency class, and the summed level-2 and level-3 caches.
// Fields stay 0 when the system does not say.
ProcessorTopology read_processor_topology();
int processor_count();
// Nominal clock in MHz, 0 when unknown.
uint32_t processor_base_mhz();
// Total physical memory, 0 when unknown.
uint64_t physical_memory_bytes();
// The system's commit charge: what may be committed in all and what of it is still free;
// both 0 when unknown.
struct CommitCharge {
    uint64_t total = 0, free = 0;
};
CommitCharge read_commit_charge();

struct PowerState {
    std::string platform_profile;  // the firmware's power profile, empty when absent
    std::string energy_preference; // the CPU's energy/performance preference, empty when absent
    bool source_known = false;     // some power supply is listed
    int on_mains = -1;             // 1 mains, 0 battery, -1 unknown
    int battery_percent = -1;      // 0..100, -1 without a battery
    bool battery_saver = false;
};
PowerState read_power_state();

// First line of the board's description file ("product_name", "product_family"), trimmed;
// empty when absent.
std::string read_board_value(const char* file);

// Whether the process runs under Wine (its ntdll exports "wine_get_version").
bool running_under_wine();

// Fixes running_under_wine()'s answer for the rest of the process: 0 or 1, or -1 to probe again.
// For tests of the Windows paths that Wine would otherwise turn off (run under Wine in CI).
void set_wine_answer(int answer);

} // namespace zelk::platform
