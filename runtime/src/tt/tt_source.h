#pragma once
// The harness input source: wraps whatever source the play layer installed and, while a script
// or a replay drives the run, lays the harness pad of the frame over it.
#include "hid/input_source.h"
#include "tt/pad_frame.h"

#include <memory>
#include <mutex>

namespace zelk::tt {

class TtSource : public hid::InputSource {
  public:
    void poll(hid::InputState& out) override;
    std::shared_ptr<hid::InputSource> wrapped() const;
    void set_wrapped(std::shared_ptr<hid::InputSource> source);

  private:
    mutable std::mutex wrapped_mutex_;
    std::shared_ptr<hid::InputSource> wrapped_;
};

// Makes the one TtSource on first use; whenever the current source is not it, the current
// source becomes the wrapped one and the TtSource current (a later install is wrapped again).
void install_tt_source();
std::shared_ptr<TtSource> tt_source();
// The wrapped source's pad 0: false without a TtSource or a wrapped source.
bool poll_wrapped_source(PadFrame& out);
// Publishes the harness pad as the override (merge: OR the buttons, replace non-zero sticks).
void publish_pad_override(const PadFrame& pad, bool active, bool merge);
// Applies an override to a polled state (the part of poll after the wrapped source).
void apply_pad_override(hid::InputState& state, const PadFrame& pad, bool active, bool merge);

} // namespace zelk::tt
