#pragma once
// Counter samples of loading spans. The load statistics are not built yet: a sample holds only
// its time, and nothing prepares samples ahead of time.
#include <cstdint>

namespace zelk::diag {

struct CounterSample {
    uint64_t time_ns = 0; // first field: the sample's time
};

void sample_counters(CounterSample* out);
// [diag] load_log, read once (default on).
bool load_log_enabled();

} // namespace zelk::diag
