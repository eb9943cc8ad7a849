// Empty stage: the test harness is not built yet, so no run is ever deterministic (the run
// mode stays off).
#include "tt/test_harness.h"

#include "core/log.h"

namespace zelk::tt {

void start_test_harness() { log_message(LOG_DEBUG, "tt", "test harness: empty stage"); }

} // namespace zelk::tt
