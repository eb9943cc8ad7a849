// Empty stage: play mode installs no per-frame hook and no input source yet.
#include "play/play_mode.h"

#include "core/log.h"

namespace zelk::play {

bool start(const StartOptions& options) {
    log_message(LOG_DEBUG, "play", "play mode: empty stage (device %s, windowed %d)",
                options.device ? "yes" : "none", options.windowed ? 1 : 0);
    return true;
}

void stop_play() { log_message(LOG_DEBUG, "play", "stop play mode: empty stage"); }

} // namespace zelk::play
