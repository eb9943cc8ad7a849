// The processor check's decision and texts, and the host description.
#include "entry_test_support.h"

#include "app/cpu_check.h"
#include "app/host_info.h"
#include "platform/processor.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zelk;

namespace {

// Checks the processor decision, its message texts and the host description by feeding made-up
// register values, feature masks, power states and board names to the functions and comparing the
// results. Two tests instead compare the real machine with its cpuinfo entries. The masks add up 1
// for CMPXCHG16B, 2 for SSE4.2, 4 for POPCNT, 8 for AVX and 16 for FMA3. So 7 is the compatible
// build's base set, 27 (16+8+2+1) is the FMA3 build's requirement without the POPCNT bit, and 31
// is all five.
constexpr uint32_t kSse42Bits = 0x180201; // SSE3, SSSE3, SSE4.1, SSE4.2
// Bit positions in ECX of CPUID leaf 1. OSXSAVE has no bit in the result mask; it tells whether
// XCR0 can be consulted, so AVX and FMA3 are dropped without it whatever xcr0 holds.
constexpr uint32_t kCx16 = 1u << 13, kPopcnt = 1u << 23, kOsxsave = 1u << 27, kAvx = 1u << 28,
                   kFma = 1u << 12;

// A brand longer than the array is cut to sizeof f.brand - 1 bytes. The defaults give a nameless
// processor with nothing simulated, which leaves both the parenthesis and the closing note out of
// the messages.
CpuFeatures features(uint32_t detected, const char* brand = "", bool forced = false) {
    CpuFeatures f;
    f.detected = detected;
    f.forced = forced;
    std::strncpy(f.brand, brand, sizeof f.brand - 1);
    return f;
}

} // namespace

