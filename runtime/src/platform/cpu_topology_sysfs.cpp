/*
 * Builds the list of physical cores from small text files in a sysfs tree. Online processors are
 * grouped into cores by their sibling lists, then each core gets a mask and an efficiency class,
 * and the result is sorted by lowest processor. Files that are missing read as empty text, which
 * selects the next fallback.
 */
#include "platform/cpu_topology.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace zelk::platform {
namespace {

std::string read_first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

// Turns "0-3,8" into {0, 1, 2, 3, 8}. Parts that do not start with a digit are skipped, and a
// reversed range such as "3-1" adds nothing.
std::set<int> parse_list(const std::string& text) {
    std::set<int> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t comma = text.find(',', i);
        if (comma == std::string::npos) comma = text.size();
        std::string part = text.substr(i, comma - i);
        i = comma + 1;
        if (part.empty() || !std::isdigit(static_cast<unsigned char>(part[0]))) continue;
        char* end = nullptr;
        long a = std::strtol(part.c_str(), &end, 10);
        long b = a;
        if (end && *end == '-') b = std::strtol(end + 1, nullptr, 10);
        // The cap keeps a damaged range from filling memory: "0-9999" stops after 4096 entries.
        for (long v = a; v <= b && v - a < 4096; ++v)
            out.insert(static_cast<int>(v));
    }
    return out;
}

} // namespace

uint64_t parse_cpu_list_mask(const std::string& text) {
    uint64_t mask = 0;
    for (int cpu : parse_list(text))
        if (cpu >= 0 && cpu < 64) mask |= 1ull << cpu;
    return mask;
}

HostCoreList read_sysfs_cores(const std::string& root) {
    HostCoreList result;
    fs::path cpu_root = fs::path(root) / "devices/system/cpu";
    std::set<int> online = parse_list(read_first_line(cpu_root / "online"));
    std::error_code ec;
    // Without a usable online list, the directories named cpu plus digits stand in; names such as
    // cpufreq fail the digit test.
    if (online.empty()) {
        for (const auto& entry : fs::directory_iterator(cpu_root, ec)) {
            std::string name = entry.path().filename().string();
            if (name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
                std::all_of(name.begin() + 3, name.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                online.insert(std::atoi(name.c_str() + 3));
        }
    }
    std::set<int> atom = parse_list(read_first_line(fs::path(root) / "devices/cpu_atom/cpus"));
    std::set<int> big = parse_list(read_first_line(fs::path(root) / "devices/cpu_core/cpus"));
    bool hybrid = !atom.empty() && !big.empty();

    // Core key: its sorted processor list; value: the capacity of its first processor.
    std::map<std::set<int>, long> cores;
    for (int cpu : online) {
        fs::path dir = cpu_root / ("cpu" + std::to_string(cpu));
        std::string list = read_first_line(dir / "topology/core_cpus_list");
        if (list.empty()) list = read_first_line(dir / "topology/thread_siblings_list");
        std::set<int> members = parse_list(list);
        // With no sibling list at all, the processor forms a core of its own.
        members.insert(cpu);
        std::set<int> kept;
        for (int m : members)
            if (online.count(m)) kept.insert(m);
        long capacity = -1;
        std::string cap = read_first_line(dir / "cpu_capacity");
        if (!cap.empty()) capacity = std::atol(cap.c_str());
        // Siblings yield the same set, so two threads of one core meet in one entry, which keeps
        // the larger capacity.
        auto it = cores.find(kept);
        if (it == cores.end())
            cores.emplace(kept, capacity);
        else
            it->second = std::max(it->second, capacity);
    }
    std::set<long> capacities;
    for (const auto& [members, capacity] : cores)
        if (capacity >= 0) capacities.insert(capacity);
    for (const auto& [members, capacity] : cores) {
        HostCore core;
        for (int m : members)
            if (m < 64) core.mask |= 1ull << m;
        // A core with processors on both sides of 64 keeps its low ones; only a core with none
        // below 64 is counted here.
        if (!core.mask) {
            ++result.cores_elsewhere;
            continue;
        }
        int first = *members.begin();
        // The hybrid lists take precedence over capacities. Otherwise capacities 446 and 1024
        // become classes 0 and 1.
        if (hybrid)
            core.efficiency_class = big.count(first) ? 1 : 0;
        else if (capacities.size() > 1 && capacity >= 0)
            core.efficiency_class =
                static_cast<uint8_t>(std::distance(capacities.begin(), capacities.find(capacity)));
        result.cores.push_back(core);
    }
    // __builtin_ctzll is undefined for 0, but cores with an empty mask were left out above.
    std::sort(result.cores.begin(), result.cores.end(), [](const HostCore& a, const HostCore& b) {
        return __builtin_ctzll(a.mask) < __builtin_ctzll(b.mask);
    });
    return result;
}

} // namespace zelk::platform
