#include "hid/manual_input_source.h"

namespace zelk::hid {

void ManualInputSource::poll(InputState& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = state_;
}

void ManualInputSource::set_connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.connected[0] = state_.connected[1] = 1;
}

void ManualInputSource::press_buttons(uint64_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.buttons |= mask;
}

void ManualInputSource::release_buttons(uint64_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.buttons &= ~mask;
}

} // namespace zelk::hid
