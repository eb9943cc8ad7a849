#pragma once
// The test harness's one process-wide record and its [test] configuration: a run lets an outside
// driver run the game unattended and read a verdict from "result.json" and the exit code.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tt/game_probes.h"
#include "tt/input_recording.h"
#include "tt/pad_frame.h"
#include "tt/region_table.h"

namespace zelk::tt {

struct HashRegion {
    uint64_t address = 0, size = 0;
    std::string module; // set: a whole module, address and size 0
};
struct Checkpoint {
    std::string label;
    uint64_t frame = 0, hash = 0;
};

enum FrameSource : uint32_t { kSourceHook = 0, kSourceTick = 1, kSourceSvc = 2, kSourceManual = 3 };

struct TtHarness {
    std::recursive_mutex lock; // configuration, the run end and the final shut-down
    bool configured = false;
    std::atomic<bool> active{false};
    bool deterministic = false, has_script = false;
    std::atomic<bool> ended{false};
    int exit_code = -1;
    int game_exit_code = -1; // the code the game ended the process with; -1 until it does

    std::string out_dir, script, trace_path, record, replay;

    uint64_t seed = 0x5EED5EED, clock_step_ticks = 320000;
    uint32_t frame_source = kSourceHook, svc_divisor = 1;
    std::vector<HashRegion> hash_regions;
    uint64_t max_frames = 0;
    double wall_timeout_s = 0;
    bool freeze_exit = false, require_shots = false, replay_exit = false;
    std::string shot_dir;

    std::atomic<uint64_t> random_draws{0};
    std::atomic<uint32_t> clock_owner{0};
    uint64_t clock_start = 1920000000ull; // 100 s at 19.2 MHz
    uint64_t state_hash = 0xCBF29CE484222325ull;
    std::atomic<uint64_t> last_frame_hash{0};

    std::FILE* trace = nullptr;
    bool replay_loaded = false, recording = false, script_ok = false, regions_loaded = false;
    std::vector<Checkpoint> checkpoints;
    std::vector<std::string> shots, missing_shots;
    size_t steps_total = 0, steps_done = 0;
    int fail_line = 0;

    std::string message, verdict;

    bool (*screenshot)(const char* path, void* user) = nullptr;
    void* screenshot_user = nullptr;
    void (*exit_callback)(int code) = nullptr;
    void (*pointer_injector)(double x, double y) = nullptr;
    bool (*input_injector)(const char* text, bool down) = nullptr;

    // The frame step's state: this frame's pad, the fallback when no source answers, the
    // recordings, the game state of this and the previous frame, the trace's bookkeeping.
    PadFrame pad, fallback_pad;
    InputRecording recording_out, replay_rec;
    RegionTable regions;
    GameState state, prev_state;
    bool state_valid = false, prev_valid = false;
    uint64_t frame_thread = 0;
    double last_step_ms = 0, mem_mib = 0;
    uint64_t mem_frame = 0;
    bool merge_input = false; // the script presses keys or a live file feeds it: keep the player's pad

    uint64_t start_ns = 0; // steady clock at configuration: the result's wall time
    std::thread wall_thread;
    std::atomic<bool> stop{false};
};

TtHarness& tt_harness();
// Once: reads [test]; true when a run is active. A later call returns the first answer.
bool tt_configure();
bool tt_enabled();
bool tt_deterministic();
const std::string& tt_out_dir();
bool tt_run_ended();
void parse_hash_regions(const std::string& text);
// Creates every folder of the path; a drive ("C:\") or root prefix is never created on its own.
void make_dirs(const std::string& path);
// name when dir is empty; dir + name when dir ends in a separator; else dir + "/" + name.
std::string join_path(const std::string& dir, const std::string& name);

// The run end: only the first end counts. Returns only when an exit callback returns.
void end_run(int code, const char* verdict, const std::string& message);
void write_result_json(int code, const char* verdict, const std::string& message);
std::string json_escape(const std::string& text);
void tt_on_crash(const char* text);
void tt_on_freeze();
void start_wall_thread(double seconds);
// Normal shut-down of a still-running run (an end step of the runtime's finish).
void tt_finish();
// The game ends the process itself with this code (its entry returned, or it made the exit SVC):
// the shut-down of a run without a script then writes that code, and "fail" for a non-zero one.
void tt_set_game_exit_code(int code);
void save_recording();

// The step-rate command: the game clock's override (rate > 0: a fixed step of 1/rate s; 0: the
// configured mode), registered by the game clock; nothing unless a run is active.
using StepOverrideFn = void (*)(double rate);
void set_step_override_hook(StepOverrideFn hook);
void set_game_step_rate(double hz);

} // namespace zelk::tt
