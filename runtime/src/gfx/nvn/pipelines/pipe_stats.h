#pragma once
// The pipelines' gauges and counters.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/metrics.h"

namespace zelk::nvn {

GaugeCounter& pipelines_gauge();         // "nvn.pipelines": pipelines held for draws and dispatches
GaugeCounter& pipeline_keys_gauge();     // "nvn.pipeline_keys": entries of the graphics map
GaugeCounter& pipelines_created_gauge(); // "nvn.pipelines_created": successful creations
GaugeCounter& compute_keys_gauge();      // "nvn.compute_pipeline_keys"
std::atomic<uint64_t>& built_at_draw();  // whole builds made at the draw

// The gauges of the layout and module caches, registered while the object lives.
class PipelineGauges {
  public:
    PipelineGauges();
    ~PipelineGauges();
    PipelineGauges(const PipelineGauges&) = delete;
    PipelineGauges& operator=(const PipelineGauges&) = delete;
    static constexpr size_t kCount = 8;
    static const char* const kNames[kCount];
};

// A line's change rule: the weighted sum of its counters against the sum of its last line.
uint64_t change_sum(const uint64_t* counters, const uint64_t* weights, size_t n);

// The progress lines of the periodic report (every 2 s): each logs only when its sum changed.
struct ProgressReport {
    uint64_t gpl_sum = 0, compute_sum = 0, step_asides = 0, skips = 0;
};
void gpl_progress_report(ProgressReport& last);
void compute_progress_report(ProgressReport& last);

} // namespace zelk::nvn
