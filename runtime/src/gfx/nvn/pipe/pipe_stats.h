#pragma once
// The pipelines' gauges and counters.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/metrics.h"

namespace zelk::nvn::be {

GaugeCounter& pipelines_gauge();          // "nvn.pipelines": pipelines held for draws and dispatches
GaugeCounter& pipeline_keys_gauge();      // "nvn.pipeline_keys": entries of the graphics map
GaugeCounter& pipelines_created_gauge();  // "nvn.pipelines_created": successful creations
GaugeCounter& compute_keys_gauge();       // "nvn.compute_pipeline_keys"
std::atomic<uint64_t>& built_at_draw();   // whole builds made at the draw

} // namespace zelk::nvn::be
