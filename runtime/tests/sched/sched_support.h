#pragma once
// Shared by the scheduling tests: a log file per test process, and fake sysfs trees.
#include "core/log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace sched_test {

namespace fs = std::filesystem;

inline fs::path temp_dir(const char* tag) {
    fs::path dir = fs::temp_directory_path() / ("sched_" + std::string(tag) + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Opens a fresh log for this test process; lines() reads what has been written so far.
struct LogCapture {
    fs::path path;
    explicit LogCapture(const char* tag) {
        path = temp_dir(tag) / "zelk.log";
        zelk::open_log(path.c_str(), zelk::LOG_DEBUG, 0, 0, 0);
    }
    std::vector<std::string> lines(const std::string& category = "sched") const {
        zelk::flush_log_now();
        std::ifstream in(path);
        std::vector<std::string> out;
        std::string line, marker = "] " + category + ": ";
        while (std::getline(in, line)) {
            size_t at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }
    bool has(const std::string& text, const std::string& category = "sched") const {
        for (const std::string& l : lines(category))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// One processor of a fake tree: its core's processor list and, optionally, a capacity.
struct FakeCpu {
    int cpu;
    std::string core_list;
    int capacity = -1;
};

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// Writes root/devices/system/cpu/cpuN/topology/{core_cpus_list,thread_siblings_list}, the
// online list, and devices/cpu_core|cpu_atom/cpus when given.
inline fs::path make_sysfs(const fs::path& root, const std::vector<FakeCpu>& cpus, const std::string& online,
                           const std::string& big = "", const std::string& atom = "") {
    fs::path cpu_root = root / "devices/system/cpu";
    write_file(cpu_root / "online", online);
    for (const FakeCpu& c : cpus) {
        fs::path dir = cpu_root / ("cpu" + std::to_string(c.cpu));
        write_file(dir / "topology/core_cpus_list", c.core_list);
        write_file(dir / "topology/thread_siblings_list", c.core_list);
        if (c.capacity >= 0) write_file(dir / "cpu_capacity", std::to_string(c.capacity));
    }
    if (!big.empty()) write_file(root / "devices/cpu_core/cpus", big);
    if (!atom.empty()) write_file(root / "devices/cpu_atom/cpus", atom);
    return root;
}

} // namespace sched_test
