// The host processor described once: brand, cores, caches, clock, instruction sets, memory.
#include "core/host_cpu.h"

#include "platform/process.h"
#include "platform/processor.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace zelk {
namespace {

HostCpuInfo make_host_cpu_info() {
    HostCpuInfo info;
    platform::CpuidRegs l0 = platform::cpuid(0);
    // Twelve bytes of text plus a final zero. Leaf 0 spells the vendor in the order EBX, EDX, ECX,
    // so the copies must keep that order.
    char vendor[13] = {};
    std::memcpy(vendor + 0, &l0.ebx, 4);
    std::memcpy(vendor + 4, &l0.edx, 4);
    std::memcpy(vendor + 8, &l0.ecx, 4);
    info.vendor = vendor;
    struct {
        char brand[49] = {};
    } f;
    // The highest extended leaf is asked first, since the brand needs 0x80000002 to 0x80000004.
    // Three leaves of 16 bytes fill 48, and the 49th byte stays zero to end the text.
    if (platform::cpuid(0x80000000u).eax >= 0x80000004u) {
        for (uint32_t i = 0; i < 3; ++i) {
            platform::CpuidRegs r = platform::cpuid(0x80000002u + i);
            std::memcpy(f.brand + i * 16, &r, 16);
        }
    }
    std::string brand = f.brand;
    size_t b = brand.find_first_not_of(' ');
    // A brand that is empty or all spaces gives npos and becomes "", which describe_processor_of
    // prints as "unknown processor".
    info.brand = b == std::string::npos ? "" : brand.substr(b, brand.find_last_not_of(' ') - b + 1);
    uint32_t max_basic = l0.eax;
    uint64_t xcr0 = 0;
    if (max_basic > 0) {
        uint32_t ecx = platform::cpuid(1).ecx;
        bool osxsave = ecx & (1u << 27);
        // XCR0 may be read only when OSXSAVE is set, as the instruction faults otherwise. A zero
        // here keeps every AVX flag off.
        xcr0 = osxsave ? platform::read_xcr0() : 0;
        // Bits 1 and 2 say the system saves the XMM and YMM registers. Without both, AVX code
        // would fault even on a processor that has it.
        bool ymm = osxsave && (xcr0 & 6) == 6;
        info.sse42 = (ecx >> 20) & 1;
        info.popcnt = (ecx >> 23) & 1;
        info.cx16 = (ecx >> 13) & 1;
        info.avx = ymm && (ecx & (1u << 28));
        info.fma3 = ymm && (ecx & (1u << 12));
    }
    if (max_basic >= 7) {
        uint32_t ebx = platform::cpuid(7, 0).ebx;
        info.avx2 = info.avx && (ebx & (1u << 5));
        info.bmi2 = (ebx >> 8) & 1;
        // 0xE6 adds bits 5 to 7, the mask and ZMM state, to the two that AVX needs.
        info.avx512 = (ebx & (1u << 16)) && (xcr0 & 0xE6) == 0xE6;
    }
    platform::ProcessorTopology t = platform::read_processor_topology();
    info.cores = t.cores;
    info.threads = t.threads;
    info.performance_cores = t.performance_cores;
    info.efficiency_cores = t.efficiency_cores;
    info.performance_threads = t.performance_threads;
    info.efficiency_threads = t.efficiency_threads;
    info.l2_kib = t.l2_kib;
    info.l3_kib = t.l3_kib;
    // Falls back to the plain processor count when the topology gives no threads.
    if (info.threads <= 0) info.threads = platform::processor_count();
    info.base_mhz = platform::processor_base_mhz();
    info.ram_bytes = platform::physical_memory_bytes();
    return info;
}

} // namespace

const HostCpuInfo& host_cpu_info() {
    // Built on the first call, once even with several threads calling, so the reference stays
    // valid for later callers.
    static const HostCpuInfo info = make_host_cpu_info();
    return info;
}

std::string instruction_sets_text(const HostCpuInfo& info) {
    const std::pair<uint8_t, const char*> sets[] = {
        {info.sse42, "SSE4.2"}, {info.popcnt, "POPCNT"}, {info.avx, "AVX"},        {info.avx2, "AVX2"},
        {info.fma3, "FMA3"},    {info.bmi2, "BMI2"},     {info.avx512, "AVX-512"},
    };
    std::string out;
    for (const auto& [on, name] : sets) {
        if (!on) continue;
        // With only sse42 and avx set the result is "SSE4.2, AVX".
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out.empty() ? "baseline x86-64" : out;
}

std::string describe_processor_of(const HostCpuInfo& info) {
    char split[64] = "";
    // The split stays empty when both counts are zero.
    if (info.performance_cores || info.efficiency_cores)
        std::snprintf(split, sizeof split, " (%d performance, %d efficiency)", info.performance_cores,
                      info.efficiency_cores);
    char out[512];
    // Longer text is cut at 511 characters. An l2_kib of 2048 prints as 2.0 MB and a base_mhz of
    // 3600 as 3.60 GHz.
    std::snprintf(out, sizeof out,
                  "%s [%s]: %d cores%s, %d threads, L2 %.1f MB, L3 %.1f MB, base %.2f GHz, %s; RAM %.1f GB",
                  info.brand.empty() ? "unknown processor" : info.brand.c_str(), info.vendor.c_str(),
                  info.cores, split, info.threads, info.l2_kib / 1024.0, info.l3_kib / 1024.0,
                  info.base_mhz / 1000.0, instruction_sets_text(info).c_str(),
                  static_cast<double>(info.ram_bytes) / (1024.0 * 1024.0 * 1024.0));
    return out;
}

std::string describe_processor() {
    return describe_processor_of(host_cpu_info());
}

} // namespace zelk
