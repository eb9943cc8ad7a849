/*
 * Decodes a vibration handle into pad and motor and passes the value to a single process-wide
 * callback, with one mutex guarding both registration and delivery.
 */
#include "services/hid/hid_vibration.h"

#include "hid/input_source.h"

#include <mutex>

namespace zelk::hid {
namespace {

struct CallbackSlot {
    std::mutex mutex;
    VibrationCallback callback = nullptr;
    void* user = nullptr;
};
CallbackSlot& slot() {
    static auto* s = new CallbackSlot();
    return *s;
}

} // namespace

void set_vibration_callback(VibrationCallback callback, void* user) {
    CallbackSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.callback = callback;
    s.user = user;
}

void deliver_vibration(int pad_index, int device_index, const VibrationValue& value) {
    CallbackSlot& s = slot();
    // Held during the call, so once set_vibration_callback returns the old callback is no longer
    // running. The callback must not register or deliver itself: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.callback) s.callback(pad_index, device_index, &value, s.user);
}

void route_vibration_value(uint32_t handle, const VibrationValue& value) {
    // Handle 0x00010203 gives npad identifier 2 and motor 1; its lowest byte is ignored.
    const int pad = pad_index_of_npad(handle >> 8 & 0xFF);
    const int device = static_cast<int>(handle >> 16 & 0xFF);
    if (pad < 0 || device > 1) return;
    deliver_vibration(pad, device, value);
}

} // namespace zelk::hid
