#pragma once
// Unmapped guest accesses: a recompiled load or store through a bad guest pointer is answered
// instead of crashing: reads give 0 and writes are dropped. Below 4 GiB a zero-filled 64 KiB
// granule is mapped at the address, or the faulting instruction's base register is pointed at
// a per-thread scratch buffer of zeros for one single-stepped instruction and then restored.
// Masked mode ([memory] unmapped_masked) also answers addresses above 4 GiB and sends tagged
// pointers to their low 48 bits. A report thread logs each distinct case once.
#include <atomic>
#include <cstdint>

namespace zelk::platform {
struct FaultInfo;
}

namespace zelk::mem {

// Once; a second call does nothing. Called right after the address-space layout is reserved.
void setup_unmapped_access();

// The fault-chain handler, registered to run after the others. Answers true to resume.
bool unmapped_access_handler(platform::FaultInfo& info);
// Points the faulting instruction's base register at target (0: the scratch buffer) for one
// single step; true when the instruction was redirected.
bool redirect_access(platform::FaultInfo& info, uint64_t fault_address, bool is_write, uint64_t target);
// Whether a host code address lies in a registered recompiled function.
bool in_recompiled_code(uint64_t pc);

struct UnmappedCounters {
    uint64_t handled = 0;        // granules mapped plus accesses redirected
    uint64_t dropped_writes = 0; // writes redirected to the scratch buffer
    uint64_t writable_granules = 0;
    int32_t redirects_logged = 0; // instructions entered in the redirect log
};
UnmappedCounters unmapped_counters();
bool unmapped_access_enabled();

} // namespace zelk::mem

namespace zelk {
using mem::setup_unmapped_access;
}
