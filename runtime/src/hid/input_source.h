#pragma once
// The host input interface: a source fills an InputState when polled; the current source is
// swapped under a mutex.
#include <cstdint>
#include <memory>

namespace zelk::hid {

struct InputState {
    uint8_t connected[2] = {0, 0};
    uint64_t buttons = 0; // the console's pad button bits
    float sticks[4] = {0, 0, 0, 0};
};

class InputSource {
public:
    virtual ~InputSource() = default;
    virtual void poll(InputState& out) = 0;
};

std::shared_ptr<InputSource> get_input_source();
void set_input_source(std::shared_ptr<InputSource> source);

} // namespace zelk::hid
