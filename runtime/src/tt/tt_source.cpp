/*
 * Places the harness's pad between the hid input system and the source that was feeding it.
 * install_tt_source wraps the current source; each poll then asks that source first and lays the
 * published override over its answer. publish_pad_override and poll share the override record
 * under its mutex, while poll_wrapped_source reads the wrapped input without the override.
 */
#include "tt/tt_source.h"

#include <cmath>

namespace zelk::tt {
namespace {

struct Override {
    std::mutex mutex;
    PadFrame pad;
    bool active = false, merge = false;
};
Override& override_record() {
    static auto* o = new Override(); // never destroyed: the hid thread may poll at exit
    return *o;
}
std::mutex& install_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::shared_ptr<TtSource>& instance() {
    static auto* s = new std::shared_ptr<TtSource>();
    return *s;
}

// Truncation toward zero, clamped: a float beyond the i32 range (or NaN) has no defined cast.
int32_t mouse_delta(float v) {
    // NaN is the only value that differs from itself.
    if (!(v == v)) return 0;
    double t = std::trunc(double(v));
    if (t >= 2147483647.0) return INT32_MAX;
    if (t <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(t);
}

} // namespace

std::shared_ptr<hid::InputSource> TtSource::wrapped() const {
    std::lock_guard<std::mutex> lock(wrapped_mutex_);
    return wrapped_;
}
void TtSource::set_wrapped(std::shared_ptr<hid::InputSource> source) {
    std::lock_guard<std::mutex> lock(wrapped_mutex_);
    wrapped_ = std::move(source);
}

void apply_pad_override(hid::InputState& state, const PadFrame& pad, bool active, bool merge) {
    if (!active) return;
    hid::PadInput& p = state.pads[0];
    // Pad 0 is reported as connected even when the wrapped source has no controller.
    p.connected = 1;
    p.style = 1;
    if (merge) {
        p.buttons |= pad.buttons;
        // In a merge a stick is replaced as a whole once either of its axes is non-zero; a centred
        // one leaves the player's stick alone.
        if (pad.lx || pad.ly) p.left_x = pad.lx, p.left_y = pad.ly;
        if (pad.rx || pad.ry) p.right_x = pad.rx, p.right_y = pad.ry;
    } else {
        p.buttons = pad.buttons;
        p.left_x = pad.lx, p.left_y = pad.ly, p.right_x = pad.rx, p.right_y = pad.ry;
    }
    // Mouse movement is overwritten in both modes; 2.9 becomes 2 and -2.9 becomes -2.
    state.mouse.delta_x = mouse_delta(pad.mouse_dx);
    state.mouse.delta_y = mouse_delta(pad.mouse_dy);
}

void TtSource::poll(hid::InputState& out) {
    if (std::shared_ptr<hid::InputSource> source = wrapped()) source->poll(out);
    Override& o = override_record();
    PadFrame pad;
    bool active, merge;
    {
        std::lock_guard<std::mutex> lock(o.mutex);
        // Copied under one lock, so pad and flags belong to the same publish.
        pad = o.pad, active = o.active, merge = o.merge;
    }
    apply_pad_override(out, pad, active, merge);
}

void install_tt_source() {
    std::lock_guard<std::mutex> lock(install_mutex());
    if (!instance()) instance() = std::make_shared<TtSource>();
    std::shared_ptr<hid::InputSource> current = hid::get_input_source();
    // Wrapping itself would make poll call itself without end.
    if (current.get() == instance().get()) return;
    // The old source is stored before the switch, so the first poll already finds it.
    instance()->set_wrapped(std::move(current));
    hid::set_input_source(instance());
}

std::shared_ptr<TtSource> tt_source() {
    std::lock_guard<std::mutex> lock(install_mutex());
    return instance();
}

bool poll_wrapped_source(PadFrame& out) {
    std::shared_ptr<TtSource> self = tt_source();
    std::shared_ptr<hid::InputSource> source = self ? self->wrapped() : nullptr;
    // Without an installed or wrapped source, out stays untouched.
    if (!source) return false;
    hid::InputState state{};
    source->poll(state);
    const hid::PadInput& p = state.pads[0];
    out.buttons = p.buttons;
    out.lx = static_cast<int16_t>(p.left_x), out.ly = static_cast<int16_t>(p.left_y);
    out.rx = static_cast<int16_t>(p.right_x), out.ry = static_cast<int16_t>(p.right_y);
    out.mouse_dx = float(state.mouse.delta_x), out.mouse_dy = float(state.mouse.delta_y);
    return true;
}

void publish_pad_override(const PadFrame& pad, bool active, bool merge) {
    Override& o = override_record();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.pad = pad;
    o.active = active;
    o.merge = active && merge;
}

} // namespace zelk::tt
