#pragma once
// The sink's watchers: the statistics thread (samples the queue every 10 ms, logs a line every
// [audio] stats_interval seconds) and the seven "audio." gauges. Neither ever makes a sink.
#include <cstdint>

namespace zelk::audio {

// Reads [audio] stats_interval the first time and starts the thread when it is positive;
// later calls do nothing. Called by host_audio_sink outside the sink mutex.
void start_sink_stats_once();
// Ends the thread when it runs (at the end of the run; also the state's destructor).
void stop_sink_stats();
// The interval read, in nanoseconds (0 before the first read or when no thread runs).
int64_t sink_stats_interval_ns();
// Whether the statistics thread runs.
bool sink_stats_running();

} // namespace zelk::audio
