#pragma once
// The overlay's input: which play events and pad buttons the in-game menus take before the
// game, and how they reach Dear ImGui. Debian's Dear ImGui 1.86 has no input-event queue, so the
// adapter writes the per-frame io fields (pointer, buttons, wheel, key states through the key
// map, modifiers, typed text, focus, gamepad navigation inputs).
#include "hid/play_event.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

struct ImGuiContext;

namespace zelk::hid {

// Our key ids for the overlay (they index ImGui's KeysDown; the key map points ImGui's named
// keys at them).
enum UiKey : int {
    UiKey_None = 0,
    UiKey_A = 1,
    UiKey_Z = 26,
    UiKey_0 = 27,
    UiKey_1 = 28,
    UiKey_9 = 36,
    UiKey_F1 = 37,
    UiKey_F12 = 48,
    UiKey_Enter = 49,
    UiKey_Escape,
    UiKey_Backspace,
    UiKey_Tab,
    UiKey_Space,
    UiKey_Insert,
    UiKey_Home,
    UiKey_PageUp,
    UiKey_Delete,
    UiKey_End,
    UiKey_PageDown,
    UiKey_RightArrow,
    UiKey_LeftArrow,
    UiKey_DownArrow,
    UiKey_UpArrow,
    UiKey_LeftCtrl,
    UiKey_LeftShift,
    UiKey_LeftAlt,
    UiKey_RightCtrl,
    UiKey_RightShift,
    UiKey_RightAlt,
};

int scancode_to_ui_key(uint32_t scancode);

// The input fields of the overlay; the menus' overlay object owns one.
struct OverlayInput {
    uint32_t overlay_key = 58; // F1
    uint32_t mods_key = 65;    // F8; 0 none
    std::atomic<bool> mods_mode{false}, visible{false};
    std::mutex ui_mutex;
    ImGuiContext* ui = nullptr;
    uint64_t chord_mask = (1ull << 10) | (1ull << 11); // plus + minus
    uint64_t previous_buttons = 0, held_back = 0, stick_bits = 0;
    std::atomic<bool> hold_back_once{false};
    std::atomic<float> right_x{0}, right_y{0};
    uint64_t nav_held = 0; // pad bits the menus navigate with, as last sent
    // Relative mouse mode wanted by play: released while the overlay shows.
    bool relative_wanted = false;

    // Slots the menus fill (empty: false / nothing).
    std::function<bool()> mods_window_available, sync_keyboard_question;
    std::function<void(const PlayEvent&)> keyboard_question_input;
    // The pad while a keyboard question is open (buttons, left stick x and y).
    std::function<void(uint64_t, int32_t, int32_t)> keyboard_pad;
};

// Sets ImGui's key map and turns gamepad navigation on (the caller holds ui_mutex or owns ui).
void init_overlay_ui_input(ImGuiContext* ui);

// ImGui 1.86 clears its navigation inputs every frame: the menus call this (UI mutex held, the
// overlay's context current) before each NewFrame so held pad buttons stay held.
void prepare_overlay_ui_frame(OverlayInput& overlay);

void set_overlay_visible(OverlayInput& overlay, bool visible);
void toggle_overlay(OverlayInput& overlay);
bool route_to_overlay(OverlayInput& overlay, const PlayEvent& event);
// Whether route_to_overlay takes every event of this key: the overlay key always, the Mods key
// while it acts. Such a key is the overlay's even when another play key has the same scancode.
bool overlay_owns_key(const OverlayInput& overlay, uint32_t scancode);
// Gives the buttons the game must not see (all ones while the overlay shows).
uint64_t overlay_pad_input(OverlayInput& overlay, uint64_t buttons, int32_t lx, int32_t ly, int32_t rx,
                           int32_t ry);

} // namespace zelk::hid
