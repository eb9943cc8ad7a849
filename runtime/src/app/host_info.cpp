// Host description: processor, power and handheld detection.
#include "app/host_info.h"

#include "core/config.h"
#include "app/cpu_check.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/processor.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zelk {
namespace {

std::string trim_space(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

HostCpuInfo make_host_cpu_info() {
    HostCpuInfo info;
    platform::CpuidRegs l0 = platform::cpuid(0);
    char vendor[13] = {};
    std::memcpy(vendor + 0, &l0.ebx, 4);
    std::memcpy(vendor + 4, &l0.edx, 4);
    std::memcpy(vendor + 8, &l0.ecx, 4);
    info.vendor = vendor;
    CpuFeatures f{};
    if (platform::cpuid(0x80000000u).eax >= 0x80000004u) {
        for (uint32_t i = 0; i < 3; ++i) {
            platform::CpuidRegs r = platform::cpuid(0x80000002u + i);
            std::memcpy(f.brand + i * 16, &r, 16);
        }
    }
    std::string brand = f.brand;
    size_t b = brand.find_first_not_of(' ');
    info.brand = b == std::string::npos ? "" : brand.substr(b, brand.find_last_not_of(' ') - b + 1);
    uint32_t max_basic = l0.eax;
    uint64_t xcr0 = 0;
    if (max_basic > 0) {
        uint32_t ecx = platform::cpuid(1).ecx;
        bool osxsave = ecx & (1u << 27);
        xcr0 = osxsave ? platform::read_xcr0() : 0;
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
    if (info.threads <= 0) info.threads = platform::processor_count();
    info.base_mhz = platform::processor_base_mhz();
    info.ram_bytes = platform::physical_memory_bytes();
    return info;
}

// Firmware power profiles in the words of the power plans the player knows.
struct NameMap {
    const char* from;
    const char* to;
};
constexpr NameMap kProfileNames[] = {
    {"performance", "High performance"},
    {"balanced-performance", "High performance"},
    {"balanced", "Balanced"},
    {"low-power", "Power saver"},
    {"quiet", "Power saver"},
    {"cool", "Power saver"},
};
constexpr NameMap kPreferenceNames[] = {
    {"performance", "best performance"},
    {"balance_performance", "balanced"},
    {"default", "balanced"},
    {"balance_power", "better battery"},
    {"power", "best power efficiency"},
};

} // namespace

const HostCpuInfo& host_cpu_info() {
    static const HostCpuInfo info = make_host_cpu_info();
    return info;
}

std::string instruction_sets_text(const HostCpuInfo& info) {
    const std::pair<uint8_t, const char*> sets[] = {
        {info.sse42, "SSE4.2"}, {info.popcnt, "POPCNT"}, {info.avx, "AVX"},      {info.avx2, "AVX2"},
        {info.fma3, "FMA3"},    {info.bmi2, "BMI2"},     {info.avx512, "AVX-512"},
    };
    std::string out;
    for (const auto& [on, name] : sets) {
        if (!on) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out.empty() ? "baseline x86-64" : out;
}

std::string describe_processor_of(const HostCpuInfo& info) {
    char split[64] = "";
    if (info.performance_cores || info.efficiency_cores)
        std::snprintf(split, sizeof split, " (%d performance, %d efficiency)", info.performance_cores,
                      info.efficiency_cores);
    char out[512];
    std::snprintf(out, sizeof out, "%s [%s]: %d cores%s, %d threads, L2 %.1f MB, L3 %.1f MB, base %.2f GHz, %s; RAM %.1f GB",
                  info.brand.empty() ? "unknown processor" : info.brand.c_str(), info.vendor.c_str(), info.cores,
                  split, info.threads, info.l2_kib / 1024.0, info.l3_kib / 1024.0, info.base_mhz / 1000.0,
                  instruction_sets_text(info).c_str(), static_cast<double>(info.ram_bytes) / (1024.0 * 1024.0 * 1024.0));
    return out;
}

std::string describe_processor() { return describe_processor_of(host_cpu_info()); }

std::string power_report(const platform::PowerState& p) {
    std::string text;
    if (!p.platform_profile.empty()) {
        std::string name = p.platform_profile + " (a custom plan)";
        for (const NameMap& m : kProfileNames)
            if (p.platform_profile == m.from) name = m.to;
        text = "power plan " + name;
    }
    if (!p.energy_preference.empty()) {
        const char* mode = "other";
        for (const NameMap& m : kPreferenceNames)
            if (p.energy_preference == m.from) mode = m.to;
        if (!text.empty()) text += ", ";
        text += std::string("power mode ") + mode;
    }
    if (p.source_known) {
        if (!text.empty()) text += ", ";
        text += p.on_mains == 1 ? "on mains power" : p.on_mains == 0 ? "ON BATTERY" : "power source unknown";
    }
    if (p.battery_percent >= 0 && p.battery_percent <= 100) text += ", battery " + std::to_string(p.battery_percent) + "%";
    if (p.battery_saver) text += ", BATTERY SAVER ON";
    return text.empty() ? "power plan unknown" : text;
}

std::string describe_power() { return power_report(platform::read_power_state()); }

bool handheld_decision(const std::string& setting, const char* steamdeck_env, const std::string& product_in,
                       const std::string& family_in, std::string* reason) {
    std::string v = lower(trim_space(setting));
    if (v == "1" || v == "on" || v == "true" || v == "yes") {
        *reason = "[host] handheld = on";
        return true;
    }
    if (v == "0" || v == "off" || v == "false" || v == "no") {
        *reason = "[host] handheld = off";
        return false;
    }
    if (steamdeck_env) {
        size_t n = std::strlen(steamdeck_env);
        if (n >= 1 && n <= 15 && lower(trim_space(steamdeck_env)) == "1") {
            *reason = "Steam's SteamDeck=1";
            return true;
        }
    }
    std::string product = lower(trim_space(product_in));
    std::string family = lower(trim_space(family_in));
    if (product == "jupiter" || product == "galileo" || family.rfind("legion go s", 0) == 0) {
        *reason = "board " + product + " / " + family;
        return true;
    }
    *reason = "not a known handheld (board '" + product + "' / '" + family + "')";
    return false;
}

bool is_handheld() {
    std::optional<std::string> deck = platform::get_env("SteamDeck");
    std::string reason;
    bool yes = handheld_decision(get_string("host", "handheld", "auto"), deck ? deck->c_str() : nullptr,
                                 platform::read_board_value("product_name"),
                                 platform::read_board_value("product_family"), &reason);
    log_message(LOG_INFO, "host", "handheld: %s (%s)", yes ? "yes" : "no", reason.c_str());
    return yes;
}

} // namespace zelk
