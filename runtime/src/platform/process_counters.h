#pragma once
// Process-wide counters of the system for the diagnostics.
#include <cstdint>

namespace zelk::platform {

// Page faults of the process since it started (minor and major); 0 when unreadable.
uint64_t process_page_faults();

} // namespace zelk::platform
