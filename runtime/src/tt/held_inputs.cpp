/*
 * Holds the input state shared by the script steps and the frame loop. Flags, frame count and
 * callback are atomics, while the held list has its own mutex. A press goes to the callback first
 * and enters the list only when accepted, so the final release covers just what was applied.
 */
#include "tt/held_inputs.h"

#include "diag/watchdog.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace zelk::tt {
namespace {

struct InputState {
    std::atomic<bool> require_shots{false};
    std::atomic<uint64_t> frames{0};
    std::atomic<InputCallback> callback{nullptr};
    std::mutex mutex; // the held list
    std::vector<std::string> held;
};

InputState& state() {
    static auto* s = new InputState(); // never destroyed: the exit-time release reads it
    return *s;
}

} // namespace

bool tt_require_shots() {
    return state().require_shots.load();
}
void set_tt_require_shots(bool on) {
    state().require_shots.store(on);
}
uint64_t tt_frame() {
    return state().frames.load(std::memory_order_seq_cst);
}
// Advances both the harness count and the watchdog's tick.
void tt_tick_frame() {
    state().frames.fetch_add(1, std::memory_order_seq_cst);
    add_frame_tick();
}
void set_tt_input_callback(InputCallback callback) {
    state().callback.store(callback);
}

bool tt_hold_input(const std::string& name, bool down) {
    InputState& s = state();
    InputCallback cb = s.callback.load();
    if (!cb || !cb(name.c_str(), down)) return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = std::find(s.held.begin(), s.held.end(), name);
    // Pressing a held name again adds no second entry, so one release clears it.
    if (down && it == s.held.end())
        s.held.push_back(name);
    else if (!down && it != s.held.end())
        s.held.erase(it);
    return true;
}

std::vector<std::string> tt_held_inputs() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().held;
}

void tt_release_held_inputs() {
    InputState& s = state();
    std::vector<std::string> held;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Swapping empties the list under the lock; the callbacks then run unlocked, so they may
        // use these functions without deadlock.
        held.swap(s.held);
    }
    if (InputCallback cb = s.callback.load())
        for (const std::string& name : held)
            cb(name.c_str(), false);
}

} // namespace zelk::tt
