/*
 * Keeps one input snapshot that setters change and poll copies out whole, each under the same
 * mutex, so a poll never sees a half-made change. Buttons stay pressed until released or until
 * set_state replaces everything.
 */
#include "hid/manual_input_source.h"

namespace zelk::hid {

void ManualInputSource::poll(InputState& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = state_;
}

void ManualInputSource::set_connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.pads[0].connected = 1;
    state_.pads[0].style = 1;
}

void ManualInputSource::press_buttons(uint64_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.pads[0].buttons |= mask;
}

void ManualInputSource::release_buttons(uint64_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.pads[0].buttons &= ~mask;
}

void ManualInputSource::set_state(const InputState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

} // namespace zelk::hid
