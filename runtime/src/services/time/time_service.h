#pragma once
// The time family's interfaces: IStaticService (one per port, see time_registrar.h), the system
// clocks, the steady clock and ITimeZoneService.
#include "ipc/service.h"

#include <cstdint>

namespace zelk::services {

// Results of the time zone service.
inline constexpr uint32_t kTimeResultLocationNotFound = 0x7BA74;
inline constexpr uint32_t kTimeResultConversionFailed = 0x7BC74;
inline constexpr uint32_t kTimeResultBadBuffer = 0x7D074;
inline constexpr uint32_t kTimeResultNoSharedMemory = 0xD001;

enum class ClockKind : uint8_t { local, network };

ipc::ServicePtr make_system_clock(ClockKind kind);
ipc::ServicePtr make_steady_clock();
ipc::ServicePtr make_tz();

} // namespace zelk::services
