// The processor's features and the flavour of the game executable built for
// it: "fma" (AVX and FMA3) or "compat" (CMPXCHG16B, SSE4.2, POPCNT).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervalis {

struct CpuFeatures {
    std::string brand;
    bool fma = false;
    bool avx = false;
    bool cx16 = false;
    bool sse42 = false; // SSSE3, SSE4.1 and SSE4.2
    bool popcnt = false;
};

// The processor as it is, without the forced-missing setting.
CpuFeatures detect_cpu_features();
// Applies a QORN_CPU_FORCE_MISSING value ("avx, popcnt").
CpuFeatures force_missing(CpuFeatures features, std::string_view tokens);
// The flavour the features fit, ignoring QORN_BUILD_CPU.
std::optional<std::string> flavour_for(const CpuFeatures& features);
std::optional<std::string> problem_for(const CpuFeatures& features);

// The processor with QORN_CPU_FORCE_MISSING applied.
CpuFeatures cpu_features();
// QORN_BUILD_CPU when it names a flavour, else the flavour of cpu_features.
std::optional<std::string> build_cpu();
std::optional<std::string> cpu_problem();

} // namespace tervalis
