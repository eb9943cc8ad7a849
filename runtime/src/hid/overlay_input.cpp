/*
 * Feeds host events and pad state to the overlay's ImGui context and decides what the game may not
 * see. Events go through route_to_overlay, whose true result means the event is consumed; pad
 * state goes through overlay_pad_input, which returns the mask of buttons to withhold. Pad buttons
 * are collected in nav_held under ui_mutex and become ImGui navigation inputs when
 * prepare_overlay_ui_frame runs. Both paths share the visible and mods_mode flags, and an open
 * keyboard question takes precedence over the menus.
 */
#include "hid/overlay_input.h"

#include "core/log.h"
#include "hid/relative_mouse.h"

#include <imgui.h>

namespace zelk::hid {

namespace {

// A run of scancodes that maps onto equally consecutive UI keys, starting at key.
struct ScanRange {
    uint32_t first, last;
    int key;
};
// Scancode 6 lies in the first row and gives UiKey_A + 2, the C key. The 0 key has its own row
// because its scancode follows 9 rather than preceding 1.
constexpr ScanRange kScanRanges[] = {
    {4, 29, UiKey_A},           {30, 38, UiKey_1},           {39, 39, UiKey_0},
    {58, 69, UiKey_F1},         {40, 40, UiKey_Enter},       {41, 41, UiKey_Escape},
    {42, 42, UiKey_Backspace},  {43, 43, UiKey_Tab},         {44, 44, UiKey_Space},
    {73, 73, UiKey_Insert},     {74, 74, UiKey_Home},        {75, 75, UiKey_PageUp},
    {76, 76, UiKey_Delete},     {77, 77, UiKey_End},         {78, 78, UiKey_PageDown},
    {79, 79, UiKey_RightArrow}, {80, 80, UiKey_LeftArrow},   {81, 81, UiKey_DownArrow},
    {82, 82, UiKey_UpArrow},    {224, 224, UiKey_LeftCtrl},  {225, 225, UiKey_LeftShift},
    {226, 226, UiKey_LeftAlt},  {228, 228, UiKey_RightCtrl}, {229, 229, UiKey_RightShift},
    {230, 230, UiKey_RightAlt},
};

struct KeyMapRow {
    ImGuiKey named;
    int ours;
};
// Tells ImGui at which KeysDown index each key it knows by name is found. Letters other than A and
// Z are offsets from UiKey_A, so the letter keys must stay consecutive.
constexpr KeyMapRow kKeyMap[] = {
    {ImGuiKey_Tab, UiKey_Tab},
    {ImGuiKey_LeftArrow, UiKey_LeftArrow},
    {ImGuiKey_RightArrow, UiKey_RightArrow},
    {ImGuiKey_UpArrow, UiKey_UpArrow},
    {ImGuiKey_DownArrow, UiKey_DownArrow},
    {ImGuiKey_PageUp, UiKey_PageUp},
    {ImGuiKey_PageDown, UiKey_PageDown},
    {ImGuiKey_Home, UiKey_Home},
    {ImGuiKey_End, UiKey_End},
    {ImGuiKey_Insert, UiKey_Insert},
    {ImGuiKey_Delete, UiKey_Delete},
    {ImGuiKey_Backspace, UiKey_Backspace},
    {ImGuiKey_Space, UiKey_Space},
    {ImGuiKey_Enter, UiKey_Enter},
    {ImGuiKey_Escape, UiKey_Escape},
    {ImGuiKey_A, UiKey_A},
    {ImGuiKey_C, UiKey_A + 2},
    {ImGuiKey_V, UiKey_A + 21},
    {ImGuiKey_X, UiKey_A + 23},
    {ImGuiKey_Y, UiKey_A + 24},
    {ImGuiKey_Z, UiKey_Z},
};

// Console pad bits the menus navigate with, and the navigation input each drives.
struct PadNavRow {
    int bit;
    ImGuiNavInput nav;
};
constexpr PadNavRow kPadNav[] = {
    {0, ImGuiNavInput_Activate},  // A: face down
    {1, ImGuiNavInput_Cancel},    // B: face right
    {6, ImGuiNavInput_FocusPrev}, // L
    {7, ImGuiNavInput_FocusNext}, // R
    {8, ImGuiNavInput_TweakSlow}, // ZL
    {9, ImGuiNavInput_TweakFast}, // ZR
    {13, ImGuiNavInput_DpadUp},   {15, ImGuiNavInput_DpadDown},
    {12, ImGuiNavInput_DpadLeft}, {14, ImGuiNavInput_DpadRight},
};

// ImGui counts right as 1 and middle as 2, the reverse of the host order, hence the swap. Index 0
// is no button.
constexpr int kMouseButtonOf[6] = {-1, 0, 2, 1, 3, 4}; // host 1..5 to ImGui's buttons

// An unset callback counts as false; calling an empty std::function would throw.
bool call(const std::function<bool()>& fn) {
    return fn ? fn() : false;
}

// Runs fn with the overlay's context current, restoring the previous one.
template <class Fn> bool with_ui(OverlayInput& o, Fn fn) {
    // Without a context nothing is consumed. Otherwise fn runs with ui_mutex held, so it must not
    // lock that mutex again.
    if (!o.ui) return false;
    std::lock_guard<std::mutex> lock(o.ui_mutex);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(o.ui);
    bool result = fn(ImGui::GetIO());
    ImGui::SetCurrentContext(previous);
    return result;
}

void set_key(ImGuiIO& io, int key, bool down) {
    io.KeysDown[key] = down;
    // Modifiers are worked out again from both sides, so releasing one Ctrl while the other is
    // down keeps KeyCtrl set.
    io.KeyCtrl = io.KeysDown[UiKey_LeftCtrl] || io.KeysDown[UiKey_RightCtrl];
    io.KeyShift = io.KeysDown[UiKey_LeftShift] || io.KeysDown[UiKey_RightShift];
    io.KeyAlt = io.KeysDown[UiKey_LeftAlt] || io.KeysDown[UiKey_RightAlt];
}

void add_focus(ImGuiIO& io, bool focused) {
    io.AddFocusEvent(focused);
}

} // namespace

int scancode_to_ui_key(uint32_t scancode) {
    for (const ScanRange& r : kScanRanges)
        if (scancode >= r.first && scancode <= r.last) return r.key + int(scancode - r.first);
    return UiKey_None;
}

void init_overlay_ui_input(ImGuiContext* ui) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ui);
    ImGuiIO& io = ImGui::GetIO();
    for (const KeyMapRow& row : kKeyMap)
        io.KeyMap[row.named] = row.ours;
    // ImGui needs both the config flag and the backend flag before it acts on gamepad navigation.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad | ImGuiConfigFlags_NavEnableKeyboard;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    ImGui::SetCurrentContext(previous);
}

