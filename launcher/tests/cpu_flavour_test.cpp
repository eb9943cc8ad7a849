/*
 * Checks processor detection and the choice between the "fma" and "compat" build flavours, along
 * with the sentence shown when neither fits. The first test compares live detection with what the
 * Linux kernel reports in /proc/cpuinfo. The second feeds made-up feature sets through
 * force_missing, then flavour_for and problem_for, so its results don't depend on the machine. The
 * last drives build_cpu and cpu_problem through two environment variables, which are process-wide
 * state, so they are set or cleared before each check.
 */
#include "cpu_flavour.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "test_support.h"

namespace tervalis {
namespace {

struct ProcInfo {
    std::set<std::string> flags;
    std::string model_name;
};

// Splits each line at its first colon and keeps only the first "flags" and "model name" entries,
// because the kernel repeats the block for each logical processor. If neither is found, the fields
// stay empty.
ProcInfo read_proc_cpuinfo() {
    ProcInfo info;
    std::istringstream in(testing::slurp("/proc/cpuinfo"));
    std::string line;
    bool have_flags = false, have_name = false;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        // The kernel pads keys with tabs before the colon, so without this trim "flags\t\t" would
        // not match "flags".
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (key == "flags" && !have_flags) {
            std::istringstream words(value);
            for (std::string w; words >> w;)
                info.flags.insert(w);
            have_flags = true;
        } else if (key == "model name" && !have_name) {
            info.model_name = value;
            have_name = true;
        }
    }
    return info;
}

TEST(CpuFlavour, AgreesWithProcCpuinfo) {
    // An override left in the environment would replace real detection and make the comparison
    // with the kernel meaningless.
    unsetenv("QORN_BUILD_CPU");
    unsetenv("QORN_CPU_FORCE_MISSING");
    const ProcInfo info = read_proc_cpuinfo();
    ASSERT_FALSE(info.flags.empty());
    const auto has = [&](const char* f) { return info.flags.count(f) > 0; };
    const bool sse42 = has("ssse3") && has("sse4_1") && has("sse4_2");
    // The kernel lists avx only when it saves the AVX state, as XGETBV tells us.
    const CpuFeatures f = cpu_features();
    EXPECT_EQ(f.sse42, sse42);
    EXPECT_EQ(f.popcnt, has("popcnt"));
    EXPECT_EQ(f.avx, has("avx"));
    // FMA counts only together with AVX, the same rule force_missing follows below.
    EXPECT_EQ(f.fma, has("fma") && has("avx"));
    EXPECT_TRUE(f.cx16);
    EXPECT_EQ(f.brand, info.model_name);

    // The expected flavour is worked out separately from the kernel's flags. POPCNT matters only
    // for "compat"; "fma" is tried first and does not ask for it.
    std::optional<std::string> want;
    if (has("cx16") && sse42 && has("avx") && has("fma"))
        want = "fma";
    else if (has("cx16") && sse42 && has("popcnt"))
        want = "compat";
    EXPECT_EQ(build_cpu(), want);
    EXPECT_EQ(cpu_problem().has_value(), !want.has_value());
}

TEST(CpuFlavour, ForcedMissingTokens) {
    CpuFeatures all;
    all.brand = "Test CPU";
    all.fma = all.avx = all.cx16 = all.sse42 = all.popcnt = true;
    struct Case {
        const char* tokens;
        std::optional<std::string> flavour;
        std::optional<std::string> missing; // the list in the problem sentence
    };
    // Tokens are trimmed and matched in any case, and unknown ones such as "avx2" or "x" are
    // ignored. Removing " AVX ,popcnt" rules out "fma" through AVX and "compat" through POPCNT,
    // yet only POPCNT is named, since AVX is not a requirement. Names come in a fixed order,
    // whatever the token order.
    const std::vector<Case> cases = {
        {"", "fma", std::nullopt},
        {"popcnt", "fma", std::nullopt},
        {"fma", "compat", std::nullopt},
        {"avx", "compat", std::nullopt},
        {" AVX ,popcnt", std::nullopt, "POPCNT"},
        {"cx16", std::nullopt, "CMPXCHG16B"},
        {"sse4.2,cx16,popcnt", std::nullopt, "SSE4.2, POPCNT, CMPXCHG16B"},
        {"SSE42", std::nullopt, "SSE4.2"},
        {"avx2,,sse,x", "fma", std::nullopt},
    };
    for (const Case& c : cases) {
        const CpuFeatures f = force_missing(all, c.tokens);
        EXPECT_EQ(flavour_for(f), c.flavour) << c.tokens;
        const auto problem = problem_for(f);
        // Must stop the test on a mismatch, as *c.missing is dereferenced below.
        ASSERT_EQ(problem.has_value(), c.missing.has_value()) << c.tokens;
        if (problem) {
            EXPECT_EQ(
                *problem,
                "This PC's processor (Test CPU) does not support " + *c.missing +
                    ", which the game needs. Varrowind needs a processor with CMPXCHG16B, SSE4.2 and "
                    "POPCNT: an Intel Core i3 / i5 / i7 (2008) or newer, or an AMD FX (2011) / Ryzen or "
                    "newer. Older processors (Core 2, AMD Phenom and Athlon II) cannot run it, so Set up "
                    "is not started.");
        }
    }
    const CpuFeatures no_avx = force_missing(all, "avx");
    EXPECT_FALSE(no_avx.avx || no_avx.fma) << "FMA3 is unusable without AVX";
    EXPECT_TRUE(no_avx.popcnt && no_avx.sse42 && no_avx.cx16);
    CpuFeatures nameless = force_missing(all, "popcnt,avx");
    nameless.brand.clear();
    // rfind with position 0 is a prefix test: with no brand, the parenthesised name disappears
    // from the sentence.
    EXPECT_EQ(problem_for(nameless)->rfind("This PC's processor does not support POPCNT, ", 0), 0u);
}

TEST(CpuFlavour, EnvironmentOverrides) {
    struct Case {
        const char* build_cpu; // QORN_BUILD_CPU, or null
        const char* missing;   // QORN_CPU_FORCE_MISSING, or null
        std::optional<std::string> flavour;
        bool problem;
    };
    // Assumes the machine runs the "fma" flavour; checked first.
    unsetenv("QORN_BUILD_CPU");
    unsetenv("QORN_CPU_FORCE_MISSING");
    // An empty result also differs from "fma", so unsupported processors skip too.
    if (build_cpu() != "fma") GTEST_SKIP() << "this processor has no AVX and FMA3";
    // A recognised QORN_BUILD_CPU decides the flavour but does not silence the problem: " FMA "
    // with "avx,popcnt" missing gives "fma" and still a problem. An unknown value such as "avx2",
    // or an empty one, falls back to detection.
    const std::vector<Case> cases = {
        {nullptr, nullptr, "fma", false},
        {nullptr, "avx", "compat", false},
        {nullptr, " avx , popcnt ", std::nullopt, true},
        {" FMA ", "avx,popcnt", "fma", true},
        {"compat", nullptr, "compat", false},
        {"avx2", "fma", "compat", false},
        {"", "cx16", std::nullopt, true},
    };
    for (const Case& c : cases) {
        // Null means unset, which is a different case from the empty string in the last row.
        if (c.build_cpu)
            setenv("QORN_BUILD_CPU", c.build_cpu, 1);
        else
            unsetenv("QORN_BUILD_CPU");
        if (c.missing)
            setenv("QORN_CPU_FORCE_MISSING", c.missing, 1);
        else
            unsetenv("QORN_CPU_FORCE_MISSING");
        EXPECT_EQ(build_cpu(), c.flavour)
            << (c.build_cpu ? c.build_cpu : "-") << " / " << (c.missing ? c.missing : "-");
        EXPECT_EQ(cpu_problem().has_value(), c.problem) << (c.missing ? c.missing : "-");
    }
}

} // namespace
} // namespace tervalis
