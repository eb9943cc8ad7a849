/*
 * Turns key, mouse button and wheel events into the pad state the game reads, using the bindings
 * of the active profile. Input events update per-input records and per-binding states; a refresh
 * then compares each binding's activity with its last known state and emits on the rising edge.
 * Slot actions become timed pulses in a queue, while the other actions are summed into buttons and
 * sticks by evaluate_bindings, which is to be called regularly because holds and pulses change
 * with time alone. Entry points lock mutex_ and the helpers rely on it being held. Times are in
 * nanoseconds, settings in milliseconds.
 */
#include "hid/input_mapper.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace zelk::hid {

namespace {
constexpr uint64_t kMs = 1000000;
constexpr uint8_t kInputKey = 1, kInputMouse = 2, kInputWheel = 3;
// Actions 23 to 30 pulse as themselves; 31 and 32 step forward and back through the first four.
bool is_slot_action(uint8_t a) {
    return a >= 23 && a <= 32;
}
} // namespace

// states_ runs parallel to settings.bindings: the same index means the same binding in both.
InputMapper::InputMapper(const PlaySettings& settings, uint8_t profile)
    : settings_(settings), profile_(profile), states_(settings.bindings.size()) {
    rebuild_held_list();
}

void InputMapper::set_slot_action_handler(SlotActionFn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    slot_action_ = std::move(fn);
}

uint8_t InputMapper::active_binding_profile() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return profile_;
}

// Returns indexes of the bindings that apply to an input. Bindings of the profile itself replace
// the common ones (profile 0) entirely rather than adding to them: with one common and one profile
// 3 binding on a key, profile 3 gets just its own.
std::vector<size_t> InputMapper::matching_bindings(uint8_t profile, BoundInput input) const {
    std::vector<size_t> own, common;
    // The left click belongs to the menu pointer in the map and menu profiles.
    if ((profile == 3 || profile == 4) && settings_.mouse.menu_cursor && input.kind == kInputMouse &&
        input.code == 1)
        return own;
    const auto& bindings = settings_.bindings;
    for (size_t i = 0; i < bindings.size(); ++i) {
        const Binding& b = bindings[i];
        if (b.input != input) continue;
        if (b.profile != 0 && b.profile == profile)
            own.push_back(i);
        else if (b.profile == 0)
            common.push_back(i);
    }
    std::vector<size_t>& pick = own.empty() ? common : own;
    // A "none" binding in a profile hides the common bindings of its input there.
    std::erase_if(pick, [&](size_t i) { return bindings[i].action == 0; });
    return pick;
}

// Collects the bindings that can be active in the current profile. It must run again whenever
// profile_ or the bindings change, since the list holds indexes.
void InputMapper::rebuild_held_list() {
    held_list_.clear();
    std::vector<BoundInput> seen;
    for (const Binding& b : settings_.bindings) {
        // Resolves each input once; an input with two bindings would otherwise put both in the
        // list twice.
        if (std::find(seen.begin(), seen.end(), b.input) != seen.end()) continue;
        seen.push_back(b.input);
        for (size_t i : matching_bindings(profile_, b.input))
            held_list_.push_back(i);
    }
    // Table order makes bindings that rise in the same refresh emit in the order they are listed.
    std::sort(held_list_.begin(), held_list_.end());
}

bool InputMapper::binding_active(size_t index, uint64_t now) const {
    const Binding& b = settings_.bindings[index];
    const BindingState& s = states_[index];
    if (b.input.kind == kInputWheel) {
        if (b.trigger == kTriggerToggle) return s.toggled != 0;
        // A slot action on the wheel is emitted directly by wheel_input, so it must stay inactive
        // here or it would fire twice.
        return !is_slot_action(b.action) && now < s.pulse_end;
    }
    auto it = inputs_.find(key_of(b.input));
    const InputRecord* rec = it == inputs_.end() ? nullptr : &it->second;
    bool held = rec && rec->pressed && !rec->suppressed;
    switch (b.trigger) {
    case kTriggerPress:
        return held;
    case kTriggerTap:
        return now < s.pulse_end;
    case kTriggerHold:
        // The first comparison guards the unsigned subtraction, which would wrap to a huge value
        // for a press stamped after now. With 200 ms, a press at 1000 ms becomes active at 1200
        // ms.
        return held && now >= rec->press_time &&
               now - rec->press_time >= uint64_t(ms_or(b, settings_.timing.hold_ms)) * kMs;
    case kTriggerToggle:
        return s.toggled != 0;
    case kTriggerDoubleTap:
        return held && s.double_active;
    default:
        return false;
    }
}

