#pragma once
// "controls.ini" brought into the active play settings once per process (a factory file on a
// first run, an older file upgraded with a backup kept), saved back keeping the player's own
// lines, and shared in part with the main configuration. Also the window's start options, the
// title language read straight from the file, and this game's title and controls profile.
#include "hid/play_settings.h"
#include "hid/window_settings.h"

#include <string>

namespace zelk {
struct TitleProfile;
struct TitleInfo;
} // namespace zelk

namespace zelk::hid {

// Loads once; true when the file was read and parsed. Later calls give the first result.
bool load_play_settings();
// On every failure the target becomes the factory settings and `error` says why.
bool read_play_settings_file(const std::string& path, PlaySettings& target, std::string& error);
// True when the file now holds the settings; a failure leaves the file as it was and no ".tmp".
bool save_play_settings(const std::string& path, const PlaySettings& settings, std::string* error);
// Loads the settings and gives the window its start options.
void play_window_options(WindowSettings* out);
// The active settings' render scale in percent (0: automatic).
int32_t play_render_scale_percent();
// The active settings' window mode: 0 windowed, 1 borderless, 2 exclusive, -1 another text.
int window_mode_index();
// [tweaks] language of controls.ini, trimmed (empty when absent), read before the load.
std::string read_play_language();

// Slots of the present path and the frame limiter, called at the end of the load; empty until
// their owners install them.
struct PlaySettingsHooks {
    void (*apply_output_overrides)(PlaySettings& settings) = nullptr; // main-INI picture and output keys win
    void (*set_output_settings)(const PlaySettings& settings) = nullptr;
    void (*apply_fps_limit)(const PlaySettings& settings) = nullptr;
};
void set_play_settings_hooks(const PlaySettingsHooks& hooks);

// Adds this game's controls profile to a title profile, with title_defaults as its
// title-metadata callback.
void install_title_profile(TitleProfile& profile);
void title_defaults(TitleInfo* info);

} // namespace zelk::hid
