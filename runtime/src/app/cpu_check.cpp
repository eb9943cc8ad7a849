// Processor check: CPUID/XGETBV against the mask the game code was built for.
#include "app/cpu_check.h"

#include "platform/msgbox.h"
#include "platform/process.h"
#include "platform/processor.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace zelk {
namespace {

// Compares what the processor and the operating system offer with the features a build needs, and
// ends the process with exit code 4 when one is missing. Detection reads CPUID into a feature
// mask, which an environment variable can reduce for testing. The check stores the required mask,
// subtracts the detected one and, if bits remain, turns them into a message for standard error, a
// report file and a message box. The decoding and text functions take their input as arguments, so
// they can be run with made-up processors.
std::atomic<uint32_t> g_required{kFullBuildMask};

struct FeatureName {
    uint32_t bit;
    const char* name;
};
// Message order: the newest extension first.
constexpr FeatureName kFeatureNames[] = {
    {CPU_FMA3, "FMA3 (fused multiply-add)"},
    {CPU_AVX, "AVX"},
    {CPU_SSE42, "SSE4.2"},
    {CPU_POPCNT, "POPCNT"},
    {CPU_CX16, "CMPXCHG16B"},
};

struct ForceToken {
    const char* token;
    uint32_t removes;
};
// Tokens carry their commas so that only whole entries match: "fma4" does not count as "fma".
// Removing AVX removes FMA3 too, keeping the rule of features_from_registers that FMA3 needs
// usable AVX.
constexpr ForceToken kForceTokens[] = {
    {",fma,", CPU_FMA3},     {",avx,", CPU_AVX | CPU_FMA3}, {",sse42,", CPU_SSE42},
    {",sse4.2,", CPU_SSE42}, {",popcnt,", CPU_POPCNT},      {",cx16,", CPU_CX16},
};

// Brand strings can be padded with spaces. A null or all-blank text gives an empty string, which
// makes the message leave out the brackets.
std::string trim_blanks(const char* text) {
    std::string s = text ? text : "";
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

} // namespace

// Works on plain register values: ecx is that of CPUID leaf 1, which does not exist when the
// highest basic leaf is 0, so nothing is reported then.
uint32_t features_from_registers(uint32_t max_basic_leaf, uint32_t ecx, uint64_t xcr0) {
    if (max_basic_leaf == 0) return 0;
    uint32_t mask = 0;
    if (ecx & (1u << 13)) mask |= CPU_CX16;
    // All four bits of the mask (0, 9, 19 and 20) must be set: SSE3, SSSE3, SSE4.1 and SSE4.2.
    // SSE4.2 alone is not enough.
    if ((ecx & 0x180201u) == 0x180201u) mask |= CPU_SSE42;
    if (ecx & (1u << 23)) mask |= CPU_POPCNT;
    // AVX is usable only when the OS saves the YMM state; FMA3 only counts with usable AVX.
    if ((ecx & (1u << 27)) && (ecx & (1u << 28)) && (xcr0 & 6) == 6) {
        mask |= CPU_AVX;
        if (ecx & (1u << 12)) mask |= CPU_FMA3;
    }
    return mask;
}

// Can only take features away. Matching is exact in case and blanks: "popcnt, cx16" removes POPCNT
// but not CMPXCHG16B, because of the space. forced is set when a token is found, even if the
// processor lacked that feature anyway.
uint32_t apply_forced_missing(uint32_t detected, const char* value, bool* forced) {
    if (forced) *forced = false;
    if (!value || !*value) return detected;
    std::string wrapped = std::string(",") + value + ",";
    for (const ForceToken& t : kForceTokens) {
        if (wrapped.find(t.token) != std::string::npos) {
            detected &= ~t.removes;
            if (forced) *forced = true;
        }
    }
    return detected;
}

CpuFeatures detect_cpu_features() {
    CpuFeatures f;
    uint32_t max_ext = platform::cpuid(0x80000000u).eax;
    // The brand takes three leaves of 16 bytes each, in the register order eax, ebx, ecx, edx; i =
    // 1 fills bytes 16 to 31. Byte 48 then ends the string.
    if (max_ext >= 0x80000004u) {
        for (uint32_t i = 0; i < 3; ++i) {
            platform::CpuidRegs r = platform::cpuid(0x80000002u + i);
            std::memcpy(f.brand + i * 16 + 0, &r.eax, 4);
            std::memcpy(f.brand + i * 16 + 4, &r.ebx, 4);
            std::memcpy(f.brand + i * 16 + 8, &r.ecx, 4);
            std::memcpy(f.brand + i * 16 + 12, &r.edx, 4);
        }
        f.brand[48] = 0;
    }
    uint32_t max_basic = platform::cpuid(0).eax;
    if (max_basic > 0) {
        uint32_t ecx = platform::cpuid(1).ecx;
        // XGETBV is an invalid instruction unless the OS has enabled it, which bit 27 tells, so
        // the register must not be read without that bit. The 0 used instead rules out AVX and
        // FMA3.
        uint64_t xcr0 = (ecx & (1u << 27)) ? platform::read_xcr0() : 0;
        f.detected = features_from_registers(max_basic, ecx, xcr0);
    }
    std::optional<std::string> force = platform::get_env("QORN_CPU_FORCE_MISSING");
    bool forced = false;
    if (force) f.detected = apply_forced_missing(f.detected, force->c_str(), &forced);
    f.forced = forced ? 1 : 0;
    return f;
}

std::string feature_list(uint32_t mask) {
    std::string out;
    for (const FeatureName& n : kFeatureNames) {
        if (!(mask & n.bit)) continue;
        if (!out.empty()) out += ", ";
        out += n.name;
    }
    return out;
}

// Returns an empty string when nothing required is missing; features beyond the required ones do
// not matter.
std::string describe_missing_features(const CpuFeatures& f, uint32_t required) {
    uint32_t missing = required & ~f.detected;
    if (missing == 0) return {};
    std::string text = "This PC's processor";
    std::string brand = trim_blanks(f.brand);
    if (!brand.empty()) text += " (" + brand + ")";
    // Bits 1, 2 and 4 are the features every build needs. With detected 7 and required 27, missing
    // is 24, so the text names FMA3 and AVX and points to the compatible build. If one of the
    // three is absent, no build would run, so the text names only those and leaves out AVX and
    // FMA3.
    if ((f.detected & 7) == 7) {
        text += " does not support " + feature_list(missing) +
                ", which this build of Tervalis.exe was made for.\n\nRun Set up again in the launcher: it "
                "builds the compatible version of the game for this processor.";
    } else {
        text +=
            " does not support " + feature_list(7 & ~f.detected) +
            ", which the game needs.\n\nVarrowind needs a processor with CMPXCHG16B, SSE4.2 and POPCNT: an "
            "Intel Core i3 / i5 / i7 (2008) or newer, or an AMD FX (2011) / Ryzen or newer. Older processors "
            "(Core 2, AMD Phenom and Athlon II) cannot run it.";
    }
    if (f.forced) text += "\n\n(QORN_CPU_FORCE_MISSING is set: the missing feature is simulated.)";
    return text;
}

// Compares the whole mask, so one that differs in a single bit from both builds is "unknown".
const char* build_label_for_mask(uint32_t mask) {
    if (mask == kCompatibleBuildMask) return "compatible (no FMA3)";
    if (mask == kFullBuildMask) return "FMA3";
    return "unknown";
}

std::string cpu_fatal_report_text(const CpuFeatures& f, uint32_t required) {
    auto yes = [&](uint32_t bit) { return (f.detected & bit) ? "yes" : "NO"; };
    std::string message = describe_missing_features(f, required);
    std::string out = "qorn cannot start on this processor.\n\n" + message + "\n\nTervalis.exe build: ";
    out += build_label_for_mask(required);
    char line[160];
    std::snprintf(line, sizeof line, "\nCPU features: FMA3 %s, AVX %s, SSE4.2 %s, POPCNT %s, CMPXCHG16B %s\n",
                  yes(CPU_FMA3), yes(CPU_AVX), yes(CPU_SSE42), yes(CPU_POPCNT), yes(CPU_CX16));
    return out + line;
}

// Returns only when every required feature is present.
void cpu_feature_check(uint32_t required) {
    // Stored before the early return, so required_cpu_features() gives the real mask in a run that
    // passes. Until then it gives the full build's mask. Relaxed order is enough because no other
    // data is published through this value.
    g_required.store(required, std::memory_order_relaxed);
    CpuFeatures f = detect_cpu_features();
    if ((required & ~f.detected) == 0) return;
    std::string message = describe_missing_features(f, required);
    std::string line = "qorn: " + message + "\n";
    platform::write_stderr(line.data(), line.size());
    // Text mode: the launcher reads this report with the platform's own line endings.
    if (std::FILE* out = platform::open_text_file("Tervalis_fatal.txt", "w")) {
        std::string report = cpu_fatal_report_text(f, required);
        std::fwrite(report.data(), 1, report.size(), out);
        std::fclose(out);
    }
    platform::show_message_box("qorn: this processor is too old", message.c_str(),
                               platform::MessageBoxIcon::error, platform::MessageBoxEcho::written_by_caller);
    platform::exit_process_now(4);
}

uint32_t required_cpu_features() {
    return g_required.load(std::memory_order_relaxed);
}

} // namespace zelk