// Runs once per rising edge, or per wheel step for slot actions. Rises are counted even when no
// pulse follows, as for a wheel bound to 31 or 32 with wheel_cycles off.
void InputMapper::emit(size_t index, uint64_t now) {
    const Binding& b = settings_.bindings[index];
    if (b.action < kActionCount) ++rises_[b.action];
    last_emitted_ = b.action;
    bool pulsed =
        (b.action >= 23 && b.action <= 30) ||
        ((b.action == 31 || b.action == 32) && (b.input.kind != kInputWheel || settings_.mouse.wheel_cycles));
    if (!pulsed) return;
    if (slot_action_)
        slot_action_(*this, b.action, now);
    else
        hid::queue_action_pulse(*this, b.action, now);
}

// Finds the edges: an active binding emits only if it was inactive at the previous refresh, so
// holding a key emits once.
void InputMapper::refresh_held_bindings(uint64_t now) {
    for (size_t i : held_list_) {
        bool active = binding_active(i, now);
        if (active && !states_[i].held) emit(i, now);
        states_[i].held = active ? 1 : 0;
    }
}

void InputMapper::press(BoundInput in, uint64_t now) {
    InputRecord& rec = inputs_[key_of(in)];
    if (rec.pressed) return; // key repeat
    rec.pressed = 1;
    // A fresh press ends any suppression left from an earlier one.
    rec.suppressed = 0;
    uint64_t previous_release = rec.release_time;
    bool released_once = rec.released_once;
    rec.press_time = now;
    for (size_t i : matching_bindings(profile_, in)) {
        const Binding& b = settings_.bindings[i];
        BindingState& s = states_[i];
        if (b.trigger == kTriggerDoubleTap) {
            uint64_t window = uint64_t(ms_or(b, settings_.timing.double_ms)) * kMs;
            // The gap runs from the previous release to this press. With 250 ms, a release at 1000
            // ms and a press at 1200 ms count, a press at 1300 ms does not. released_once keeps
            // the first press ever from matching a zero release time.
            s.double_active = released_once && now >= previous_release && now - previous_release <= window;
        } else if (b.trigger == kTriggerToggle) {
            // Toggles flip on the press, so the release has no effect on them.
            s.toggled ^= 1;
        }
    }
}

void InputMapper::release(BoundInput in, uint64_t now) {
    auto it = inputs_.find(key_of(in));
    if (it == inputs_.end() || !it->second.pressed) return;
    InputRecord& rec = it->second;
    rec.pressed = 0;
    rec.release_time = now;
    rec.released_once = 1;
    // A suppressed press must not end in a tap under bindings it was not made for.
    if (!rec.suppressed) {
        for (size_t i : matching_bindings(profile_, in)) {
            const Binding& b = settings_.bindings[i];
            BindingState& s = states_[i];
            if (b.trigger == kTriggerTap) {
                // Unsigned: a press stamped after now never taps.
                if (now - rec.press_time <= uint64_t(ms_or(b, settings_.timing.tap_ms)) * kMs)
                    s.pulse_end = now + uint64_t(settings_.timing.pulse_ms) * kMs;
            } else if (b.trigger == kTriggerDoubleTap) {
                s.double_active = 0;
            }
        }
    }
    // Covers the bindings of all profiles, because the profile may have changed since the press
    // and the lookup above would miss the old one's.
    const auto& bindings = settings_.bindings;
    for (size_t i = 0; i < bindings.size(); ++i)
        if (bindings[i].input == in && bindings[i].trigger == kTriggerDoubleTap) states_[i].double_active = 0;
    rec.suppressed = 0;
}

void InputMapper::button_input(BoundInput in, bool down, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Settles time-based triggers before the state changes. If a 200 ms hold is pressed at 0 and
    // released at 250 ms with no refresh between, this call still emits it; the one after the
    // change handles the new state.
    refresh_held_bindings(now);
    if (down)
        press(in, now);
    else
        release(in, now);
    refresh_held_bindings(now);
}

