// The window's start options come from the play settings' display section.
#include "hid/window_settings.h"

#include "hid/play_settings_file.h"

namespace zelk::hid {

void window_settings_from_play_settings(WindowSettings* out) {
    play_window_options(out);
}

} // namespace zelk::hid
