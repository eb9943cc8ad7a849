#pragma once
// The time family's state, shared by every session of "time:u", "time:a", "time:s" and "time:r":
// the clock offsets, the 4096-byte time shared memory the guest reads its clock contexts from,
// and the device's location with its rule.
#include "kernel/kobject.h"
#include "services/time/steady_clock_context.h"
#include "services/time/time_zone_rules.h"

#include <memory>
#include <mutex>
#include <string>

namespace zelk::services {

inline constexpr uint64_t kTimeSharedMemorySize = 4096;

struct TimeState {
    std::mutex mutex;
    SteadyClockState clocks;
    std::shared_ptr<kernel::KSharedMemory> shared_memory; // empty when the kernel region is full
    bool initialised = false;
    std::string location;               // the device's location name, "UTC" when none loads
    std::unique_ptr<TimeZoneRule> rule; // the location's rule
};

// The process-wide state; made on first use and kept until the process ends.
TimeState& time_state();

// Under the state's mutex: the first call loads the configured zone and, when the state has no
// shared memory yet, makes it ("time", 4096 bytes) and writes the clock contexts into it.
void init_locked(TimeState& state);

// `[time] zone`; empty: the host's zone (TZ, then the /etc/localtime link), else "UTC".
std::string configured_zone();

// The host's POSIX time in nanoseconds.
int64_t host_posix_ns();

} // namespace zelk::services
