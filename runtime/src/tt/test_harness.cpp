// The harness's start-up step: configures the run from [test].
#include "tt/test_harness.h"

#include "tt/tt_harness.h"

namespace zelk::tt {

void start_test_harness() {
    tt_configure();
}

} // namespace zelk::tt
