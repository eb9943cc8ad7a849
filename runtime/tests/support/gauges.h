#pragma once
// Reads one gauge of the metrics registry by name.
#include "core/metrics.h"

#include <cstdint>

namespace qorn_test {

// missing: what an unregistered gauge reads as, chosen by each test so it cannot pass for a
// real value.
inline int64_t gauge(const char* name, int64_t missing = -1) {
    for (const auto& [n, v] : zelk::snapshot_gauges())
        if (n == name) return v;
    return missing;
}

} // namespace qorn_test