void InputMapper::key_input(uint32_t scancode, bool down, uint64_t now) {
    button_input({kInputKey, int32_t(scancode)}, down, now);
}

void InputMapper::mouse_button_input(uint8_t button, bool down, uint64_t now) {
    button_input({kInputMouse, button}, down, now);
}

void InputMapper::wheel_input(int sign, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_held_bindings(now);
    for (size_t i : matching_bindings(profile_, {kInputWheel, sign > 0 ? 1 : -1})) {
        const Binding& b = settings_.bindings[i];
        if (b.trigger == kTriggerToggle)
            states_[i].toggled ^= 1;
        else if (is_slot_action(b.action))
            emit(i, now);
        else
            states_[i].pulse_end = now + uint64_t(settings_.timing.pulse_ms) * kMs;
    }
    refresh_held_bindings(now);
}

// The caller must hold mutex_. A duration of zero or less takes the configured pulse length.
void InputMapper::queue_action_pulse_locked(uint8_t action, uint64_t now, int32_t ms) {
    uint64_t duration = uint64_t(ms > 0 ? ms : settings_.timing.pulse_ms) * kMs;
    uint64_t start = now;
    // One pulse length of release between successive pulses.
    for (const ActionPulse& p : pulses_)
        start = std::max(start, p.end + duration);
    pulses_.push_back({action, start, start + duration, 0, 0});
    last_pulse_end = start + duration;
}

// Needs mutex_ held, as it is when emit calls it. current_slot moves at once, before the pulse is
// seen by the game, so several quick steps add up.
void queue_action_pulse(InputMapper& m, uint8_t action, uint64_t now) {
    if (action == 31 || action == 32) {
        // Next or previous selectable entry of set A, pulsed as that entry's own action.
        uint32_t step = action == 31 ? 1 : 3;
        // If no other entry is selectable, the current one is pulsed again.
        uint32_t index = m.current_slot % 4;
        for (uint32_t k = 1; k <= 3; ++k) {
            // With current_slot 0 and mask 5 (entries 0 and 2), action 31 tries 1, skips it, takes
            // 2 and pulses action 25.
            uint32_t candidate = (m.current_slot + k * step) % 4;
            if (m.slot_mask >> candidate & 1) {
                index = candidate;
                break;
            }
        }
        m.current_slot = index;
        action = static_cast<uint8_t>(23 + index);
    } else if (action >= 23 && action <= 26) {
        m.current_slot = action - 23u;
    }
    m.queue_action_pulse_locked(action, now, 0);
}

void InputMapper::queue_action_pulse(uint8_t action, uint64_t now, int32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_action_pulse_locked(action, now, ms);
}

void InputMapper::set_slot_state(uint32_t slot, uint32_t mask, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A report right after our own pulse may still show the slot before the switch.
    bool recent = last_pulse_end != 0 && last_pulse_end <= now && now - last_pulse_end < 300 * kMs;
    if (pulses_.empty() && slot <= 3 && !recent) current_slot = slot;
    // Keeps the low four bits. A mask with none of them set counts as all four selectable, so
    // stepping still works.
    slot_mask = (mask & 15) ? (mask & 15) : 15;
}

// Lets go of everything as if released, but without firing taps: tap pulses start only in release,
// which is not used here. Queued pulses are dropped and toggles keep their state.
void InputMapper::release_all_inputs(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_held_bindings(now);
    for (auto& [key, rec] : inputs_) {
        if (!rec.pressed) continue;
        rec.pressed = 0;
        rec.suppressed = 0;
        rec.release_time = now;
        rec.released_once = 1;
    }
    for (BindingState& s : states_) {
        s.double_active = 0;
        s.pulse_end = 0;
    }
    pulses_.clear();
    refresh_held_bindings(now);
}

void InputMapper::set_binding_context(uint8_t profile, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Profile 0 marks common bindings and is never an active profile.
    if (profile == 0 || profile == profile_) return;
    refresh_held_bindings(now);
    for (auto& [key, rec] : inputs_) {
        if (!rec.pressed) continue;
        // Undoes the key layout: kind in the low 8 bits, code in the upper 32, passed through
        // uint32_t so a negative code survives.
        BoundInput in{uint8_t(key & 0xFF), int32_t(uint32_t(key >> 32))};
        // A key held across the switch stays in effect only if it means the same in both profiles;
        // otherwise it is ignored until released, so it can't trigger something new unasked.
        if (bindings_for_input(profile_, in) != bindings_for_input(profile, in)) rec.suppressed = 1;
    }
    profile_ = profile;
    rebuild_held_list();
    for (BindingState& s : states_)
        s.held = 0;
    // Records what is already active without emitting, so the switch itself counts as no new
    // press.
    for (size_t i : held_list_)
        states_[i].held = binding_active(i, now) ? 1 : 0;
}

