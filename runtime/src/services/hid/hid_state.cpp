// The hid update thread: every 5 ms a fresh snapshot becomes one new entry in every ring the
// game activated. Everything a pass builds lives on its stack; the hid lock is held only while
// the block is written.
#include "services/hid/hid_state.h"

#include "core/run_mode.h"

#include "core/metrics.h"
#include "guest/title_info.h"
#include "hid/input_source.h"
#include "kernel/handle_table.h"
#include "platform/clock.h"
#include "services/hid/hid_lifo.h"
#include "services/hid/hid_nmouse.h"
#include "services/hid/hid_shared_memory.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace zelk::hid {
namespace {

// Also goes into word 1 of each six-axis sample, so changing it alters both the pause and what the
// game reads.
constexpr int64_t kPassPeriodNs = 5000000;
constexpr uint64_t kMaxSleepMs = 86400000;

// State-entry attributes by style bit number.
constexpr uint32_t kStateAttributes[5] = {0x03, 0x03, 0x15, 0x05, 0x11};
// Six-axis rings each style bit feeds (-1: none).
constexpr int kSixAxisRings[5][2] = {{0, -1}, {1, -1}, {2, 3}, {4, -1}, {5, -1}};

// Turns one stick axis into two button bits, one per direction.
struct StickBit {
    int axis; // 0 left x, 1 left y, 2 right x, 3 right y
    int positive_bit, negative_bit;
};
// A left x of 20000 sets bit 18, of -20000 bit 16; 10000 sets neither.
constexpr StickBit kStickBits[] = {{0, 18, 16}, {1, 17, 19}, {2, 22, 20}, {3, 21, 23}};
constexpr int32_t kStickThreshold = 16384;

// Offsets count from the entry's start, sequence word included. Nothing checks bounds: byte + 4
// must stay within Words * 8.
template <size_t Words> void put32(uint64_t (&entry)[Words], size_t byte, uint32_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(entry) + byte, &value, 4);
}
template <size_t Words, typename T>
void put_bytes(uint64_t (&entry)[Words], size_t byte, const T* data, size_t size) {
    std::memcpy(reinterpret_cast<uint8_t*>(entry) + byte, data, size);
}

int pad_index_of_position(int p) {
    return p < 8 ? p : p == 8 ? kHandheldPadIndex : kOtherPadIndex;
}

// Only a set of exactly one style has a number: 4 gives 2, while 0 or 3 gives -1. The result
// indexes the style tables, so check for a pad first.
int style_bit_number(uint32_t style_set) {
    for (int k = 0; k < 5; ++k)
        if (style_set == (1u << k)) return k;
    return -1;
}

// Settles whether position p shows a pad, then pushes one entry into each of its rings, zeroed
// where the pad does not belong, so no ring keeps showing an old sample as its newest.
void write_npad(HidState& state, uint8_t* block, int p, const PadInput& pad, bool docked) {
    uint32_t s = pad.connected == 1 && pad.style >= 1 && pad.style <= 5 ? 1u << (pad.style - 1) : 0;
    // A pad counts as absent if the game supports neither its style nor its position, or if it is
    // the handheld one while docked. With supported_npads at 0x1FF, position 9 fails because bit 9
    // is clear.
    if (s == 0 || !(s & state.supported_styles) || !(state.supported_npads >> p & 1) || (p == 8 && docked))
        s = 0;
    const bool present = s != 0;
    uint8_t* entry = npad_entry(block, p);
    // Header and event change only with the style, not on each pass. The header is written before
    // the signal, so a woken game finds the new style there.
    if (s != state.last_style[p]) {
        update_npad_header(entry, s, pad);
        state.last_style[p] = s;
        kernel::signal_event_state(state.style_events[p]);
    }
    state.present[p] = present;
    const int bit = style_bit_number(s);

    uint64_t pad_state[kNpadStateEntry / 8] = {};
    uint64_t six_axis[kNpadSixAxisEntry / 8] = {};
    if (present) {
        uint64_t buttons = pad.buttons;
        const int32_t axes[4] = {pad.left_x, pad.left_y, pad.right_x, pad.right_y};
        // Stick directions are added to the pad's own buttons, so bits already set there stay set.
        for (const StickBit& b : kStickBits) {
            if (axes[b.axis] >= kStickThreshold) buttons |= 1ull << b.positive_bit;
            if (axes[b.axis] <= -kStickThreshold) buttons |= 1ull << b.negative_bit;
        }
        pad_state[2] = buttons;
        put_bytes(pad_state, 0x18, axes, sizeof axes);
        put32(pad_state, 0x28, kStateAttributes[bit]);
        six_axis[1] = kPassPeriodNs;
        put_bytes(six_axis, 0x18, pad.acceleration, 12);
        put_bytes(six_axis, 0x24, pad.angular_velocity, 12);
        put_bytes(six_axis, 0x30, pad.angle, 12);
        put_bytes(six_axis, 0x3C, pad.direction, 36);
        put32(six_axis, 0x60, 1);
    }
    // Ring 6 takes the sample whatever the style; of the others only the style's own does. Style
    // bit 2 fills rings 2 and 6 and puts zeros in the other five.
    for (int k = 0; k < kNpadStateRingCount; ++k) {
        uint8_t* ring = entry + kNpadStateRings + k * kNpadStateRingStride;
        uint64_t empty[kNpadStateEntry / 8] = {};
        lifo_push(ring, kNpadStateEntry, present && (k == bit || k == 6) ? pad_state : empty, 1);
    }
    for (int k = 0; k < kNpadSixAxisRingCount; ++k) {
        uint8_t* ring = entry + kNpadSixAxisRings + k * kNpadSixAxisRingStride;
        // Testing present first keeps a bit of -1 from indexing the table. Style bit 2 feeds the
        // same sample to rings 2 and 3.
        const bool feeds = present && (kSixAxisRings[bit][0] == k || kSixAxisRings[bit][1] == k);
        uint64_t empty[kNpadSixAxisEntry / 8] = {};
        lifo_push(ring, kNpadSixAxisEntry, feeds ? six_axis : empty, 2);
    }
}