TEST(CpuDecision, FeaturesFromRegisterValues) {
    struct Case {
        const char* name;
        uint32_t max_leaf, ecx;
        uint64_t xcr0;
        uint32_t expect;
    };
    const uint32_t all = kSse42Bits | kCx16 | kPopcnt | kOsxsave | kAvx | kFma;
    // Each row changes one input where it can, so a failure points at one rule. XCR0 of 0x3 lacks
    // bit 2, the YMM state, so AVX goes and FMA3 with it: 31 - 8 - 16 = 7. Losing FMA alone costs
    // just its own bit, 31 - 16 = 15. SSE4.2 is granted when all four bits of kSse42Bits are
    // present.
    const Case cases[] = {
        {"everything", 13, all, 0x7, 31},
        {"no basic leaves", 0, all, 0x7, 0},
        {"OS does not save YMM", 13, all, 0x3, 7},
        {"no OSXSAVE", 13, all & ~kOsxsave, 0x7, 7},
        {"FMA without AVX", 13, all & ~kAvx, 0x7, 7},
        {"AVX without FMA", 13, all & ~kFma, 0x7, 15},
        {"SSE4.2 needs SSE3 too", 13, kSse42Bits & ~1u, 0, 0},
        {"SSE4.2 needs SSSE3 too", 13, kSse42Bits & ~(1u << 9), 0, 0},
        {"base only", 13, kSse42Bits | kCx16 | kPopcnt, 0, 7},
        {"CX16 alone", 1, kCx16, 0, CPU_CX16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(features_from_registers(c.max_leaf, c.ecx, c.xcr0), c.expect) << c.name;
}

TEST(CpuDecision, ForcedMissingTokensMatchWholeAndExactly) {
    struct Case {
        const char* value;
        uint32_t expect;
        bool forced;
    };
    // Starting from 31, "avx" clears 8 and 16, because FMA3 is not kept without AVX, and leaves 7.
    // "popcnt,cx16" clears 4 and 1 and leaves 26. Tokens are split at commas without trimming or
    // case folding, and unknown ones are skipped, so "x,avx,y" works while " avx" changes nothing.
    const Case cases[] = {
        {"fma", 15, true},    {"avx", 7, true},     {"sse42", 29, true},       {"sse4.2", 29, true},
        {"popcnt", 27, true}, {"cx16", 30, true},   {"AVX", 31, false},        {"avx2", 31, false},
        {"", 31, false},      {"x,avx,y", 7, true}, {"popcnt,cx16", 26, true}, {" avx", 31, false},
    };
    for (const Case& c : cases) {
        // Starts false, so a true afterwards can come only from a recognised token.
        bool forced = false;
        EXPECT_EQ(apply_forced_missing(31, c.value, &forced), c.expect) << c.value;
        EXPECT_EQ(forced, c.forced) << c.value;
    }
}

TEST(CpuDecision, DetectionAgreesWithProcCpuinfo) {
    // A value left in the environment would simulate missing features and make the comparison with
    // the real flags fail.
    unsetenv("QORN_CPU_FORCE_MISSING");
    auto flags = entry_test::cpuinfo_flags();
    ASSERT_FALSE(flags.empty());
    uint32_t detected = detect_cpu_features().detected;
    using entry_test::has_flag;
    EXPECT_EQ((detected & CPU_CX16) != 0, has_flag(flags, "cx16"));
    EXPECT_EQ((detected & CPU_SSE42) != 0, has_flag(flags, "sse4_2"));
    EXPECT_EQ((detected & CPU_POPCNT) != 0, has_flag(flags, "popcnt"));
    EXPECT_EQ((detected & CPU_AVX) != 0, has_flag(flags, "avx"));
    // The runtime reports FMA3 only together with AVX, so the expected value needs both flags, as
    // in the "FMA without AVX" row above.
    EXPECT_EQ((detected & CPU_FMA3) != 0, has_flag(flags, "fma") && has_flag(flags, "avx"));
    // A substring search, since the brand may carry padding around the name; trimming happens when
    // the message is built.
    EXPECT_EQ(std::string(detect_cpu_features().brand).find(entry_test::cpuinfo_model_name()) !=
                  std::string::npos,
              true);
}

TEST(CpuMessages, MissingFeatureTexts) {
    // The ending used when the base features (mask 7) are present and just AVX or FMA3 is missing:
    // another build of the game would run here.
    const std::string rebuild =
        ", which this build of Tervalis.exe was made for.\n\nRun Set up again in the launcher: it "
        "builds the compatible version of the game for this processor.";
    // The ending used when a base feature is missing, where no other build would help.
    const std::string needs =
        ", which the game needs.\n\nVarrowind needs a processor with CMPXCHG16B, SSE4.2 and "
        "POPCNT: an Intel Core i3 / i5 / i7 (2008) or newer, or an AMD FX (2011) / Ryzen or "
        "newer. Older processors (Core 2, AMD Phenom and Athlon II) cannot run it.";
    struct Case {
        const char* name;
        CpuFeatures f;
        uint32_t required;
        std::string expect;
    };
    // A missing base feature takes over the whole message. With 5 detected and 27 required, the
    // missing bits are 16, 8 and 2, yet the text names SSE4.2 alone, since AVX and FMA3 would not
    // matter on a processor that cannot run the game at all.
    const Case cases[] = {
        {"nothing missing", features(31), 27, ""},
        {"AVX without FMA", features(15, "Some CPU"), 27,
         "This PC's processor (Some CPU) does not support FMA3 (fused multiply-add)" + rebuild},
        {"no POPCNT, AVX absent too", features(3), 7, "This PC's processor does not support POPCNT" + needs},
        {"no SSE4.2 and no AVX", features(5), 27, "This PC's processor does not support SSE4.2" + needs},
        {"padded brand is trimmed", features(3, "   Old Chip  "), 7,
         "This PC's processor (Old Chip) does not support POPCNT" + needs},
        {"simulated", features(7, "", true), 27,
         "This PC's processor does not support FMA3 (fused multiply-add), AVX" + rebuild +
             "\n\n(QORN_CPU_FORCE_MISSING is set: the missing feature is simulated.)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe_missing_features(c.f, c.required), c.expect) << c.name;
    // The order of the names is fixed by the text, not by bit value: SSE4.2 (2) stands before
    // POPCNT (4).
    EXPECT_EQ(feature_list(31), "FMA3 (fused multiply-add), AVX, SSE4.2, POPCNT, CMPXCHG16B");
    // The label goes by the exact mask: 31 contains every bit of 27 and is still "unknown".
    EXPECT_STREQ(build_label_for_mask(7), "compatible (no FMA3)");
    EXPECT_STREQ(build_label_for_mask(27), "FMA3");
    EXPECT_STREQ(build_label_for_mask(31), "unknown");
}

TEST(CpuMessages, ReportMarksMissingFeaturesInUpperCase) {
    // 15 against 27 leaves only bit 16 missing. POPCNT still appears in the feature line although
    // 27 does not require it.
    std::string report = cpu_fatal_report_text(features(15), 27);
    EXPECT_NE(
        report.find("\n\nTervalis.exe build: FMA3\nCPU features: FMA3 NO, AVX yes, SSE4.2 yes, POPCNT yes, "
                    "CMPXCHG16B yes\n"),
        std::string::npos)
        << report;
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(
        report.rfind("qorn cannot start on this processor.\n\nThis PC's processor does not support FMA3", 0),
        0u);
}

TEST(CpuMessages, GameCodeBuildLabelIsUnsetUntilPublished) {
    // The label is state of the whole process, so this holds only while nothing has published one;
    // the call below leaves it set for later tests.
    EXPECT_EQ(game_code_build(), nullptr);
    set_game_code_build(build_label_for_mask(7));
    EXPECT_STREQ(game_code_build(), "compatible (no FMA3)");
}

TEST(HostInfo, ProcessorDescription) {
    // Brand, the performance and efficiency counts and the feature flags stay at their defaults,
    // which yields "unknown processor", no split after the cores and "baseline x86-64".
    HostCpuInfo info;
    info.vendor = "GenuineIntel";
    info.cores = 8;
    info.threads = 16;
    info.l2_kib = 2048;
    info.l3_kib = 16384;
    info.base_mhz = 3600;
    // The ull suffix matters: 32 << 30 does not fit in an int. The texts divide by 1024 for memory
    // and caches (2048 KiB is 2.0 MB) but by 1000 for the clock (3600 MHz is 3.60 GHz).
    info.ram_bytes = 32ull << 30;
    EXPECT_EQ(describe_processor_of(info),
              "unknown processor [GenuineIntel]: 8 cores, 16 threads, L2 2.0 MB, L3 16.0 MB, base 3.60 GHz, "
              "baseline x86-64; RAM 32.0 GB");
    info.brand = "Chip";
    info.performance_cores = 6;
    info.efficiency_cores = 2;
    // cx16 is set here but has no name in the expected text.
    info.sse42 = info.popcnt = info.cx16 = info.avx = info.avx2 = info.fma3 = 1;
    EXPECT_EQ(
        describe_processor_of(info),
        "Chip [GenuineIntel]: 8 cores (6 performance, 2 efficiency), 16 threads, L2 2.0 MB, L3 16.0 MB, "
        "base 3.60 GHz, SSE4.2, POPCNT, AVX, AVX2, FMA3; RAM 32.0 GB");
}

TEST(HostInfo, ThisMachineAgreesWithTheSystem) {
    const HostCpuInfo& info = host_cpu_info();
    EXPECT_EQ(info.brand, entry_test::cpuinfo_model_name());
    EXPECT_GE(info.threads, 1);
    EXPECT_GE(info.threads, info.cores);
    EXPECT_GT(info.ram_bytes, 0u);
    // All processors of one efficiency class: no split in the description.
    if (info.performance_cores == 0) {
        // The split would read like "(6 performance, 2 efficiency)", so the word with its comma is
        // enough to detect it.
        EXPECT_EQ(describe_processor().find("performance,"), std::string::npos);
    }
    auto flags = entry_test::cpuinfo_flags();
    EXPECT_EQ(info.avx2 != 0, entry_test::has_flag(flags, "avx2"));
    EXPECT_EQ(info.bmi2 != 0, entry_test::has_flag(flags, "bmi2"));
}

TEST(HostInfo, PowerReport) {
    struct Case {
        const char* name;
        platform::PowerState state;
        const char* expect;
    };
    platform::PowerState none;
    platform::PowerState laptop;
    laptop.platform_profile = "low-power";
    laptop.energy_preference = "balance_power";
    laptop.source_known = true;
    laptop.on_mains = 0;
    laptop.battery_percent = 42;
    laptop.battery_saver = true;
    platform::PowerState desk;
    desk.platform_profile = "custom-x";
    desk.source_known = true;
    desk.on_mains = 1;
    // source_known is true while on_mains keeps its default, which reads as "power source
    // unknown". In the first row, source_known is not set either, and the source is left out of
    // the text.
    platform::PowerState odd;
    odd.energy_preference = "weird";
    odd.source_known = true;
    // Known profile names are translated ("low-power" becomes "Power saver"), an unknown profile
    // is shown as it stands and called a custom plan, and an unknown energy preference becomes
    // "other".
    const Case cases[] = {
        {"nothing known", none, "power plan unknown"},
        {"laptop on battery", laptop,
         "power plan Power saver, power mode better battery, ON BATTERY, battery 42%, BATTERY SAVER ON"},
        {"custom plan on mains", desk, "power plan custom-x (a custom plan), on mains power"},
        {"unknown mode and source", odd, "power mode other, power source unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(power_report(c.state), c.expect) << c.name;
}

TEST(HostInfo, HandheldDecision) {
    struct Case {
        const char* setting;
        const char* deck;
        const char* product;
        const char* family;
        bool expect;
        const char* reason;
    };
    // An explicit setting wins over both the Steam variable and the board names, and "maybe"
    // behaves like "auto". Setting and deck value are trimmed, and the setting and board names
    // ignore case, the board being reported in lower case. The long digit string starts with 1 but
    // is not 1, so it does not count.
    const Case cases[] = {
        {" ON ", nullptr, "", "", true, "[host] handheld = on"},
        {"no", "1", "jupiter", "", false, "[host] handheld = off"},
        {"auto", " 1 ", "", "", true, "Steam's SteamDeck=1"},
        {"auto", "1234567890123456", "", "", false, "not a known handheld (board '' / '')"},
        {"auto", nullptr, "Jupiter", "Aerith", true, "board jupiter / aerith"},
        {"auto", nullptr, "x", "Legion Go S 8", true, "board x / legion go s 8"},
        {"maybe", nullptr, "desk", "", false, "not a known handheld (board 'desk' / '')"},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(handheld_decision(c.setting, c.deck, c.product, c.family, &reason), c.expect) << c.setting;
        EXPECT_EQ(reason, c.reason);
    }
}
