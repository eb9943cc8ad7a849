#pragma once
// Physical cores of the host as the system lists them: each core's processors (as a mask of
// processors 0..63) and its efficiency class (higher is faster), plus the process affinity.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::platform {

struct HostCore {
    uint64_t mask = 0; // the core's processors below 64
    uint8_t efficiency_class = 0;
};

struct HostCoreList {
    std::vector<HostCore> cores; // cores with processors below 64, by lowest processor
    int cores_elsewhere = 0;     // cores whose processors are all 64 or above
};

// Reads the cores from a sysfs tree rooted at root ("/sys" for the host): groups online
// processors by topology/core_cpus_list (thread_siblings_list on older kernels). Efficiency
// classes come from devices/cpu_core and devices/cpu_atom (hybrid Intel: 1 and 0), else from
// cpu_capacity (distinct capacities ranked from 0 up), else every core is class 0.
// The same list read from a Linux sysfs tree under root (the Linux reader; tests on every system).
HostCoreList read_sysfs_cores(const std::string& root);
HostCoreList read_host_cores(const std::string& root = "/sys");

// The parsed form of a sysfs processor list such as "0-3,8,10-11" (processors below 64).
uint64_t parse_cpu_list_mask(const std::string& text);

} // namespace zelk::platform