void write_touch(uint8_t* block, const InputState& input) {
    uint64_t e[kTouchEntry / 8] = {};
    // Sixteen touches fill the entry exactly: 0x18 + 16 * 0x28 = 0x298. A larger count would write
    // past the stack array.
    const uint32_t count = std::min<uint32_t>(input.touch_count, 16);
    put32(e, 0x10, count);
    for (uint32_t i = 0; i < count; ++i) {
        const TouchPoint& t = input.touches[i];
        const uint32_t words[6] = {t.finger_id, t.x, t.y, t.diameter_x, t.diameter_y, t.rotation_angle};
        // Each touch takes 0x28 bytes with its six words from 0x0C on, so touch 1 starts them at
        // 0x4C. The bytes around them stay zero.
        put_bytes(e, 0x18 + i * 0x28 + 0x0C, words, sizeof words);
    }
    lifo_push(block + kTouchLifo, kTouchEntry, e, 1);
}

void write_mouse(uint8_t* block, const MouseInput& m) {
    uint64_t e[kMouseEntry / 8] = {};
    const int32_t words[6] = {m.x, m.y, m.delta_x, m.delta_y, m.wheel_delta_x, m.wheel_delta_y};
    put_bytes(e, 0x10, words, sizeof words);
    put32(e, 0x28, m.buttons);
    put32(e, 0x2C, m.connected ? 2 : 0);
    lifo_push(block + kMouseLifo, kMouseEntry, e, 1);
}

// The 32 key bytes run from 0x18 to 0x38, the end of the entry.
void write_keyboard(uint8_t* block, const InputState& input) {
    uint64_t e[kKeyboardEntry / 8] = {};
    e[2] = input.keyboard_modifiers;
    put_bytes(e, 0x18, input.keyboard_keys, 32);
    lifo_push(block + kKeyboardLifo, kKeyboardEntry, e, 1);
}

} // namespace

// Each position gets its event here, so write_npad can signal one without testing for null.
HidState::HidState() {
    for (auto& e : style_events)
        e = kernel::make_event_state(false);
}

HidState& hid_state() {
    static HidState* state = new HidState(); // never destroyed: the thread may still run at exit
    return *state;
}

void start_hid_update_thread(HidState& state) {
    // A thread that has left its loop stays joinable until joined, so setting `stop` alone does
    // not allow a restart. Assigning over a joinable thread would terminate the process.
    if (state.thread.joinable()) return;
    state.thread = std::thread(hid_update_thread, &state);
}

// The mouse step comes before the block check, so it runs even in a pass that returns false.
// Inactive devices get no entry and their rings stand still.
bool write_hid_pass(HidState& state, const InputState& input, bool docked) {
    // The Joy-Con 2 mouse lives in the game's own transfer memory, not in the shared block.
    write_jc2_mouse_step(state, now_ns());
    if (!ensure_hid_shared_memory(state)) return false;
    auto* block = reinterpret_cast<uint8_t*>(state.shared_memory->address);
    if (!block) return false;
    if (state.npad_active)
        for (int p = 0; p < kNpadPositions; ++p)
            write_npad(state, block, p, input.pads[pad_index_of_position(p)], docked);
    // No input feeds the debug pad: its ring advances with zeroed samples.
    if (state.debug_pad_active) {
        uint64_t e[kDebugPadEntry / 8] = {};
        lifo_push(block + kDebugPadLifo, kDebugPadEntry, e, 1);
    }
    if (state.touch_active) write_touch(block, input);
    if (state.mouse_active) write_mouse(block, input.mouse);
    if (state.keyboard_active) write_keyboard(block, input);
    return true;
}

// Input and docked state are read before the lock is taken, so other users of the hid lock do not
// wait for them. Without an applet resource the pass ends before reading anything.
bool run_hid_pass(HidState& state) {
    if (!state.enabled.load() || state.applet_resources.load() <= 0) return false;
    InputState input;
    read_input(input);
    const bool docked = title_info().docked;
    std::lock_guard<std::mutex> lock(state.lock);
    return write_hid_pass(state, input, docked);
}

// `stop` is tested once per round, so whoever joins the thread may wait out a pass and its pause.
void hid_update_thread(HidState* state) {
    while (!state->stop.load()) {
        // A deterministic run's frame step makes the passes: frame f must see frame f's pad.
        if (!frame_driven_input()) run_hid_pass(*state);
        const uint64_t now = now_ns();
        // Counted from the end of the pass, so a slow pass delays the next one instead of causing
        // a burst. Near the clock's limit the deadline is capped rather than wrapped.
        const uint64_t deadline =
            now > uint64_t(INT64_MAX) - kPassPeriodNs ? uint64_t(INT64_MAX) : now + kPassPeriodNs;
        // The clock is read again after each sleep, so an early wake-up only leads to another,
        // shorter sleep.
        for (uint64_t t = now_ns(); t < deadline; t = now_ns()) {
            // Rounds up to whole milliseconds: 4200000 ns left gives 5 ms, and 1 ns gives 1 ms
            // rather than a zero sleep that would spin.
            const uint64_t ms = std::min<uint64_t>((deadline - t + 999999) / 1000000, kMaxSleepMs);
            platform::sleep_ns(ms * 1000000);
        }
    }
}

} // namespace zelk::hid
