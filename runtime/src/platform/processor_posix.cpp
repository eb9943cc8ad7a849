// Processor and machine description on Linux: CPUID through the compiler's intrinsics, the
// rest from sysfs and procfs.
#include "platform/processor.h"
#include "platform/processor_os.h"

#include "platform/dynlib.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace zelk::platform {
namespace {

std::string trim(std::string s) {
    size_t b = 0, e = s.size();
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 can be. A
    // text of nothing but spaces ends with b == e and gives an empty string.
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// First line of a small text file, trimmed; empty when unreadable.
std::string read_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return trim(line);
}

long read_long(const fs::path& path, long fallback) {
    std::string text = read_line(path);
    if (text.empty()) return fallback;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The fallback is for text with no leading number at all; trailing characters are ignored, so
    // "12 x" gives 12.
    return end == text.c_str() ? fallback : v;
}

// "0-3,8,10-11" -> the listed processor numbers.
std::set<int> parse_cpu_list(const std::string& text) {
    std::set<int> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        item = trim(item);
        if (item.empty()) continue;
        size_t dash = item.find('-');
        int a = std::atoi(item.c_str());
        int b = dash == std::string::npos ? a : std::atoi(item.c_str() + dash + 1);
        // The second condition caps one item at 65536 numbers, so a malformed range can't fill the
        // memory. A reversed range such as "5-2" adds nothing.
        for (int i = a; i <= b && i - a < 65536; ++i)
            out.insert(i);
    }
    return out;
}

// "32K", "1024K", "32M" -> KiB.
uint32_t cache_size_kib(const std::string& text) {
    // The number's end decides the unit: "32M" becomes 32768, while "65536" without a letter is
    // read as bytes and becomes 64. Text without a number gives 0.
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str()) return 0;
    if (*end == 'M' || *end == 'm')
        v *= 1024;
    else if (*end == 'G' || *end == 'g')
        v *= 1024 * 1024;
    else if (*end != 'K' && *end != 'k')
        v /= 1024; // plain bytes
    return static_cast<uint32_t>(v);
}

const fs::path kCpuRoot = "/sys/devices/system/cpu";

std::vector<int> online_cpus() {
    std::vector<int> cpus;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kCpuRoot, ec)) {
        std::string name = entry.path().filename().string();
        // Demanding digits after "cpu" leaves out neighbours such as "cpufreq" and "cpuidle". A
        // processor folder without "topology" is left out too, as its core could not be told.
        if (name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
            std::all_of(name.begin() + 3, name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
            fs::exists(entry.path() / "topology", ec))
            cpus.push_back(std::atoi(name.c_str() + 3));
    }
    // Folder order is unspecified; sorting the numbers puts 2 before 10, which sorting the names
    // would not.
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}

} // namespace

// Groups the processors into cores, adds up the distinct caches on the way, then splits the cores
// by class once the lowest and highest class are known.
ProcessorTopology read_processor_topology() {
    ProcessorTopology t;
    std::vector<int> cpus = online_cpus();
    // Efficiency class per processor: hybrid Intel parts list their performance and efficiency
    // processors separately; other systems give a relative capacity per processor.
    std::set<int> atom_cpus = parse_cpu_list(read_line("/sys/devices/cpu_atom/cpus"));
    std::set<int> core_cpus = parse_cpu_list(read_line("/sys/devices/cpu_core/cpus"));
    // Both lists must be present; with just one of them the classes come from cpu_capacity
    // instead.
    bool hybrid_lists = !atom_cpus.empty() && !core_cpus.empty();

    struct Core {
        int threads = 0;
        long klass = 0;
    };
    // A core_id may repeat in another package or die, so all three numbers make the key. Two
    // processors that both read 0, 0, 0 become one core with two threads.
    std::map<std::tuple<long, long, long>, Core> cores;
    std::set<std::tuple<std::string, std::string, std::string>> caches_seen;
    for (int cpu : cpus) {
        fs::path dir = kCpuRoot / ("cpu" + std::to_string(cpu));
        long package = read_long(dir / "topology/physical_package_id", 0);
        long die = read_long(dir / "topology/die_id", 0);
        // Without a readable core_id the processor's own number stands in, so it counts as a
        // separate core instead of being merged with others.
        long core_id = read_long(dir / "topology/core_id", cpu);
        // With the hybrid lists the class is 1 for performance and 0 for efficiency; otherwise it
        // is the capacity. Only comparisons between classes matter, so the two scales need not
        // agree.
        long klass = hybrid_lists ? (core_cpus.count(cpu) ? 1 : 0) : read_long(dir / "cpu_capacity", 0);
        Core& c = cores[{package, die, core_id}];
        c.threads += 1;
        c.klass = std::max(c.klass, klass);
        std::error_code ec;
        for (const auto& idx : fs::directory_iterator(dir / "cache", ec)) {
            if (idx.path().filename().string().rfind("index", 0) != 0) continue;
            std::string level = read_line(idx.path() / "level");
            std::string type = read_line(idx.path() / "type");
            if ((level != "2" && level != "3") || type == "Instruction") continue;
            std::string shared = read_line(idx.path() / "shared_cpu_list");
            // Each processor sharing a cache lists it again. A level-3 cache shared by "0-15" is
            // met sixteen times, but its level, type and sharing list are inserted once, so its
            // size is added once.
            if (!caches_seen.insert({level, type, shared}).second) continue;
            uint32_t kib = cache_size_kib(read_line(idx.path() / "size"));
            (level == "2" ? t.l2_kib : t.l3_kib) += kib;
        }
    }
    long lo = 0, hi = 0;
    bool first = true;
    for (const auto& [key, c] : cores) {
        t.cores += 1;
        t.threads += c.threads;
        lo = first ? c.klass : std::min(lo, c.klass);
        hi = first ? c.klass : std::max(hi, c.klass);
        first = false;
    }
    // When all cores have the same class there is no split, and the performance and efficiency
    // counts stay 0. With classes 1024, 700 and 400, just the 1024 cores count as performance and
    // the other two groups as efficiency.
    if (lo < hi) {
        for (const auto& [key, c] : cores) {
            if (c.klass == hi) {
                t.performance_cores += 1;
                t.performance_threads += c.threads;
            } else {
                t.efficiency_cores += 1;
                t.efficiency_threads += c.threads;
            }
        }
    }
    return t;
}

