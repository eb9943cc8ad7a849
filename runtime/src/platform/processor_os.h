#pragma once
// What the processor facts of every system (processor.cpp) ask of each system's part.
// Inside the platform layer only.
#include "platform/processor.h"

namespace zelk::platform::processor_os {

// Whether something in the process exports "wine_get_version" (Wine's ntdll does).
bool wine_version_exported();

} // namespace zelk::platform::processor_os
