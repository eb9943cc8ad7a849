#pragma once
// An input source whose state is set from outside (the [boot] press automation).
#include "hid/input_source.h"

#include <mutex>

namespace zelk::hid {

class ManualInputSource : public InputSource {
public:
    void poll(InputState& out) override;
    void set_connected();
    void press_buttons(uint64_t mask);
    void release_buttons(uint64_t mask);

private:
    std::mutex mutex_;
    InputState state_;
};

} // namespace zelk::hid
