#pragma once
// The back end's GPU statistics: per-frame GPU and busy times summed from the submissions'
// timestamps and reported every [prof] gpu_stats frames with percentiles, per-frame counters and
// the reasons behind pass ends and barriers; the one-line synchronisation report of failure
// records; the timeline probes; and the render thread's note of exceptions its jobs throw.
#include <cstdint>
#include <string>

namespace zelk::nvn {

// One submission's times under its frame key (render thread, only while statistics are on).
void frame_gpu_stats(int64_t frame_key, double gpu_ns, double busy_ns);
// Frames per report (0: off) and the last report's lines, for the reports and their tests.
void set_gpu_stats_frames(int64_t frames);
int64_t gpu_stats_frames();
const std::string& last_gpu_stats_report();

bool read_timeline(uint64_t& value);
uint64_t timeline_lag();
// At most 400 bytes; never blocks on the render queue ("(busy) " when its mutex is held).
void sync_report(std::string& out);

// A render job threw: the first three are logged with the system's commit charge.
void note_render_exception(const char* what);

} // namespace zelk::nvn
