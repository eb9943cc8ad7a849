#pragma once
// The play mode's state that the play-settings load fills: the active play settings, the path
// of "controls.ini", whether they were loaded and how, and the [play] keys of the main INI.
// A small record until the play layer owns it.
#include "hid/play_settings.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace zelk::play {

struct PlayState {
    std::mutex mutex; // guards the fields once play mode runs; the load runs before
    hid::PlaySettings settings;
    std::string controls_path;
    bool loaded = false;
    bool load_result = false;
    bool capture_mouse = true, late_sample = true, quit_on_close = true, log_status = false,
         pointer_draw = false;
    double pitch_limit_deg = 0;
    uint64_t game_base = 0;
};

// Made on first use, kept for the process.
PlayState& ensure_play_state();

} // namespace zelk::play
