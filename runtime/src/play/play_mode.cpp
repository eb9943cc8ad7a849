// Empty stage but for the play settings: play mode installs no per-frame hook and no input
// source yet.
#include "play/play_mode.h"

#include "core/log.h"
#include "hid/play_settings_file.h"

namespace zelk::play {

bool start(const StartOptions& options) {
    hid::load_play_settings();
    log_message(LOG_DEBUG, "play", "play mode: empty stage (device %s, windowed %d)",
                options.device ? "yes" : "none", options.windowed ? 1 : 0);
    return true;
}

void stop_play() { log_message(LOG_DEBUG, "play", "stop play mode: empty stage"); }

} // namespace zelk::play