int processor_count() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when it can't tell; 1 is given then, so callers can divide
    // by the count or size a pool with it.
    return n ? static_cast<int>(n) : 1;
}

uint32_t processor_base_mhz() {
    long khz = read_long(kCpuRoot / "cpu0/cpufreq/base_frequency", 0);
    // The file holds kHz: 2400000 gives 2400. When it is missing or not positive, the first "cpu
    // MHz" line of cpuinfo is used, rounded to the nearest MHz.
    if (khz > 0) return static_cast<uint32_t>(khz / 1000);
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu MHz", 0) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos)
                return static_cast<uint32_t>(std::atof(line.c_str() + colon + 1) + 0.5);
        }
    }
    return 0;
}

uint64_t physical_memory_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        // The 9 skips "MemTotal:", and strtoull passes over the spaces after it. The value is in
        // kB, so 16384 gives 16777216 bytes.
        if (line.rfind("MemTotal:", 0) == 0) return std::strtoull(line.c_str() + 9, nullptr, 10) * 1024ull;
    }
    return 0;
}

CommitCharge read_commit_charge() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    uint64_t limit = 0, committed = 0;
    while (std::getline(in, line)) {
        if (line.rfind("CommitLimit:", 0) == 0)
            limit = std::strtoull(line.c_str() + 12, nullptr, 10) * 1024ull;
        else if (line.rfind("Committed_AS:", 0) == 0)
            committed = std::strtoull(line.c_str() + 13, nullptr, 10) * 1024ull;
    }
    CommitCharge c;
    c.total = limit;
    // Linux can promise more than the limit when overcommit allows it. The test keeps the unsigned
    // subtraction from wrapping: a limit of 8 GiB with 10 GiB committed leaves 0 free.
    c.free = limit > committed ? limit - committed : 0;
    return c;
}

// Collects what all listed supplies say before deciding on the power source, since folder order is
// unspecified and a battery may come before the mains adapter.
PowerState read_power_state() {
    PowerState p;
    p.platform_profile = read_line("/sys/firmware/acpi/platform_profile");
    p.energy_preference = read_line(kCpuRoot / "cpu0/cpufreq/energy_performance_preference");
    std::error_code ec;
    bool mains_listed = false, mains_online = false, discharging = false;
    for (const auto& entry : fs::directory_iterator("/sys/class/power_supply", ec)) {
        std::string type = read_line(entry.path() / "type");
        if (type == "Mains") {
            mains_listed = true;
            // One connected adapter is enough, whatever the others report.
            mains_online = mains_online || read_long(entry.path() / "online", 0) == 1;
        } else if (type == "Battery" && read_long(entry.path() / "present", 1) == 1) {
            p.source_known = true;
            long cap = read_long(entry.path() / "capacity", -1);
            // The first battery with a capacity from 0 to 100 sets the percentage; later ones
            // don't change it, though they still count towards discharging.
            if (p.battery_percent < 0 && cap >= 0 && cap <= 100) p.battery_percent = static_cast<int>(cap);
            discharging = discharging || read_line(entry.path() / "status") == "Discharging";
        }
    }
    // A mains entry outranks the batteries. Without one, a discharging battery means battery
    // power, while one that is charging or full leaves the answer at -1, because its status
    // doesn't name the source.
    if (mains_listed) {
        p.source_known = true;
        p.on_mains = mains_online ? 1 : 0;
    } else if (p.source_known) {
        p.on_mains = discharging ? 0 : -1;
    }
    // Both conditions are needed: the low-power profile on mains, or with an unknown source, does
    // not count as battery saving.
    p.battery_saver = p.platform_profile == "low-power" && p.on_mains == 0;
    return p;
}

std::string read_board_value(const char* file) {
    // The name must be relative: joining an absolute path with / would drop the folder on the
    // left.
    return read_line(fs::path("/sys/class/dmi/id") / file);
}

bool processor_os::wine_version_exported() {
    return process_symbol("wine_get_version") != nullptr;
}

} // namespace zelk::platform
