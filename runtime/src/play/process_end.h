#pragma once
// The one way play mode ends the process itself, and the session's frame statistics.
#include "diag/frame_summary.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::play {

[[noreturn]] void end_process(uint32_t code, const char* reason, const std::string& detail);

// Presented frame times: 4000 buckets of 0.25 ms, an overflow count for 1 s or more, the
// longest frame and the total (both in microseconds). The present path adds to it.
void record_frame_time_us(uint64_t us);
void reset_frame_times();
std::string session_stats_text();
void log_session(const char* caption);

using diag::FrameTimeSummary;
using diag::summarize_frame_times;

} // namespace zelk::play
