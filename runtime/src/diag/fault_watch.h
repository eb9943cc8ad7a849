#pragma once
// The fault watch: every page fault of the process, split by the memory it touched and by the
// code that touched it, into twelve hitch counters (so a slow frame's report says what kind
// of faults fell into it), with the instructions that faulted most logged once a minute. And
// the write-fault statistics of the guest write watch, per region and 64 KiB block.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::diag {

enum FaultCounter : uint32_t {
    pf_seen,
    pf_lost,
    pf_heap,
    pf_pool,
    pf_stack,
    pf_image,
    pf_host,
    pf_by_exe,
    pf_by_driver,
    pf_by_system,
    pf_by_kernel,
    pf_by_other,
    kFaultCounterCount
};
uint64_t fault_counter(FaultCounter which);

enum class ModuleKind : uint8_t { exe = 0, driver = 1, system = 2, other = 4 };
// The kind of a module by its lower-cased base name (the executable is known by its path).
ModuleKind module_kind(const std::string& base_name);
// The address counter of a faulting address (pf_heap .. pf_host).
FaultCounter fault_address_class(uint64_t address);

// With [diag] fault_watch, once a process: opens the fault events and starts the watch
// thread; a refusal is a warning and leaves the counters at 0. True when the watch runs.
bool start_fault_watch();
bool fault_watch_running();
// Ends the watch thread after a last drain (the end of the run, and tests).
void stop_fault_watch();
// One pass of the watch thread now; returns the faults it took (for tests and the end).
uint64_t drain_fault_watch();

// The write watch's claim of a write fault in the region that starts at region_base.
void note_write_fault(uint64_t region_base, uint64_t address);

} // namespace zelk::diag
