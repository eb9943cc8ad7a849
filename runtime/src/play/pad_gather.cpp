/*
 * Reads up to eight open gamepads per frame, maps each to console buttons and sticks and merges
 * them: buttons are ORed, each stick comes from the pad pushing it furthest, and motion from the
 * first pad that delivers it. The rumble decision is made once before the loop and then applied to
 * the pads in turn. The merged pad passes the overlay, an open menu blanks its buttons and sticks,
 * and the result goes to the source. Rumble timing and held buttons live in unlocked globals
 * between frames, so gather_pads belongs on one thread.
 */
#include "play/pad_gather.h"

#include "core/log.h"
#include "hid/haptics.h"
#include "hid/host_gamepads.h"
#include "hid/input_source.h"
#include "hid/overlay_input.h"
#include "hid/play_host.h"
#include "tt/tt_harness.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>

namespace zelk::play {
namespace {

// SDL2 controller buttons: A(south) B(east) X(west) Y(north) back guide start lstick rstick
// lshoulder rshoulder up down left right misc1 paddle1..4 touchpad.
enum : int {
    // Must keep SDL's numbering: gather_pads stores button n as bit n, and kControls shifts by
    // these values.
    kSouth = 0,
    kEast,
    kWest,
    kNorth,
    kBack,
    kGuide,
    kStart,
    kLStickB,
    kRStickB,
    kLShoulder,
    kRShoulder,
    kDUp,
    kDDown,
    kDLeft,
    kDRight,
    kSdlButtons = 21
};

// The [padmap] order: south, east, west, north, left shoulder, right shoulder, left trigger,
// right trigger, start, back, left stick, right stick, d-pad up, down, left, right.
struct PadControl {
    int sdl_button; // -1: a trigger
    uint64_t default_mask;
};
// The row number is also the index into settings.padmap, and the first four rows index face_label,
// so the order must not change.
constexpr PadControl kControls[hid::kPadMapButtons] = {
    {kSouth, kBtnB},     {kEast, kBtnA},      {kWest, kBtnY},         {kNorth, kBtnX},
    {kLShoulder, kBtnL}, {kRShoulder, kBtnR}, {-1, kBtnZL},           {-1, kBtnZR},
    {kStart, kBtnPlus},  {kBack, kBtnMinus},  {kLStickB, kBtnLStick}, {kRStickB, kBtnRStick},
    {kDUp, kBtnUp},      {kDDown, kBtnDown},  {kDLeft, kBtnLeft},     {kDRight, kBtnRight},
};
// Indexed by a face label: 0 A, 1 B, 2 X, 3 Y.
constexpr uint64_t kFaceMask[4] = {kBtnA, kBtnB, kBtnX, kBtnY};

int32_t clamp_unit(double v) {
    return static_cast<int32_t>(std::clamp(std::round(v), -32767.0, 32767.0));
}

RumbleSender g_rumble;
OverlayPadHold g_overlay_hold;
uint64_t g_held_back = 0;
// Kind of the pad that last showed a button or a clear stick push.
uint8_t g_last_pad_kind = 0;

} // namespace

void face_labels_for_kind(uint8_t kind, uint8_t out[4]) {
    static const uint8_t positional[4] = {0, 1, 2, 3};
    static const uint8_t console[4] = {1, 0, 3, 2}; // B A Y X printed where SDL puts A B X Y
    const uint8_t* src = kind == hid::kPadConsole ? console : positional;
    std::copy(src, src + 4, out);
}

// The dead zone is radial, so the direction of the stick is kept and only its length is rescaled.
// SDL counts y downwards, hence the minus. With x 16384 (0.5), dead zone 0.25 and radius 1.0 the
// length becomes 0.25 / 0.75 = 0.333, which gives 10922. The radius must be larger than the dead
// zone.
void shape_stick(int16_t x, int16_t y, double deadzone, double radius, int32_t out[2]) {
    double vx = std::clamp(x / 32768.0, -1.0, 1.0), vy = std::clamp(-y / 32768.0, -1.0, 1.0);
    double len = std::sqrt(vx * vx + vy * vy);
    double m = std::min(len, 1.0);
    out[0] = out[1] = 0;
    // Also catches the centred stick, where the division by m below would be by zero.
    if (m <= deadzone) return;
    // Dividing by m and by the part of len above 1 leaves a vector of exactly the rescaled length,
    // also in the corners, where len can exceed 1.
    double k = std::min((m - deadzone) / (radius - deadzone), 1.0) / m / std::max(len, 1.0);
    out[0] = clamp_unit(vx * k * 32767.0);
    out[1] = clamp_unit(vy * k * 32767.0);
}

void map_pad_state(const RawPad& raw, const hid::PlaySettings& settings, bool label_faces, ConsolePad& out) {
    out = ConsolePad{};
    const auto& pad = settings.pad;
    for (int i = 0; i < hid::kPadMapButtons; ++i) {
        const PadControl& c = kControls[i];
        // Triggers are axes, 4 left and 5 right, told apart by their default bit. At a threshold
        // of 0.5 the press starts at 16384.
        bool pressed = c.sdl_button >= 0
                           ? (raw.buttons >> c.sdl_button) & 1
                           : raw.axes[c.default_mask == kBtnZL ? 4 : 5] / 32767.0 >= pad.trigger_threshold;
        if (!pressed) continue;
        // The later choice wins: default by position, then the printed label, then the player's
        // own mapping. With labels on, south sends A on most pads; on a console-like pad the
        // labels match the defaults.
        uint64_t mask = c.default_mask;
        if (label_faces && i < 4) mask = kFaceMask[raw.face_label[i] & 3];
        if (settings.padmap[i] != hid::kPadMapDefault) mask = settings.padmap[i];
        out.buttons |= mask;
    }
    double dl = std::clamp(pad.deadzone, 0.0, 0.9), dr = std::clamp(pad.right_deadzone, 0.0, 0.9);
    // Keeps the radius at least 0.05 above the dead zone: a dead zone of 0.6 with stick_max 0.5
    // gives 0.65. The right stick always saturates at 1.0.
    double r = std::min(std::max(dl + 0.05, std::clamp(pad.stick_max, 0.5, 1.0)), 1.0);
    shape_stick(raw.axes[0], raw.axes[1], dl, r, out.left);
    shape_stick(raw.axes[2], raw.axes[3], dr, 1.0, out.right);
}

uint16_t rumble_motor_value(double amplitude) {
    // Written as a negation so that NaN also gives silence.
    if (!(amplitude > 0)) return 0;
    // Clearing the low 12 bits leaves steps of 4096, so tiny changes do not count as new values:
    // 0.3 gives 16384, and 0.01 gives 655, which clears to 0 and is raised to 4096.
    uint32_t n = static_cast<uint32_t>(std::lround(std::min(amplitude, 1.0) * 65535.0)) & ~0xFFFu;
    return static_cast<uint16_t>(n ? n : 4096);
}

// The fields change only on a send, so a refused change is compared again on the next call. After
// a send at 0 ms, a louder value at 20 ms is refused and goes out at 70 ms if it still stands.
bool RumbleSender::decide(uint16_t new_low, uint16_t new_high, uint64_t now) {
    bool send;
    if (new_low != low || new_high != high) {
        bool silence = (new_low == 0 && new_high == 0) || (low == 0 && high == 0);
        send = silence || !ever || now - sent_at >= 66000000ull;
    } else
        send = (new_low || new_high) && now - sent_at >= 100000001ull;
    if (send) {
        low = new_low;
        high = new_high;
        sent_at = now;
        ever = true;
    }
    return send;
}

// Returns the buttons to keep from the game. While the question is open that is all of them;
// afterwards a button stays in carry until it is seen released once, so a key press confirming the
// question does not act in the game.
uint64_t OverlayPadHold::hold_back(uint64_t buttons, int32_t left_x, int32_t left_y, bool keyboard_open) {
    // A stick past about half its way counts as a d-pad press; both directions start at 16384.
    if (left_x < -16383) buttons |= kBtnLeft;
    if (left_x >= 16384) buttons |= kBtnRight;
    if (left_y >= 16384) buttons |= kBtnUp;
    if (left_y < -16383) buttons |= kBtnDown;
    if (keyboard_open) {
        pressed |= buttons & ~last;
        carry = buttons;
        last = buttons;
        return ~0ull;
    }
    carry &= buttons;
    last = buttons;
    return carry;
}

uint8_t last_pad_kind() {
    return g_last_pad_kind;
}

void gather_pads(PlaySource* source, const hid::PlaySettings& settings, uint8_t context, bool menu_open,
                 uint64_t now, hid::OverlayInput* overlay) {
    float low_a = 0, high_a = 0;
    for (int device = 0; device < 2; ++device) {
        float lo = 0, hi = 0;
        hid::standard_rumble_amplitudes(device, lo, hi);
        low_a = std::max(low_a, lo);
        high_a = std::max(high_a, hi);
    }
    uint16_t low = 0, high = 0;
    // With rumble off both values stay 0, and decide lets a change to silence out at once, so
    // running motors stop.
    if (settings.pad.rumble) {
        low = rumble_motor_value(std::clamp<double>(low_a, 0, 1) * settings.pad.rumble_scale);
        high = rumble_motor_value(std::clamp<double>(high_a, 0, 1) * settings.pad.rumble_scale);
    }
    // Asked once per frame: a call per pad would record the send on the first pad and refuse the
    // others.
    bool send = g_rumble.decide(low, high, now);

    PadBlock block;
    bool have_motion = false;
    std::vector<uint32_t> ids = hid::open_gamepad_ids();
    if (ids.size() > 8) ids.resize(8);
    for (uint32_t id : ids) {
        SDL_GameController* pad = hid::open_gamepad(id);
        if (!pad) continue;
        RawPad raw;
        for (int b = 0; b < kSdlButtons; ++b)
            if (SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(b)))
                raw.buttons |= 1u << b;
        for (int a = 0; a < 6; ++a)
            raw.axes[a] = SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(a));
        uint8_t kind = hid::gamepad_kind(id);
        face_labels_for_kind(kind, raw.face_label);
        ConsolePad c;
        map_pad_state(raw, settings, settings.pad.label_abxy, c);
        auto len2 = [](const int32_t v[2]) { return int64_t(v[0]) * v[0] + int64_t(v[1]) * v[1]; };
        // 400000000 is 20000 squared, about 61% of full deflection, so slight drift does not make
        // the pad the last used device.
        if (c.buttons || len2(c.left) > 400000000 || len2(c.right) > 400000000) {
            hid::play_host().last_input_device = 2;
            g_last_pad_kind = kind;
        }
        // Comes after the activity test, so the look settings do not affect which device counts as
        // used.
        if (context == 1 || context == 2 || context == 5)
            hid::scale_look_stick(c.right[0], c.right[1], settings);
        block.buttons |= c.buttons;
        // Takes x and y from the same pad, so two pads never mix into a direction nobody pushed.
        if (len2(c.left) > len2(block.left)) std::copy(c.left, c.left + 2, block.left);
        if (len2(c.right) > len2(block.right)) std::copy(c.right, c.right + 2, block.right);
        if (!have_motion && settings.pad.gyro && SDL_GameControllerHasSensor(pad, SDL_SENSOR_ACCEL) &&
            SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) &&
            SDL_GameControllerIsSensorEnabled(pad, SDL_SENSOR_ACCEL) &&
            SDL_GameControllerIsSensorEnabled(pad, SDL_SENSOR_GYRO)) {
            float a[3] = {}, g[3] = {};
            // If either read fails, the next pad may still provide the motion.
            if (SDL_GameControllerGetSensorData(pad, SDL_SENSOR_ACCEL, a, 3) == 0 &&
                SDL_GameControllerGetSensorData(pad, SDL_SENSOR_GYRO, g, 3) == 0) {
                constexpr double kG = 9.80665, k2Pi = 6.283185307179586;
                double scale = settings.pad.gyro_scale;
                // SDL gives m/s² and rad/s; the console side gets g and turns per second, with x
                // and z negated. A turn rate of 3.1416 rad/s on y becomes 0.5.
                block.motion.acceleration[0] = float(a[0] / -kG);
                block.motion.acceleration[1] = float(a[1] / kG);
                block.motion.acceleration[2] = float(a[2] / -kG);
                block.motion.angular_velocity[0] = float(g[0] / -k2Pi * scale);
                block.motion.angular_velocity[1] = float(g[1] / k2Pi * scale);
                block.motion.angular_velocity[2] = float(g[2] / -k2Pi * scale);
                const float* w = block.motion.angular_velocity;
                // Tested after the scale; the limit of 0.01 turns per second is 3.6 degrees per
                // second.
                block.motion.at_rest =
                    std::fabs(w[0]) < 0.01f && std::fabs(w[1]) < 0.01f && std::fabs(w[2]) < 0.01f;
                have_motion = true;
            }
        }
        if (send && hid::standard_rumble_allowed()) hid::rumble_gamepad(id, low, high, 250);
    }
    uint64_t raw_buttons = block.buttons;
    uint64_t sent = raw_buttons & ~g_overlay_hold.hold_back(raw_buttons, block.left[0], block.left[1], false);
    if (overlay) {
        // The overlay sees the unfiltered buttons and returns those it takes from the game.
        sent &= ~hid::overlay_pad_input(*overlay, raw_buttons, block.left[0], block.left[1], block.right[0],
                                        block.right[1]);
        menu_open = menu_open || overlay->visible.load() ||
                    (overlay->sync_keyboard_question && overlay->sync_keyboard_question());
    }
    if (menu_open) {
        // Logs only buttons not yet down on the previous menu frame, so holding one does not fill
        // the log.
        if ((raw_buttons & ~g_held_back) && tt::tt_enabled())
            log_message(LOG_INFO, "play",
                        "menu open: pad buttons 0x%llx held back from the game (sent 0x%llx)",
                        static_cast<unsigned long long>(raw_buttons), static_cast<unsigned long long>(sent));
        g_held_back = raw_buttons;
        // Motion is not blanked and still reaches the source.
        block.buttons = 0;
        block.left[0] = block.left[1] = block.right[0] = block.right[1] = 0;
    } else
        block.buttons = sent;
    // Published even without any pad: the empty block releases what an unplugged pad still held.
    if (source) source->set_pad_block(block);
}

} // namespace zelk::play
