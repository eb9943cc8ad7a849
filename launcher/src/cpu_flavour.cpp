/*
 * Reads the processor's features through CPUID and decides which build of the game fits, or words
 * the reason why none does. Detection fills a CpuFeatures, an environment setting may then switch
 * features off, and flavour_for and problem_for judge what is left. Nothing is cached, so each
 * call to cpu_features reads the processor and the environment again.
 */
#include "cpu_flavour.h"

#include <cstdint>
#include <vector>

#include "platform/cpu.h"
#include "platform/env.h"
#include "text.h"

namespace tervalis {
namespace {

std::string trimmed_lower(std::string_view s) {
    return fold_ascii(trim(s));
}

// Trims NULs and white space from both ends.
std::string trim_brand(std::string text) {
    // Removing white space can uncover more NULs, so passes repeat until one changes nothing: "CPU
    // \0 \0" becomes "CPU \0", then "CPU".
    for (;;) {
        const size_t before = text.size();
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        while (!text.empty() && text.front() == '\0')
            text.erase(0, 1);
        text = std::string(trim(text));
        if (text.size() == before) return text;
    }
}

struct ForceRow {
    const char* token;
    void (*apply)(CpuFeatures&);
};

// Forcing avx away takes fma with it, while forcing fma away leaves avx set.
constexpr ForceRow kForceRows[] = {
    {"fma", [](CpuFeatures& f) { f.fma = false; }},
    {"avx", [](CpuFeatures& f) { f.avx = f.fma = false; }},
    {"cx16", [](CpuFeatures& f) { f.cx16 = false; }},
    {"sse42", [](CpuFeatures& f) { f.sse42 = false; }},
    {"sse4.2", [](CpuFeatures& f) { f.sse42 = false; }},
    {"popcnt", [](CpuFeatures& f) { f.popcnt = false; }},
};

} // namespace

CpuFeatures detect_cpu_features() {
    CpuFeatures f;
    f.cx16 = true; // every x86-64 processor the game can start on has it
    const platform::CpuidRegs leaf1 = platform::cpuid(1);
    const auto bit = [&](int n) { return ((leaf1.ecx >> n) & 1u) != 0; };
    f.sse42 = bit(9) && bit(19) && bit(20);
    f.popcnt = bit(23);
    // Bit 27 (OSXSAVE) is tested first because reading XCR0 faults without it. Mask 0x6 requires
    // the system to save both SSE and AVX registers; otherwise AVX and FMA count as absent.
    const bool os_saves_avx = bit(27) && (platform::read_xcr0() & 0x6) == 0x6;
    f.avx = bit(28) && os_saves_avx;
    f.fma = bit(12) && os_saves_avx;
    if (platform::cpuid(0x80000000).eax >= 0x80000004) {
        std::string bytes;
        // Three leaves of four registers give 48 bytes of brand text, lowest byte first:
        // 0x65746E49 reads "Inte".
        for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
            const platform::CpuidRegs r = platform::cpuid(leaf);
            for (uint32_t reg : {r.eax, r.ebx, r.ecx, r.edx})
                for (int i = 0; i < 4; ++i)
                    bytes.push_back(static_cast<char>((reg >> (8 * i)) & 0xFF));
        }
        f.brand = trim_brand(sanitize_utf8(bytes));
    }
    return f;
}

CpuFeatures force_missing(CpuFeatures f, std::string_view tokens) {
    // For "avx, popcnt" the first comma is at 3, so "avx" is applied and the next token starts at
    // 4, where trimming drops the space. Unknown and empty tokens change nothing.
    size_t start = 0;
    for (;;) {
        const size_t comma = tokens.find(',', start);
        const std::string token = trimmed_lower(
            tokens.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        for (const ForceRow& row : kForceRows)
            if (token == row.token) row.apply(f);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return f;
}

std::optional<std::string> flavour_for(const CpuFeatures& f) {
    // Tested first because a processor may fit both flavours, and "fma" is preferred.
    if (f.cx16 && f.sse42 && f.avx && f.fma) return "fma";
    if (f.cx16 && f.sse42 && f.popcnt) return "compat";
    return std::nullopt;
}

std::optional<std::string> problem_for(const CpuFeatures& f) {
    if (flavour_for(f)) return std::nullopt;
    std::vector<std::string> missing;
    // With no flavour, at least one of these three is absent, so the list is never empty. AVX and
    // FMA are not listed because "compat" does without them.
    if (!f.sse42) missing.push_back("SSE4.2");
    if (!f.popcnt) missing.push_back("POPCNT");
    if (!f.cx16) missing.push_back("CMPXCHG16B");
    const std::string name =
        f.brand.empty() ? "This PC's processor" : "This PC's processor (" + f.brand + ")";
    return name + " does not support " + join(missing, ", ") +
           ", which the game needs. Varrowind needs a processor with CMPXCHG16B, SSE4.2 and POPCNT: "
           "an Intel Core i3 / i5 / i7 (2008) or newer, or an AMD FX (2011) / Ryzen or newer. Older "
           "processors (Core 2, AMD Phenom and Athlon II) cannot run it, so Set up is not started.";
}

CpuFeatures cpu_features() {
    CpuFeatures f = detect_cpu_features();
    if (auto tokens = platform::get_env("QORN_CPU_FORCE_MISSING")) f = force_missing(std::move(f), *tokens);
    return f;
}

std::optional<std::string> build_cpu() {
    if (auto forced = platform::get_env("QORN_BUILD_CPU")) {
        // Any other value falls through to detection. A valid one wins without checking the
        // processor, and cpu_problem ignores it.
        const std::string v = trimmed_lower(*forced);
        if (v == "compat" || v == "fma") return v;
    }
    return flavour_for(cpu_features());
}

std::optional<std::string> cpu_problem() {
    return problem_for(cpu_features());
}

} // namespace tervalis
