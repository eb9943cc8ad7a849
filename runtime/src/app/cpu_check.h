#pragma once
// The processor check that runs before anything else: the game code was built for a set of
// instruction-set features (the descriptor's required mask); a processor without one of them
// gets a clear message, a "Tervalis_fatal.txt" report and exit code 4.
#include <cstdint>
#include <string>

#include "core/build_info.h"

namespace zelk {

enum CpuFeatureBit : uint32_t {
    CPU_CX16 = 1,
    CPU_SSE42 = 2,
    CPU_POPCNT = 4,
    CPU_AVX = 8,
    CPU_FMA3 = 16,
};

inline constexpr uint32_t kFullBuildMask = 27;      // CX16, SSE4.2, AVX, FMA3
inline constexpr uint32_t kCompatibleBuildMask = 7; // CX16, SSE4.2, POPCNT

struct CpuFeatures {
    uint32_t detected = 0;
    uint8_t forced = 0; // QORN_CPU_FORCE_MISSING removed at least one feature
    char brand[49] = {};
};

// The decision from the raw registers: leaf 1 ECX, and XCR0 (read only when OSXSAVE is set;
// pass anything otherwise). Pure, so a table can pin it.
uint32_t features_from_registers(uint32_t max_basic_leaf, uint32_t leaf1_ecx, uint64_t xcr0);
// Removes the features named in a QORN_CPU_FORCE_MISSING value (tokens matched whole, letter
// case included); sets *forced when a token matched.
uint32_t apply_forced_missing(uint32_t detected, const char* value, bool* forced);

CpuFeatures detect_cpu_features();
std::string describe_missing_features(const CpuFeatures& features, uint32_t required);
std::string feature_list(uint32_t mask);
// "compatible (no FMA3)" for 7, "FMA3" for 27, "unknown" otherwise.
const char* build_label_for_mask(uint32_t mask);
// The text of "Tervalis_fatal.txt" for a failed check.
std::string cpu_fatal_report_text(const CpuFeatures& features, uint32_t required);

// Stores the mask as the required features; returns when nothing is missing, else reports
// and ends the process with exit code 4.
void cpu_feature_check(uint32_t required);
uint32_t required_cpu_features();

} // namespace zelk
