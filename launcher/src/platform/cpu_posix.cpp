/*
 * Reads processor registers through the CPUID and XGETBV instructions.
 */
#include "platform/cpu.h"

#include <cpuid.h>

namespace tervalis::platform {

CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegs r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

uint64_t read_xcr0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // EDX holds the upper half: EDX 1 and EAX 7 give 0x100000007.
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

} // namespace tervalis::platform
