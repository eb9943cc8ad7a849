#pragma once
// The running account of frame pacing: a "hitch" thread that logs a summary of the frames
// presented every [diag] hitch_summary_s seconds, the worst slow frame of each second as a
// frame-spike report and the session so far every [diag] session_s seconds; the frame-time
// report of the last seconds for the crash, freeze and memory reports; scene timing between the
// test script's marks; and the loading snapshot the harness polls.
#include <atomic>
#include <cstdint>
#include <string>

namespace zelk {
class ReportText;
}

namespace zelk::diag {

void start_hitch_log();
// Disarms the spike records and ends the thread; a later start begins again.
void stop_hitch_log();
bool hitch_log_running();

// The frame-time report of the last window_s seconds (30 when not positive).
std::string describe_frame_times(double window_s);
// The same report written into a fixed buffer with no allocation, lock or printf (the crash
// handler's form); scratch takes the intervals (kFrameTimesScratch of them are always enough).
inline constexpr size_t kFrameTimesScratch = 65535;
void write_frame_times(ReportText& out, double window_s, double* scratch, size_t scratch_count);

// Begins or ends a scene (the test script's "SCENE start"/"SCENE end" lines).
void scene_mark(const char* name, bool begin);
using SceneBeginHook = void (*)();
using SceneEndHook = void (*)(const char* name, double frames);
void set_scene_hooks(SceneBeginHook begin, SceneEndHook end);

// Who logs the session statistics line (the play layer, which keeps them); null: nobody.
using SessionLogger = void (*)(const char* caption);
void set_session_logger(SessionLogger logger);

// Loading state for the test harness: written by the load census and the replay driver.
struct LoadingSnapshot {
    std::atomic<bool> loading{false};
    std::atomic<uint64_t> loads_begun{0};
    std::atomic<uint64_t> last_begin_ms{0}, last_end_ms{0};
    std::atomic<uint32_t> draws_per_frame{0};
};
LoadingSnapshot& loading_snapshot();

} // namespace zelk::diag
