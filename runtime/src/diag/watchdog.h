#pragma once
// The watchdog: a thread that notices when neither a frame nor background work made progress
// for a while and writes a freeze report (every thread's stacks, the kernel's wait lists, the
// files opened last), and the thread dump asked for by a "dump_threads" file beside the
// executable. The game keeps running either way.
#include <cstdint>
#include <string>

namespace zelk {

struct WatchdogOptions {
    double threshold_s = 0.0;          // below 0 off; 0: [diag] watchdog_seconds
    const char* report_path = nullptr; // null: freeze_report_path()
    void (*callback)(const char* report, uint64_t user_value) = nullptr; // after each freeze report
    uint64_t user_value = 0;
    uint32_t poll_ms = 0; // 0 is taken as 1
};

void start_watchdog(const WatchdogOptions& options);
void stop_watchdog();
bool watchdog_running();

// Presented frames (the present path and add_frame_tick both raise it).
uint64_t frame_count();
void add_frame_tick();
// The per-frame-tick function, called after frame_count moved by a present; null for none.
using FrameTickHook = void (*)();
void set_frame_tick_hook(FrameTickHook hook);
FrameTickHook frame_tick_hook();

// The executable's path without its extension, plus "_freeze.txt".
std::string freeze_report_path();
// The executable's folder plus "/dump_threads".
std::string dump_trigger_path();

// Builds the report under header, logs every line and writes it to report_path (replacing the
// file; nothing for an empty path). Returns the text.
std::string write_watchdog_report(const std::string& header, const std::string& report_path);
// The kernel's wait lists, read under the kernel lock only when it is free.
std::string kernel_sync_report();

// Text producers appended to every watchdog report, in the order added.
using StatsReporter = std::string (*)();
void add_stats_reporter(StatsReporter reporter);
void run_stats_reporters(std::string& text);

} // namespace zelk
