#pragma once
// The console-core model: how the title's application cores map onto host processors, and
// the named slots that keep several runtime processes on one machine on different cores.
#include "platform/cpu_topology.h"
#include "platform/named_lock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk::kernel {

struct ConsoleCoreModel {
    uint8_t enabled = 0;
    uint8_t soft = 0;
    int32_t core_count = 3;
    uint64_t core_masks[16] = {};
    uint64_t pool = 0;
    int32_t slot = -1;
};

// Everything the model is computed from; the live one comes from the settings, the sysfs
// topology, the process affinity and the user's lock folder.
struct CoreModelInputs {
    int core_count = 3;            // sched_app_core_count()
    bool newer_model = false;      // the title profile's newer console model
    bool console_cores = true;     // [sched] console_cores
    std::string affinity = "soft"; // [sched] affinity
    std::string host_cpus;         // [sched] host_cpus
    std::string pick = "auto";     // [sched] pick
    uint64_t process_mask = 0;
    std::vector<platform::HostCore> cores; // group 0
    // Takes the named slot lock; Created means the process holds it now (and dropped the one
    // it held before).
    std::function<platform::NamedLockResult(const std::string&)> claim;
};

ConsoleCoreModel build_console_core_model(const CoreModelInputs& in);

// The application core count the process is told ([sched] app_cores), computed once; the
// kernel's app_core_count answers this.
int sched_app_core_count();
int read_app_cores(int configured, bool newer_model);
// The process's model, computed on first use and copied out.
ConsoleCoreModel console_core_model();

// Physical cores meeting mask, fastest class first then by lowest processor: each as the
// intersection (all_threads) or its lowest processor.
std::vector<uint64_t> physical_cores_in(const std::vector<platform::HostCore>& cores, uint64_t mask,
                                        bool all_threads);
// The full mask of the core holding processor 0 (1 when none).
uint64_t core_of_processor0(const std::vector<platform::HostCore>& cores);

// The slot lock names.
std::string core_slot_name(size_t core_count, size_t slot);
std::string processor_slot_name(int slot);

} // namespace zelk::kernel
