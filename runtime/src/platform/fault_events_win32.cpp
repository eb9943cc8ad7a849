#include "platform/fault_events.h"

#include <windows.h>

namespace zelk::platform {

// The working-set change records would serve here; until they are wired the watch reports
// the refusal like any other.
std::unique_ptr<FaultEvents> FaultEvents::open(int* error) {
    if (error) *error = static_cast<int>(ERROR_NOT_SUPPORTED);
    return nullptr;
}

} // namespace zelk::platform
