// The current input source, swapped under its own mutex, and the snapshot read from it.
#include "hid/input_source.h"

#include "guest/title_info.h"
#include "hid/play_settings.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace zelk::hid {
namespace {

// Never destroyed: the hid update thread may poll while the process ends.
std::mutex& source_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::shared_ptr<InputSource>& source_slot() {
    static auto* s = new std::shared_ptr<InputSource>();
    return *s;
}

} // namespace

std::shared_ptr<InputSource> get_input_source() {
    std::lock_guard<std::mutex> lock(source_mutex());
    return source_slot();
}

void set_input_source(std::shared_ptr<InputSource> source) {
    std::shared_ptr<InputSource> old;
    {
        std::lock_guard<std::mutex> lock(source_mutex());
        old = std::move(source_slot());
        source_slot() = std::move(source);
    }
    // The old source is released outside the lock; a poll in progress holds its own reference.
}

void read_input(InputState& out) {
    out = InputState{};
    if (std::shared_ptr<InputSource> source = get_input_source()) {
        source->poll(out);
        return;
    }
    out.pads[0].connected = 1;
    out.pads[0].style = 1;
    if (!title_info().docked) {
        out.pads[kHandheldPadIndex].connected = 1;
        out.pads[kHandheldPadIndex].style = 2;
    }
}

int pad_index_of_npad(uint32_t npad_id) {
    if (npad_id < 8) return static_cast<int>(npad_id);
    if (npad_id == kNpadOther) return kOtherPadIndex;
    if (npad_id == kNpadHandheld) return kHandheldPadIndex;
    return -1;
}

void scale_look_stick(int32_t& x, int32_t& y, const PlaySettings& settings) {
    const double factor = std::clamp(settings.pad.look_sens, 0.25, 3.0);
    double fx = x / 32767.0 * factor;
    double fy = y / 32767.0 * factor;
    if (settings.pad.invert_y) fy = -fy;
    const double length = std::sqrt(fx * fx + fy * fy);
    if (length > 1.0) {
        fx /= length;
        fy /= length;
    }
    auto back = [](double v) {
        return static_cast<int32_t>(std::clamp(std::round(v * 32767.0), -32767.0, 32767.0));
    };
    x = back(fx);
    y = back(fy);
}

} // namespace zelk::hid
