#pragma once
// What the play-event router keeps and reaches: the mouse totals, the menu pointer, the last input
// device, the binding capture, the pointer hand-off, and the slots through which it calls the
// play layer, the overlay and the menus (filled by their owners; tests set recorders).
#include "hid/input_mapper.h"
#include "hid/play_event.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zelk::hid {

struct PlayInputTotals {
    float motion_x = 0, motion_y = 0, wheel_x = 0, wheel_y = 0, pointer_x = 0, pointer_y = 0;
    uint8_t left_held = 0;
    uint32_t held_mask = 0, pressed_mask = 0; // console mouse layout
};

struct MenuPointer {
    bool enabled = false;
    float x = 0, y = 0;
    uint8_t moved = 0, clicked = 0, left_held = 0, middle_held = 0, dirty = 0;
    uint32_t click_word = 0; // zeroed by a left press
    uint8_t click_byte = 0;
    uint8_t position_valid = 0;
};

void set_menu_pointer_position(MenuPointer& p, float x, float y);
void set_menu_pointer_button(MenuPointer& p, uint8_t button, bool down);
void clear_menu_pointer_flags(MenuPointer& p);

struct BindingCapture {
    std::atomic<int> state{0}; // 1 capturing
    std::mutex mutex;
    uint64_t captured = 0; // code << 32 | kind
    bool ready = false;

    void begin();
    // The captured input, once; false while none is ready.
    bool take(BoundInput& out);
};

// The slots the router calls; empty ones do nothing (or answer false).
struct PlayHostHooks {
    std::function<void()> toggle_fullscreen, toggle_fps_display, end_run_window_closed, window_state_changed;
    std::function<void()> reset_jc2_mouse_feed;
    // The overlay (null: no overlay): its router gives true when it consumed the event.
    std::function<bool(const PlayEvent&)> overlay_route;
    // Whether the overlay takes this scancode whatever else it is bound to (its toggle key,
    // its Mods key while that acts).
    std::function<bool(uint32_t scancode)> overlay_owns_key;
    std::function<bool()> overlay_visible, sync_keyboard_question;
    std::function<bool()> jc2_clicks_to_device, glue_wheel_query;
    std::function<uint32_t(uint32_t pad)> gamepad_kind;
};

struct PlayHost {
    InputMapper* mapper = nullptr; // the play layer's mapper; null drops mapper input
    PlayHostHooks hooks;
    // Copies the play layer keeps current (the play settings' [fps] key).
    BoundInput fps_key{1, 59};
    bool menu_cursor = true, quit_on_close = true, mute_unfocused = false, own_window = false;

    PlayInputTotals totals;
    MenuPointer menu_pointer;
    uint8_t last_input_device = 0; // 1 keyboard or mouse, 2 pad
    uint32_t displayed_kind = 0;
    BindingCapture capture;
    std::atomic<uint64_t> handled{0};
};

// The process's play host (made on first use, kept for the process).
PlayHost& play_host();

// Frame thread only; frame_ns is the frame's steady-clock time, the mapper's timestamp.
void handle_play_event(PlayHost& host, const PlayEvent& event, uint64_t frame_ns);

// Console mouse mask of host button 1..5 (0 for others).
uint32_t console_mouse_mask(uint8_t button);

// Where the game's menu pointer and the host pointer meet (the Joy-Con 2 feed writes the host
// side, the port layer's menu patches the game side).
class PointerHandoff {
  public:
    void set_host_pointer(float x, float y);
    bool read_host_pointer(float& x, float& y) const;
    void publish_game_pointer(float x, float y);
    bool take_game_pointer(float& x, float& y);

  private:
    mutable std::mutex mutex_;
    float host_x_ = 0, host_y_ = 0, game_x_ = 0, game_y_ = 0;
    bool host_valid_ = false, game_pending_ = false;
};
PointerHandoff& pointer_handoff();

} // namespace zelk::hid
