// Raw processor identification.
#pragma once

#include <cstdint>

namespace tervalis::platform {

struct CpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf = 0);
// XCR0; only meaningful when CPUID leaf 1 reports OSXSAVE.
uint64_t read_xcr0();

} // namespace tervalis::platform
