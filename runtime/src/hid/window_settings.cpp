// Empty stage: the play settings (controls.ini) are not read yet; the defaults stay.
#include "hid/window_settings.h"

#include "core/log.h"

namespace zelk::hid {

void window_settings_from_play_settings(WindowSettings* out) {
    (void)out;
    log_message(LOG_DEBUG, "play", "window settings from the play settings: empty stage (defaults kept)");
}

} // namespace zelk::hid
