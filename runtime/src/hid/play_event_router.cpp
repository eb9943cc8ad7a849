// handle_play_event: binding capture, the fps key (unless the overlay owns that key), the overlay, Alt+Enter,
// the mapper, the mouse totals and the menu pointer, pad connection logs and window focus, in that order.
#include "core/log.h"
#include "hid/focus_mute.h"
#include "hid/host_gamepads.h"
#include "hid/jc2_mouse_feed.h"
#include "hid/play_host.h"
#include "services/hid/hid_nmouse.h"

#include <cmath>
#include <new>

namespace zelk::hid {

namespace {
constexpr uint32_t kScancodeReturn = 40, kScancodeEscape = 41, kScancodeKeypadEnter = 88;
// Indexed by host button. The bits do not follow the button order: 2 gives 0x04 and 3 gives 0x02,
// 4 gives 0x10 and 5 gives 0x08.
constexpr uint32_t kButtonMasks[6] = {0, 0x01, 0x04, 0x02, 0x10, 0x08};

// Calling an empty std::function throws, so the optional hooks go through these two helpers.
bool call(const std::function<bool()>& fn) {
    return fn ? fn() : false;
}
void call(const std::function<void()>& fn) {
    if (fn) fn();
}

// Gives true when the capture took (or swallowed) the event.
bool capture_event(BindingCapture& capture, const PlayEvent& e) {
    // Code and ready flag change under the mutex, so take() never sees one without the other.
    // State 0 then ends the capture, and the next event takes the normal route.
    auto store = [&](uint8_t kind, int32_t code) {
        std::lock_guard<std::mutex> lock(capture.mutex);
        capture.captured = (uint64_t(uint32_t(code)) << 32) | kind;
        capture.ready = true;
        capture.state.store(0);
        return true;
    };
    switch (e.kind) {
    case kEvWheel: {
        float v = e.get<float>(20);
        if (v == 0) return false;
        return store(3, v > 0 ? 1 : -1);
    }
    case kEvButtonDown:
        return store(2, e.button());
    case kEvKeyDown:
        // A repeat is swallowed but not stored, so a key still held from before the capture cannot
        // bind itself.
        if (e.flag) return true;
        // Escape cancels: ready stays false from begin(), so take() goes on answering false.
        // Escape itself can therefore not be bound here.
        if (e.scancode() == kScancodeEscape) {
            capture.state.store(0);
            return true;
        }
        return store(1, int32_t(e.scancode()));
    case kEvKeyUp:
        return true;
    default:
        return false;
    }
}

void handle_wheel(PlayHost& host, const PlayEvent& e, bool ui_active, uint64_t now) {
    if (ui_active) return;
    float h = e.get<float>(16), v = e.get<float>(20);
    // Added before the early returns below, so the totals hold the movement even when the mapper
    // gets none of it.
    host.totals.wheel_x += h;
    host.totals.wheel_y += v;
    if (call(host.hooks.jc2_clicks_to_device) || v == 0 || !host.mapper) return;
    bool overlay_shown = host.hooks.overlay_route && call(host.hooks.overlay_visible);
    if (host.menu_cursor && host.mapper->active_binding_profile() == 3 && !overlay_shown) {
        // One pulse per event, whatever its size; only the sign picks the action. A wheel value of
        // 3 gives one pulse here but three steps in the loop below.
        host.mapper->queue_action_pulse(v > 0 ? 38 : 37, now, 160); // btn_r / btn_l
        return;
    }
    if (host.menu_cursor && host.menu_pointer.enabled && call(host.hooks.glue_wheel_query)) {
        host.mapper->queue_action_pulse(v > 0 ? 22 : 21, now, 0); // dpad_right / dpad_left
        return;
    }
    // Rounds to whole steps with a minimum of one, so fine scrolling still acts: 2.6 gives 3
    // steps, while 0.3 rounds to 0 and is raised to 1. Zero has already returned above.
    long steps = std::lround(std::fabs(v));
    if (steps < 1) steps = 1;
    for (long i = 0; i < steps; ++i)
        host.mapper->wheel_input(v > 0 ? 1 : -1, now);
}
} // namespace

uint32_t console_mouse_mask(uint8_t button) {
    // The bound keeps the lookup inside the table; an unknown button gives 0, which leaves the
    // callers' masks unchanged.
    return button < 6 ? kButtonMasks[button] : 0;
}

void set_menu_pointer_position(MenuPointer& p, float x, float y) {
    // A repeated position must not raise moved and dirty again. The position_valid test lets the
    // very first position count even when it is 0, 0, the fields' starting value.
    if (p.position_valid && p.x == x && p.y == y) return;
    p.x = x;
    p.y = y;
    p.position_valid = p.moved = p.dirty = 1;
}

void set_menu_pointer_button(MenuPointer& p, uint8_t button, bool down) {
    if (button == 1) {
        // A release clears only left_held. clicked stays set, so a press and release that both
        // come before the next look at the pointer still show as a click.
        p.left_held = down;
        if (down) {
            p.clicked = p.dirty = 1;
            p.click_word = 0;
            p.click_byte = 0;
        }
    } else if (button == 2) {
        p.middle_held = down;
    }
}

// Leaves the position, position_valid and dirty as they are.
void clear_menu_pointer_flags(MenuPointer& p) {
    p.moved = p.clicked = p.left_held = p.middle_held = 0;
}

void BindingCapture::begin() {
    std::lock_guard<std::mutex> lock(mutex);
    // Discards an earlier result that was not taken, so take() cannot return it for the new
    // capture.
    ready = false;
    state.store(1);
}

bool BindingCapture::take(BoundInput& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!ready) return false;
    ready = false;
    // Undoes the packing in capture_event: kind in the low byte, code in the upper 32 bits. Wheel
    // down is stored as 0xFFFFFFFF00000003 and comes back as kind 3, code -1.
    out = {uint8_t(captured & 0xFF), int32_t(uint32_t(captured >> 32))};
    return true;
}

