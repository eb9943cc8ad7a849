#pragma once
// An input source whose state is set from outside (the [boot] press automation): a whole
// InputState kept under its own mutex and copied by every poll.
#include "hid/input_source.h"

#include <mutex>

namespace zelk::hid {

class ManualInputSource : public InputSource {
  public:
    void poll(InputState& out) override;
    // Player 1 present as a Pro Controller.
    void set_connected();
    // Presses and releases change player 1's buttons.
    void press_buttons(uint64_t mask);
    void release_buttons(uint64_t mask);
    // Replaces the whole stored state.
    void set_state(const InputState& state);

  private:
    std::mutex mutex_;
    InputState state_;
};

} // namespace zelk::hid