// Describes an input by action, trigger and time instead of binding index, so the result can be
// compared across profiles and across changed settings.
InputMapper::Effect InputMapper::bindings_for_input(uint8_t profile, BoundInput in) const {
    Effect out;
    for (size_t i : matching_bindings(profile, in)) {
        const Binding& b = settings_.bindings[i];
        out.emplace_back(b.action, b.trigger, b.ms);
    }
    return out;
}

InputMapper::Output InputMapper::evaluate_bindings(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_held_bindings(now);
    bool on[kActionCount] = {};
    for (size_t i : held_list_) {
        const uint8_t a = settings_.bindings[i].action;
        if (!is_slot_action(a) && a < kActionCount && states_[i].held) on[a] = true;
    }
    // A dropped pulse leaves one evaluation without any, so the game sees the release.
    bool dropped = false;
    std::erase_if(pulses_, [&](const ActionPulse& p) {
        // A pulse is dropped only after it has been output at least once, however late the
        // evaluation comes. With frame_flag set it also lasts until frame_count has advanced by
        // two: started at frame 10, it stays through 11 and may go at 12.
        bool gone = p.started && p.end <= now && !(frame_flag && frame_count - p.frame < 2);
        dropped |= gone;
        return gone;
    });
    // Only the oldest pulse is output, so queued ones follow one another.
    if (!dropped && !pulses_.empty() && pulses_.front().start <= now) {
        ActionPulse& p = pulses_.front();
        if (p.action < kActionCount) on[p.action] = true;
        if (!p.started) {
            p.started = 1;
            p.frame = frame_count;
        }
    }
    Output out;
    // Starts at 1 because action 0 means none.
    for (int a = 1; a < kActionCount; ++a) {
        if (!on[a] || is_slot_action(uint8_t(a))) continue; // the game glue reads slot actions itself
        const PadOutput& o = settings_.console[a];
        out.buttons |= o.buttons;
        // Sticks add up, so opposite directions held together cancel out.
        out.ls_x += o.ls_x;
        out.ls_y += o.ls_y;
        out.rs_x += o.rs_x;
        out.rs_y += o.rs_y;
    }
    // Limits each axis, then scales the stick back to the unit circle: right and up together give
    // (1, 1), length 1.41, which becomes about (0.71, 0.71).
    auto finish = [](float& x, float& y, const float add[2]) {
        x = std::clamp(x + add[0], -1.0f, 1.0f);
        y = std::clamp(y + add[1], -1.0f, 1.0f);
        const float length = std::sqrt(x * x + y * y);
        if (length > 1.0f) {
            x /= length;
            y /= length;
        }
    };
    finish(out.ls_x, out.ls_y, map_cursor_left);
    finish(out.rs_x, out.rs_y, map_cursor_right);
    return out;
}

void InputMapper::apply_mapper_settings(const PlaySettings& settings, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    (void)now;
    // Effects of held inputs must be noted before settings_ is replaced, because they are looked
    // up in the old bindings.
    std::vector<std::pair<BoundInput, Effect>> noted;
    for (auto& [key, rec] : inputs_)
        if (rec.pressed) {
            BoundInput in{uint8_t(key & 0xFF), int32_t(uint32_t(key >> 32))};
            noted.emplace_back(in, bindings_for_input(profile_, in));
        }
    settings_ = settings;
    // Indexes may now mean other bindings, so the states start afresh at the new size, which also
    // switches toggles off.
    states_.assign(settings_.bindings.size(), BindingState{});
    // As on a profile switch, a held input whose meaning changed is ignored until it is released.
    for (const auto& [in, before] : noted)
        if (bindings_for_input(profile_, in) != before) inputs_[key_of(in)].suppressed = 1;
    rebuild_held_list();
}

} // namespace zelk::hid
