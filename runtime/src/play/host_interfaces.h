#pragma once
// The play layer's faces to its clients: the game glue's GameHost, the self-test's
// SelfTestHost and the menus' settings hand-over.
#include "hid/play_settings.h"

#include <cstdint>
#include <functional>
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
    // Controllers (the first one's name and rumble), the input state the panel's Status tab shows.
    int32_t controllers = 0;
    std::string controller_name;
    bool controller_rumble = false, controller_gyro = false;
    uint8_t prompt_style_shown = 0;
    std::string context_name = "all", aim_text;
    bool mouse_captured = false;
    double pitch_deg = 0;
    uint64_t process_input_calls = 0, pad_buttons = 0;
    float ls_x = 0, ls_y = 0, rs_x = 0, rs_y = 0;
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
    virtual hid::PlaySettings factory_settings();
    // The binding capture of host input: the next key, mouse button or wheel step; Escape ends
    // it with none.
    virtual void begin_binding_capture();
    virtual bool binding_capture_active();
    virtual bool take_captured_input(hid::BoundInput* out);
    virtual void cancel_binding_capture();
    // The overlay key or the Mods key.
    virtual bool is_overlay_key(const hid::BoundInput& input);
};
UiHost& ui_host();

// The menus' settings panel, drawn in the overlay's "Settings" window when the game glue has no
// settings window of its own (the menus install it).
void set_settings_panel(std::function<void(UiHost&)> draw);
const std::function<void(UiHost&)>& settings_panel();

} // namespace zelk::play
