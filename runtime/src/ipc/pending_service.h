#pragma once
// Factories of service families whose own code has not landed: a stub service under the
// family's name, and one warning the first time each is made.
#include "ipc/service.h"

namespace zelk::ipc {

// A StubService called `name`; the first call for each name logs that `family` is not built yet.
ServicePtr pending_service(const char* name, const char* family);

} // namespace zelk::ipc
