// Empty stage: no platform library, no window; the platform layer never comes up.
#include "play/platform_layer.h"

#include "core/log.h"

namespace zelk::play {

bool platform_init(const PlatformOptions& options) {
    log_message(LOG_DEBUG, "platform", "platform layer: empty stage (gamepads %d)", options.gamepads ? 1 : 0);
    return true;
}

bool create_window(const WindowRequest& request) {
    log_message(LOG_DEBUG, "platform", "game window '%s' %ux%u: empty stage (no window)", request.title.c_str(),
                request.width, request.height);
    return true;
}

FrameLimiter* frame_limiter() {
    static FrameLimiter limiter;
    return &limiter;
}

void remove_gamepad_entry(uint32_t device_id) { (void)device_id; }

void shut_down_platform() { log_message(LOG_DEBUG, "platform", "platform shut-down: empty stage (never up)"); }

} // namespace zelk::play
