#pragma once
// Counter samples, the frame-end recorder's statistics, the load line and the boot timeline.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::diag {

// 92 values: [0] the performance counter, [1..23] the phase accumulators, [24..87] the total
// hitch counters, [88] page faults, [89] the presenting thread's cycles (its CPU clock in ns),
// [90] the time-stamp counter (ns here, so 1,000,000 per ms), [91] the hitch counters read.
inline constexpr size_t kSampleValues = 92;
struct CounterSample {
    uint64_t time_ns = 0; // [0]
    uint64_t rest[kSampleValues - 1] = {};
    uint64_t at(size_t i) const { return i == 0 ? time_ns : rest[i - 1]; }
};

void sample_counters(CounterSample* out);
// [diag] load_log, read once (default on).
bool load_log_enabled();

// The game-side present raises the longest gap between its presents (ticks); the frame-end
// recorder takes and clears it.
void note_game_present_gap(uint64_t ticks);
// The presenting thread's processor clock (ns); null: unknown (0 cycles).
void set_presenting_thread_cycles(uint64_t (*cycles)());
// The game-side present, on the game's presenting thread: the first thread to present becomes
// the presenting thread (its CPU clock the cycle source), and the gap since the previous
// present raises the longest gap.
void note_game_present();

// Present-interval statistics, written only by record_frame_end.
inline constexpr size_t kFrameBuckets = 4000; // a quarter millisecond each
struct FrameTimeStats {
    uint64_t sum_us = 0;
    uint64_t max_us = 0;
    uint32_t buckets[kFrameBuckets] = {};
    uint64_t overflow_count = 0;
    uint64_t overflow_sum_us = 0;
};
const FrameTimeStats& frame_time_stats();

// At each present on the render thread: stamps it, updates the statistics and, when a spike
// threshold is armed, keeps a spike record of a slower frame.
void record_frame_end();
// The hitch log arms spike capture (0 disarms); start is its start in counter ticks.
void arm_spike_capture(uint64_t threshold_ticks, uint64_t start_ticks);
struct SpikeRecord;
// Moves the waiting spike records out (at most 256 wait).
size_t take_spike_records(SpikeRecord* out, size_t capacity);

// The "load" line of one load.
std::string describe_load(uint64_t number, uint32_t screens, const CounterSample& begin,
                          const CounterSample& end);

// The boot timeline: up to 24 named steps with their log time; logged once at the first present.
void mark_boot_step(const char* name);
void log_boot_timeline();

} // namespace zelk::diag
