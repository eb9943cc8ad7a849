#pragma once
// The script runner: runs the parsed steps one frame at a time from the harness frame step
// and gives the pad the script wants for the frame. Live mode appends steps from a file that
// an outside driver writes while the game runs.
#include "tt/game_probes.h"
#include "tt/pad_frame.h"
#include "tt/region_table.h"
#include "tt/script_parser.h"

#include <string>
#include <vector>

namespace zelk::tt {

struct ScriptRunner {
    std::vector<ScriptStep> steps;
    std::string name;
    size_t pc = 0;
    bool started = false, finished = false;
    uint64_t step_start_frame = 0;
    int64_t counter = 0;
    double start_mark_ms = 0, step_wall_ms = 0, mash_next_ms = 0, mash_release_ms = 0;
    bool shot_taken = false; // a flag of its own: a shot at frame 0 still holds @pass back
    uint64_t last_shot_frame = 0;
    int64_t default_timeout = 3600;
    uint64_t held = 0, pressed = 0;
    int16_t lx = 0, ly = 0, rx = 0, ry = 0;
    bool timed_active = false;
    int timed_side = 0;
    int16_t timed_x = 0, timed_y = 0;
    float mouse_dx = 0, mouse_dy = 0;
    bool warping = false, gate_open = false, gate_logged = false;
    int idle_answers = 0;
    double gate_start_ms = 0;
    bool warp_wait_loader = true;
    int64_t warp_loader_max_ms = 30000;
    double run_start_igt = -1;
    bool heading_valid = false;
    double heading = 0, last_angle = 0;
    bool has_key_steps = false;
    std::string live;
    uint64_t live_offset = 0;
    int live_lines = 0;
    const RegionTable* regions = nullptr;
};

ScriptRunner& script_runner();
// Resets the runner, reads its [test] keys and loads the script; installs the frame hooks.
bool load_script(const std::string& path, const RegionTable* regions, std::string& error);
void run_script_frame(uint64_t frame, const GameState& state, bool valid, GuestContext* ctx);
PadFrame scripted_pad();
bool check_condition(const ScriptStep& step, const GameState& state, bool valid, std::string& text);
bool peek_file(const std::string& request, const std::string& answer, std::string& error);
bool poke_file(const std::string& request, std::string& error);
// True when the status file was replaced.
bool write_live_status(uint64_t frame, const GameState& state, bool valid, const std::string& note);

} // namespace zelk::tt
