#pragma once
// The binding mapper's run-time half: which bindings an input reaches, what presses, releases and
// wheel steps do to them under their triggers, the held-binding refresh that emits rising
// bindings, and the queue of timed action pulses. The play layer owns the one mapper, switches
// its profile and reads action states; the slot actions (23..32) go to its handler through a slot.
#include "hid/play_settings.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace zelk::hid {

struct ActionPulse {
    uint8_t action = 0;
    uint64_t start = 0, end = 0;
    uint8_t started = 0;
    uint64_t frame = 0;
};

class InputMapper {
  public:
    struct BindingState {
        uint8_t toggled = 0, double_active = 0, held = 0;
        uint64_t pulse_end = 0;
    };
    struct InputRecord {
        uint8_t pressed = 0, suppressed = 0, released_once = 0;
        uint64_t press_time = 0, release_time = 0;
    };
    // Replaces the built-in handling of the selection actions (queue_action_pulse below); runs
    // with the mapper mutex held.
    using SlotActionFn = std::function<void(InputMapper&, uint8_t action, uint64_t now)>;

    explicit InputMapper(const PlaySettings& settings, uint8_t profile = 4);

    void key_input(uint32_t scancode, bool down, uint64_t now);
    void mouse_button_input(uint8_t button, bool down, uint64_t now);
    void wheel_input(int sign, uint64_t now);
    void queue_action_pulse(uint8_t action, uint64_t now, int32_t ms);
    void set_slot_state(uint32_t slot, uint32_t mask, uint64_t now);
    void release_all_inputs(uint64_t now);
    // Switches the binding profile: inputs whose bindings differ between the two profiles stay
    // suppressed until released; the held flags are recomputed without emitting. 0 is ignored.
    void set_binding_context(uint8_t profile, uint64_t now);
    uint8_t active_binding_profile() const;

    // What the bindings press now: console buttons and the two sticks (each within the unit
    // circle). Emits rising bindings and plays the pulse queue back, one release between pulses.
    struct Output {
        uint64_t buttons = 0;
        float ls_x = 0, ls_y = 0, rs_x = 0, rs_y = 0;
    };
    Output evaluate_bindings(uint64_t now);
    // New settings while inputs are held: an input whose bindings changed stays suppressed
    // until it is released.
    void apply_mapper_settings(const PlaySettings& settings, uint64_t now);
    // Set by the frame hook: while the flag is set a started pulse lasts at least two frames.
    bool frame_flag = false;
    uint64_t frame_count = 0;
    float map_cursor_left[2] = {0, 0}, map_cursor_right[2] = {0, 0};
    void set_slot_action_handler(SlotActionFn fn);

    // The caller holds mutex().
    void refresh_held_bindings(uint64_t now);
    std::vector<size_t> matching_bindings(uint8_t profile, BoundInput input) const;
    bool binding_active(size_t index, uint64_t now) const;
    void queue_action_pulse_locked(uint8_t action, uint64_t now, int32_t ms);

    std::mutex& mutex() const { return mutex_; }
    // Read under mutex() (the play layer and tests).
    const PlaySettings& settings() const { return settings_; }
    const std::vector<BindingState>& states() const { return states_; }
    const std::vector<ActionPulse>& pulses() const { return pulses_; }
    std::vector<ActionPulse>& pulses() { return pulses_; }
    const std::vector<size_t>& held_list() const { return held_list_; }
    uint64_t rise_count(uint8_t action) const { return action < kActionCount ? rises_[action] : 0; }
    uint8_t last_emitted() const { return last_emitted_; }
    uint32_t current_slot = 0, slot_mask = 15;
    uint64_t last_pulse_end = 0;

  private:
    static uint64_t key_of(BoundInput in) { return (uint64_t(uint32_t(in.code)) << 32) | in.kind; }
    void press(BoundInput in, uint64_t now);
    void release(BoundInput in, uint64_t now);
    void button_input(BoundInput in, bool down, uint64_t now);
    void rebuild_held_list();
    using Effect = std::vector<std::tuple<uint8_t, uint8_t, int32_t>>;
    Effect bindings_for_input(uint8_t profile, BoundInput in) const;
    void emit(size_t index, uint64_t now);
    int32_t ms_or(const Binding& b, int32_t fallback) const { return b.ms > 0 ? b.ms : fallback; }

    mutable std::mutex mutex_;
    PlaySettings settings_;
    uint8_t profile_;
    std::vector<BindingState> states_;
    std::vector<size_t> held_list_;
    std::map<uint64_t, InputRecord> inputs_;
    std::vector<ActionPulse> pulses_;
    uint64_t rises_[kActionCount] = {};
    uint8_t last_emitted_ = 0;
    SlotActionFn slot_action_;
};

// A rising edge of a selection action (23..32) as a timed press: "set_a_next"/"set_a_prev"
// step to the next selectable entry of set A and pulse that entry; "set_a_1".."set_a_4" select
// their entry. The caller holds the mapper's mutex.
void queue_action_pulse(InputMapper& m, uint8_t action, uint64_t now);

} // namespace zelk::hid
