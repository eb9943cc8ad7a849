// Play mode's stage: the play settings, the vibration callback, the haptic settings and scripted
// input; no per-frame hook and no input source yet.
#include "play/play_mode.h"

#include "core/log.h"
#include "hid/haptics.h"
#include "hid/play_settings_file.h"
#include "hid/virtual_pad.h"
#include "play/play_state.h"
#include "services/hid/hid_vibration.h"
#include "tt/held_inputs.h"

namespace zelk::play {

bool start(const StartOptions& options) {
    hid::load_play_settings();
    // The game's vibration reaches the pads; scripted inputs reach the play events.
    hid::set_vibration_callback(hid::on_guest_vibration, nullptr);
    {
        PlayState& state = ensure_play_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto& pad = state.settings.pad;
        hid::set_haptic_settings(uint8_t(pad.haptic), pad.haptic_strength, pad.rumble_scale, pad.rumble);
    }
    tt::set_tt_input_callback(hid::input_text_command);
    log_message(LOG_DEBUG, "play", "play mode: empty stage (device %s, windowed %d)",
                options.device ? "yes" : "none", options.windowed ? 1 : 0);
    return true;
}

void stop_play() {
    hid::reset_rumble_state();
    log_message(LOG_DEBUG, "play", "stop play mode: empty stage");
}

} // namespace zelk::play
