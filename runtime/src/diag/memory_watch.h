#pragma once
// The memory-limit watch: samples the process's footprint, logs it every 30 s, warns once at
// 75 % of the limit and at the limit stops the game with a report in the crash report file.
#include <cstdint>
#include <string>

namespace zelk {

struct MemoryLimitOptions {
    uint64_t limit_bytes = 0; // 0: [memory] limit_gb
    uint32_t poll_ms = 0;     // 0: [memory] poll_ms
    // With a callback, reaching the limit calls it (once) instead of stopping the process.
    void (*callback)(uint64_t footprint, uint64_t limit, uint64_t user_value) = nullptr;
    uint64_t user_value = 0;
};

void start_memory_limit_watch(const MemoryLimitOptions& options);
void stop_memory_limit_watch();
uint64_t peak_footprint();

// The video memory the graphics back end keeps in host memory, taken off the footprint.
using VideoMemorySource = uint64_t (*)();
void set_video_memory_source(VideoMemorySource source);

// The process's private memory minus the video memory (0 when that is larger, or unreadable).
uint64_t current_footprint();
// [memory] limit_gb in bytes (8 GiB for anything not a positive finite number).
uint64_t memory_limit_bytes();
// The report text, logged, written to the crash report file (then again with the gauges) and
// to standard error.
std::string write_limit_report(uint64_t footprint, uint64_t limit);

} // namespace zelk