// Needs the overlay's context to be current already. It belongs before each NewFrame, because
// ImGui clears NavInputs at the end of a frame.
void prepare_overlay_ui_frame(OverlayInput& o) {
    ImGuiIO& io = ImGui::GetIO();
    for (const PadNavRow& row : kPadNav)
        io.NavInputs[row.nav] = (o.nav_held >> row.bit) & 1 ? 1.0f : 0.0f;
}

void set_overlay_visible(OverlayInput& o, bool visible) {
    // The exchange returns the old value, so a call that changes nothing neither touches the mouse
    // mode nor logs.
    if (o.visible.exchange(visible) == visible) return;
    // The pointer is the menus' while they show.
    if (play_window()) set_relative_mouse(visible ? false : o.relative_wanted);
    log_message(LOG_INFO, "overlay", "overlay %s", visible ? "shown" : "hidden");
}

void toggle_overlay(OverlayInput& o) {
    set_overlay_visible(o, !o.visible.load());
}

namespace {
// A mods_key of 0 means no such key. The key also acts while its page is showing, so the page can
// be closed even if the window has become unavailable.
bool mods_key_acts(const OverlayInput& o, uint32_t scancode) {
    return o.mods_key != 0 && scancode == o.mods_key &&
           (call(o.mods_window_available) || (o.visible && o.mods_mode));
}
} // namespace

bool overlay_owns_key(const OverlayInput& o, uint32_t scancode) {
    return scancode == o.overlay_key || mods_key_acts(o, scancode);
}