PlayHost& play_host() {
    alignas(PlayHost) static unsigned char storage[sizeof(PlayHost)];
    // The hooks are set inside the static's initializer, so no caller can get the host before they
    // are in place.
    static PlayHost* host = [] {
        auto* h = new (storage) PlayHost();
        // The Joy-Con 2 mouse and the gamepad table answer these; the play layer fills the rest.
        h->hooks.reset_jc2_mouse_feed = reset_jc2_mouse_feed;
        h->hooks.jc2_clicks_to_device = jc2_clicks_to_device;
        h->hooks.glue_wheel_query = glue_wheel_query;
        h->hooks.gamepad_kind = [](uint32_t id) { return uint32_t(gamepad_kind(id)); };
        return h;
    }();
    return *host;
}

void handle_play_event(PlayHost& host, const PlayEvent& e, uint64_t now) {
    host.handled.fetch_add(1, std::memory_order_relaxed);
    // Comes before all other handling, so the key being bound does not also open a menu or act in
    // the game. Events the capture declines, such as mouse motion, carry on below.
    if (host.capture.state.load() == 1 && capture_event(host.capture, e)) return;

    bool is_key = e.kind == kEvKeyDown || e.kind == kEvKeyUp;
    // flag means repeat for keys only; on a motion event the same byte means relative mouse, hence
    // the is_key test.
    bool repeat = is_key && e.flag;
    bool ui_active = false;
    if (host.hooks.overlay_route) {
        // The overlay's own keys come first: with [gfx] overlay_key on the fps key's scancode
        // (F2 by default) the menu would never open.
        const bool overlay_key =
            is_key && host.hooks.overlay_owns_key && host.hooks.overlay_owns_key(e.scancode());
        // Press and release are both consumed, so the mapper sees neither, and only the first
        // press toggles. An fps key bound to a mouse button or the wheel (kind 2 or 3) does not
        // match here.
        if (is_key && !overlay_key && host.fps_key.kind == 1 && uint32_t(host.fps_key.code) == e.scancode()) {
            if (e.kind == kEvKeyDown && !repeat) call(host.hooks.toggle_fps_display);
            return;
        }
        if (host.hooks.overlay_route(e)) return;
        // Asked after the overlay has had the event, so the answer includes whatever that event
        // changed.
        ui_active = call(host.hooks.overlay_visible) || call(host.hooks.sync_keyboard_question);
    }
    if ((e.kind == kEvKeyDown && !repeat) || e.kind == kEvButtonDown || e.kind == kEvWheel)
        host.last_input_device = 1;

    switch (e.kind) {
    case kEvClose:
        if (host.quit_on_close) call(host.hooks.end_run_window_closed);
        break;
    case kEvKeyDown: {
        uint32_t sc = e.scancode();
        if ((e.mods & (kModLeftAlt | kModRightAlt)) &&
            (sc == kScancodeReturn || sc == kScancodeKeypadEnter)) {
            // Repeats are consumed without toggling; otherwise holding the keys would flip the
            // window back and forth.
            if (!repeat) call(host.hooks.toggle_fullscreen);
            break;
        }
        // A fresh key press clears the pointer's dirty mark until the pointer changes position or
        // the left button is pressed again.
        if (!repeat) host.menu_pointer.dirty = 0;
        if (!ui_active && !repeat) call(host.hooks.reset_jc2_mouse_feed);
        if (repeat || ui_active) break;
        if (host.mapper) host.mapper->key_input(sc, true, now);
        break;
    }
    case kEvKeyUp:
        // Always: keys held before the overlay opened must be released.
        if (host.mapper) host.mapper->key_input(e.scancode(), false, now);
        break;
    case kEvMouseMotion:
        // While a menu is up, movement is kept out of the motion totals, but the absolute pointer
        // position below is still tracked.
        if (!ui_active) {
            host.totals.motion_x += e.get<float>(16);
            host.totals.motion_y += e.get<float>(20);
        }
        // Relative motion stops here: its x and y are not used as a pointer position, and it does
        // not change the last input device.
        if (e.flag) break;
        host.totals.pointer_x = e.get<float>(24);
        host.totals.pointer_y = e.get<float>(28);
        if (!ui_active) {
            set_menu_pointer_position(host.menu_pointer, host.totals.pointer_x, host.totals.pointer_y);
            if (host.menu_cursor && host.menu_pointer.moved) host.last_input_device = 1;
        }
        break;
    case kEvButtonDown: {
        uint8_t b = e.button();
        if (b == 1) host.totals.left_held = 1;
        // Held state is kept even while a menu is up; the press mask, menu pointer and mapper are
        // skipped then.
        host.totals.held_mask |= console_mouse_mask(b);
        if (ui_active) break;
        // The release clears held_mask but not this bit, so a click that ends before the masks are
        // read is not lost.
        host.totals.pressed_mask |= console_mouse_mask(b);
        set_menu_pointer_button(host.menu_pointer, b, true);
        // The emulated Joy-Con 2 mouse owns the left and right buttons then.
        if (call(host.hooks.jc2_clicks_to_device) && (b == 1 || b == 3)) break;
        if (host.mapper) host.mapper->mouse_button_input(b, true, now);
        break;
    }
    case kEvButtonUp: {
        uint8_t b = e.button();
        if (b == 1) host.totals.left_held = 0;
        host.totals.held_mask &= ~console_mouse_mask(b);
        // Not conditional on ui_active: a button pressed before a menu opened must still be let
        // go. The mapper can therefore get a release whose press was withheld from it.
        set_menu_pointer_button(host.menu_pointer, b, false);
        if (host.mapper) host.mapper->mouse_button_input(b, false, now);
        break;
    }
    case kEvWheel:
        handle_wheel(host, e, ui_active, now);
        break;
    case kEvPadAdded:
        log_message(LOG_INFO, "play", "controller %u connected", e.pad_id());
        // A new pad changes the displayed kind only if a pad was the last device used; someone on
        // keyboard and mouse keeps the current one.
        if (host.last_input_device == 2 && host.hooks.gamepad_kind)
            host.displayed_kind = host.hooks.gamepad_kind(e.pad_id());
        break;
    case kEvPadRemoved:
        log_message(LOG_INFO, "play", "controller %u disconnected", e.pad_id());
        break;
    case kEvFocusGained:
        audio_muted_unfocused().store(false);
        call(host.hooks.window_state_changed);
        break;
    case kEvFocusLost:
        audio_muted_unfocused().store(host.mute_unfocused && host.own_window);
        // Releases that happen while another window has the focus may not arrive here, so
        // everything held is let go now; otherwise keys and buttons could stay stuck down.
        if (host.mapper) host.mapper->release_all_inputs(now);
        host.totals.left_held = 0;
        host.totals.held_mask = 0;
        clear_menu_pointer_flags(host.menu_pointer);
        break;
    case kEvMinimized:
    case kEvRestored:
        call(host.hooks.window_state_changed);
        break;
    default:
        break;
    }
}

void PointerHandoff::set_host_pointer(float x, float y) {
    std::lock_guard<std::mutex> lock(mutex_);
    host_x_ = x;
    host_y_ = y;
    host_valid_ = true;
}

// The host position can be read any number of times once set. The lock keeps x and y from the same
// update.
bool PointerHandoff::read_host_pointer(float& x, float& y) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!host_valid_) return false;
    x = host_x_;
    y = host_y_;
    return true;
}

// Holds a single position: publishing again before it is taken replaces the older one.
void PointerHandoff::publish_game_pointer(float x, float y) {
    std::lock_guard<std::mutex> lock(mutex_);
    game_x_ = x;
    game_y_ = y;
    game_pending_ = true;
}

bool PointerHandoff::take_game_pointer(float& x, float& y) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!game_pending_) return false;
    x = game_x_;
    y = game_y_;
    // Each published position is handed out once; later calls give false until the next publish.
    game_pending_ = false;
    return true;
}

PointerHandoff& pointer_handoff() {
    // Allocated and not deleted, so it stays usable by threads still running at process exit.
    static PointerHandoff* handoff = new PointerHandoff();
    return *handoff;
}

} // namespace zelk::hid
