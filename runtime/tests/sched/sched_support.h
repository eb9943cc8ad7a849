#pragma once
// Shared by the scheduling tests: a log file per test process, and fake sysfs trees.
#include "core/log.h"
#include "support/log_capture.h"

#include "support/scratch_dir.h"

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
    qorn_test::remove_at_exit(dir);
    return dir;
}

// A fresh log for this test process; lines() and has() look at the "sched" lines unless told
// otherwise.
struct LogCapture : qorn_test::LogCapture {
    explicit LogCapture(const char* tag) : qorn_test::LogCapture(zelk::LOG_DEBUG, 0, tag) {}
    std::vector<std::string> lines(const std::string& category = "sched") const {
        return qorn_test::LogCapture::lines(category);
    }
    bool has(const std::string& text, const std::string& category = "sched") const {
        return qorn_test::LogCapture::has(text, category);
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