// The order of the checks matters: the overlay's own keys come first and so work even during a
// keyboard question, then the question takes keys and text, and only then does ImGui get the
// event.
bool route_to_overlay(OverlayInput& o, const PlayEvent& e) {
    bool is_key = e.kind == kEvKeyDown || e.kind == kEvKeyUp;
    // The flag marks a repeat, so holding the key down does not toggle again and again. Repeats
    // and releases of the overlay's keys are still consumed.
    bool fresh_down = e.kind == kEvKeyDown && !e.flag;
    if (is_key && e.scancode() == o.overlay_key) {
        if (fresh_down) {
            // From the mods page this key goes back to the main page; a second press hides the
            // overlay.
            if (o.visible && o.mods_mode) {
                o.mods_mode = false;
            } else if (o.visible) {
                toggle_overlay(o);
            } else {
                o.mods_mode = false;
                set_overlay_visible(o, true);
            }
        }
        return true;
    }
    if (is_key && mods_key_acts(o, e.scancode())) {
        if (!fresh_down) return true;
        if (o.visible && o.mods_mode) {
            set_overlay_visible(o, false);
        } else {
            o.mods_mode = true;
            if (!o.visible) set_overlay_visible(o, true);
        }
        return true;
    }
    bool question = call(o.sync_keyboard_question);
    if (question && (is_key || e.kind == kEvText)) {
        // Keys and text are consumed even when no handler is set.
        if (o.keyboard_question_input) o.keyboard_question_input(e);
        return true;
    }
    if (!o.visible && !question) return false;
    bool result = with_ui(o, [&](ImGuiIO& io) {
        switch (e.kind) {
        case kEvMouseMotion:
            io.MousePos = ImVec2(e.get<float>(24), e.get<float>(28));
            return io.WantCaptureMouse;
        case kEvButtonDown:
        case kEvButtonUp: {
            io.MousePos = ImVec2(e.get<float>(20), e.get<float>(24));
            uint8_t b = e.button();
            // The bounds check comes first, since the table has only six entries.
            if (b < 6 && kMouseButtonOf[b] >= 0) io.MouseDown[kMouseButtonOf[b]] = e.kind == kEvButtonDown;
            return io.WantCaptureMouse;
        }
        case kEvKeyDown:
        case kEvKeyUp: {
            int key = scancode_to_ui_key(e.scancode());
            // A key without a mapping changes no state, but ImGui's wish to capture the keyboard
            // is still reported.
            if (key) set_key(io, key, e.kind == kEvKeyDown);
            return io.WantCaptureKeyboard;
        }
        case kEvText:
            io.AddInputCharactersUTF8(reinterpret_cast<const char*>(e.payload));
            return io.WantTextInput;
        case kEvWheel:
            // Added up rather than set, so several wheel events before one frame all count.
            io.MouseWheelH += e.get<float>(16);
            io.MouseWheel += e.get<float>(20);
            return io.WantCaptureMouse;
        case kEvFocusGained:
        case kEvFocusLost:
            add_focus(io, e.kind == kEvFocusGained);
            // Focus changes update ImGui but are never consumed.
            return false;
        default:
            return false;
        }
    });
    if (question) {
        // During a question every mouse event is consumed, whether or not ImGui wanted it.
        bool mouse = e.kind == kEvMouseMotion || e.kind == kEvButtonDown || e.kind == kEvButtonUp ||
                     e.kind == kEvWheel;
        return mouse;
    }
    return result;
}

uint64_t overlay_pad_input(OverlayInput& o, uint64_t buttons, int32_t lx, int32_t ly, int32_t rx,
                           int32_t ry) {
    o.right_x = float(rx) / 32767.0f;
    o.right_y = float(ry) / 32767.0f;
    if (call(o.sync_keyboard_question)) {
        // The keyboard takes the pad; the game sees none of it.
        if (o.keyboard_pad) o.keyboard_pad(buttons, lx, ly);
        // Remembered here too, so a chord already held when the question closes is not taken for a
        // new press.
        o.previous_buttons = buttons;
        return ~0ull;
    }
    // Read and cleared in one step, so one request holds back the buttons of one call.
    if (o.hold_back_once.exchange(false)) o.held_back |= buttons;
    uint64_t chord = o.chord_mask;
    // Acts only on the call that completes the chord. With mask 0x3, going from 0x1 to 0x3
    // toggles, while staying at 0x3 does not. A mask of 0 turns the chord off.
    if (chord && (buttons & chord) == chord && (o.previous_buttons & chord) != chord) {
        if (!o.visible) o.mods_mode = false;
        toggle_overlay(o);
        // Everything down at this moment stays hidden from the game until it is released.
        o.held_back |= buttons;
        log_message(LOG_INFO, "overlay", "overlay %s by the pad chord", o.visible ? "opened" : "closed");
    }
    // Left stick to d-pad bits, with hysteresis: 18000 to press, held down to 12000.
    struct StickDir {
        int bit;
        int32_t value;
    };
    const StickDir dirs[] = {{13, ly}, {15, -ly}, {12, -lx}, {14, lx}};
    uint64_t previous_stick = o.stick_bits, stick = 0;
    for (const StickDir& d : dirs) {
        // At 15000 a direction already pressed stays pressed, but a new one does not start.
        int32_t threshold = (previous_stick >> d.bit) & 1 ? 12000 : 18000;
        if (d.value >= threshold) stick |= 1ull << d.bit;
    }
    o.stick_bits = stick;
    if (o.visible) {
        // Only bits that changed since the last call reach nav_held, so a button held since before
        // the overlay opened does not navigate. Held-back buttons are masked out while down;
        // otherwise the chord that opens the overlay would also move its focus.
        uint64_t changed =
            ((buttons | stick) ^ (o.previous_buttons | previous_stick)) & ~(o.held_back & buttons);
        uint64_t now = buttons | stick;
        std::lock_guard<std::mutex> lock(o.ui_mutex);
        o.nav_held = (o.nav_held & ~changed) | (now & changed);
    }
    // A released button leaves the set, so its next press counts normally.
    o.held_back &= buttons;
    o.previous_buttons = buttons;
    return o.visible ? ~0ull : o.held_back;
}

} // namespace zelk::hid
