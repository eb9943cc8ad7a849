#pragma once
// What the game has told the hid service (activated devices, supported styles and players,
// vibration values) and the bookkeeping of the update thread that keeps the hid shared memory
// current: one record per process, under the hid lock.
#include "kernel/kobject.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk::hid {

struct InputState;

// Low-band amplitude, low-band frequency, high-band amplitude, high-band frequency.
struct VibrationValue {
    float low_amplitude = 0, low_frequency = 0, high_amplitude = 0, high_frequency = 0;
};
static_assert(sizeof(VibrationValue) == 16);

// The Joy-Con 2 mouse: the game's two transfer-memory blocks and the emulated mouse's state.
struct Jc2State {
    uint64_t nmouse_block = 0, nmouse_block_size = 0;
    int32_t range_w = 1920, range_h = 1080;
    uint64_t jcms_block = 0, jcms_block_size = 0;
    uint32_t merged_source_types = 0;
    uint64_t button_config_left = 0, button_config_right = 0;
    int32_t last_x = -1, last_y = -1;
    float pointer_x = 0, pointer_y = 0;
    bool engaged = false;
    float wake_distance = 0;
    uint64_t wake_time = 0;
    uint64_t feed_reset_seen = 0;
    uint32_t sample_logs = 0, jcms_start_logs = 0, engage_logs = 0, position_logs = 0;
};

struct HidState {
    std::mutex lock; // every field below except the atomics is used under it
    std::shared_ptr<kernel::KSharedMemory> shared_memory;
    std::shared_ptr<kernel::EventState> style_events[10];
    uint32_t supported_styles = 0x1F;
    uint32_t supported_npads = 0x1FF; // bit p: npad position p; "other" (9) is off at first
    bool npad_active = false;
    bool debug_pad_active = false, touch_active = false, mouse_active = false, keyboard_active = false;
    bool sixaxis_fusion_enabled = false;
    bool vibration_permitted = true;
    bool home_protection_enabled = false;
    uint64_t joy_hold_type = 0;
    uint64_t handheld_activation_mode = 0;
    uint64_t communication_mode = 0;
    uint32_t last_style[10] = {};
    bool present[10] = {};
    std::map<uint32_t, VibrationValue> vibration_values;
    bool values2_logged = false;
    Jc2State jc2;

    std::atomic<int32_t> applet_resources{0};
    std::atomic<bool> enabled{true};
    std::atomic<bool> stop{false};
    std::thread thread;

    HidState();
};

// The one record, made on first use and never destroyed.
HidState& hid_state();

// Caller holds the hid lock: starts the update thread unless it runs already.
void start_hid_update_thread(HidState& state);

// One pass's writing, with the hid lock held by the caller: appends one sample to every ring
// the game has switched on. False when there is no block to write to.
bool write_hid_pass(HidState& state, const InputState& input, bool docked);

// One whole pass as the thread makes it (snapshot, lock, write); false when it wrote nothing.
bool run_hid_pass(HidState& state);

// The thread body: a pass, then a pause of 5 ms after its end; returns only once `stop` is set.
void hid_update_thread(HidState* state);

} // namespace zelk::hid
