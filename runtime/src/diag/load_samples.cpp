// Samples hold only their time until the load statistics exist.
#include "diag/load_samples.h"

#include "core/config.h"
#include "core/metrics.h"

namespace zelk::diag {

void sample_counters(CounterSample* out) { out->time_ns = now_ns(); }

bool load_log_enabled() {
    static const bool on = get_bool("diag", "load_log", true);
    return on;
}

} // namespace zelk::diag
