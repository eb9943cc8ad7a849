#pragma once
// The play layer's faces to its clients: the game glue's GameHost, the self-test's
// SelfTestHost and the menus' settings hand-over.
#include "hid/play_settings.h"

#include <cstdint>
#include <string>

namespace zelk::play {

class GameHost {
public:
    virtual ~GameHost() = default;
    virtual const hid::PlaySettings& settings();
    virtual void pointer_position(float* x, float* y);
    virtual bool pointer_button(bool include_gyro);
    virtual bool has_pointer();
    // Once per game input sample: the mouse-aim deltas since the last frame, zero for a
    // second sample in the same frame.
    virtual void process_input(double* dx, double* dy);
    virtual void add_aim(double dx, double dy);
    virtual double pitch_limit_deg();
    virtual bool log_status_enabled();
};
GameHost& game_host();

class SelfTestHost {
public:
    virtual ~SelfTestHost() = default;
    virtual bool set_option(const std::string& name, const std::string& value);
    virtual std::string present_mode();
    virtual std::string settings_file_text();
};
SelfTestHost& selftest_host();

// The menus' side: the settings to show (pending ones first) and the hand-over.
hid::PlaySettings ui_settings();
void ui_apply_settings(const hid::PlaySettings& settings);
const char* present_mode_name(int mode);

// What the settings window reads of the play layer once a frame.
struct UiStatus {
    std::string window_mode = "windowed";
    int32_t client_width = 0, client_height = 0;
    float refresh_hz = 0;
    double presented_fps = 0;
    std::string present_mode = "?";
};

// The menus' host: the play settings (pending ones first), their hand-over, the frame's status
// and the play-settings file. Tests give their own.
class UiHost {
public:
    virtual ~UiHost() = default;
    virtual hid::PlaySettings settings();
    virtual void apply_settings(const hid::PlaySettings& settings);
    virtual void status(UiStatus* out);
    virtual std::string settings_path();
};
UiHost& ui_host();

} // namespace zelk::play
