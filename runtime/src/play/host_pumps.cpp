/*
 * Empties SDL2's event queue and turns each SDL event into zero or more play events, pushed in the
 * order SDL delivered them. Controller plug events and captured mouse motion also go straight to
 * the hid layer and the mouse aim. The two pumps stay out while the calling thread runs the frame
 * hook, and they share the work for an open keyboard question, limited to one check per 8 ms and
 * thread. The system-call pump also polls the queue when nothing has pumped it for 100 ms.
 */
#include "play/host_pumps.h"

#include "core/metrics.h"
#include "gfx/nvn/present/present_again.h"
#include "hid/haptics.h"
#include "hid/host_gamepads.h"
#include "hid/play_host.h"
#include "hid/relative_mouse.h"
#include "platform/thread_info.h"
#include "play/platform_layer.h"
#include "play/play_runtime.h"
#include "play/play_source.h"

#include <SDL2/SDL.h>

#include <cstring>

namespace zelk::play {
namespace {

// Per thread, so a frame hook running on one thread does not keep the pumps of another thread out.
thread_local bool t_in_frame_hook = false;
thread_local uint64_t t_last_check = 0;

// SDL2 stamps events in 32-bit milliseconds and play events carry nanoseconds. The widening comes
// before the product: 5000 ms gives 5000000000, which no longer fits 32 bits.
uint64_t stamp(uint32_t sdl_ms) {
    return uint64_t(sdl_ms) * 1000000ull;
}

// Factor from SDL's window units to pixels for mouse positions: at density 2.0, x 100 becomes 200.
float density() {
    float d = window_pixel_density();
    return d > 0 ? d : 1.0f;
}

} // namespace

bool in_frame_hook() {
    return t_in_frame_hook;
}
void set_in_frame_hook(bool on) {
    t_in_frame_hook = on;
}

// A null text gives no pieces. With a two-byte character at bytes 14 and 15 of a 16-byte text, the
// first piece shrinks to 14 bytes and the second holds the whole character.
std::vector<std::string> split_text_input(const char* text) {
    std::vector<std::string> pieces;
    size_t n = text ? std::strlen(text) : 0, at = 0;
    while (at < n) {
        size_t len = std::min<size_t>(15, n - at);
        // Looks at the first byte after the cut: a continuation byte (10xxxxxx) means the cut
        // would split a character, so it moves back. The last piece ends with the text and needs
        // no test.
        if (at + len < n)
            while (len > 0 && (static_cast<uint8_t>(text[at + len]) & 0xC0) == 0x80)
                --len;
        if (len == 0) break; // a broken sequence longer than 15 bytes: nothing whole is left
        pieces.emplace_back(text + at, len);
        at += len;
    }
    return pieces;
}

// Appends to out without clearing it; pump_host_events empties the vector between events.
void translate_event(const SDL_Event& e, std::vector<hid::PlayEvent>& out) {
    uint64_t ts = stamp(e.common.timestamp);
    switch (e.type) {
    case SDL_QUIT:
        out.push_back(hid::make_plain_event(hid::kEvClose, ts));
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        out.push_back(hid::make_key_event(e.type == SDL_KEYDOWN, e.key.keysym.scancode,
                                          uint32_t(e.key.keysym.sym), e.key.keysym.mod, e.key.repeat != 0,
                                          ts));
        break;
    case SDL_TEXTINPUT:
        for (const std::string& piece : split_text_input(e.text.text))
            out.push_back(hid::make_text_event(piece.c_str(), ts));
        break;
    case SDL_MOUSEMOTION: {
        bool relative = SDL_GetRelativeMouseMode();
        float d = density();
        // Only the position is scaled to pixels. The deltas stay in SDL's units, and they feed the
        // aim only while the mouse is captured, so a free cursor never turns the view.
        out.push_back(hid::make_motion_event(float(e.motion.xrel), float(e.motion.yrel), e.motion.x * d,
                                             e.motion.y * d, relative, ts));
        if (relative) add_mouse_aim(e.motion.xrel, e.motion.yrel);
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        float d = density();
        // SDL's mouse button event carries no modifier keys, so the current state is asked for
        // here.
        out.push_back(hid::make_button_event(e.type == SDL_MOUSEBUTTONDOWN, e.button.button, e.button.clicks,
                                             e.button.x * d, e.button.y * d, uint16_t(SDL_GetModState()),
                                             ts));
        break;
    }
    case SDL_MOUSEWHEEL: {
        float x = e.wheel.preciseX, y = e.wheel.preciseY;
        // A flipped wheel reports both axes with the opposite sign; negating them gives one
        // direction on every system.
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) x = -x, y = -y;
        out.push_back(hid::make_wheel_event(x, y, ts));
        break;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        hid::PlayEvent ev = hid::make_pad_event(e.type == SDL_CONTROLLERBUTTONDOWN ? hid::kEvPadButtonDown
                                                                                   : hid::kEvPadButtonUp,
                                                uint32_t(e.cbutton.which), ts);
        ev.payload[4] = e.cbutton.button;
        out.push_back(ev);
        break;
    }
    case SDL_CONTROLLERAXISMOTION: {
        hid::PlayEvent ev = hid::make_pad_event(hid::kEvPadAxis, uint32_t(e.caxis.which), ts);
        ev.payload[4] = e.caxis.axis;
        ev.set<int16_t>(22, e.caxis.value);
        out.push_back(ev);
        break;
    }
    case SDL_CONTROLLERDEVICEADDED:
        // The added event names a device index, the removed event an instance id. Converting here
        // lets both calls speak of the same id.
        hid::on_gamepad_added(uint32_t(SDL_JoystickGetDeviceInstanceID(e.cdevice.which)), ts);
        break;
    case SDL_CONTROLLERDEVICEREMOVED:
        hid::on_gamepad_removed(uint32_t(e.cdevice.which), ts);
        break;
    case SDL_AUDIODEVICEADDED:
    case SDL_AUDIODEVICEREMOVED:
        break; // no haptics back end searches an audio device in this build
    case SDL_WINDOWEVENT: {
        hid::PlayEvent ev;
        switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            ev = hid::make_plain_event(hid::kEvClose, ts);
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
            int w = 0, h = 0;
            // Asks for the drawable size, because the event's own numbers are in window units. A
            // minimized window gives 0x0.
            window_pixel_size(&w, &h);
            ev = hid::make_plain_event(hid::kEvPixelSize, ts);
            ev.set<int32_t>(16, w);
            ev.set<int32_t>(20, h);
            break;
        }
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            ev = hid::make_plain_event(hid::kEvFocusGained, ts);
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            ev = hid::make_plain_event(hid::kEvFocusLost, ts);
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            ev = hid::make_plain_event(hid::kEvMinimized, ts);
            break;
        case SDL_WINDOWEVENT_RESTORED:
            ev = hid::make_plain_event(hid::kEvRestored, ts);
            break;
        default:
            // Leaves before the push below, so a window event without a counterpart adds nothing.
            return;
        }
        out.push_back(ev);
        // SDL2 reports no fullscreen events: a size change after a mode switch says it.
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            // Starts at -1, so the first size change only records the mode. Later ones raise an
            // event when windowed turns to fullscreen or back; borderless to exclusive raises
            // none.
            static thread_local int last_mode = -1;
            int mode = current_window_mode();
            if (last_mode >= 0 && (mode != kWindowed) != (last_mode != kWindowed)) {
                hid::PlayEvent fs = hid::make_plain_event(hid::kEvFullscreen, ts);
                fs.flag = mode != kWindowed;
                fs.set<int32_t>(16, ev.get<int32_t>(16));
                fs.set<int32_t>(20, ev.get<int32_t>(20));
                out.push_back(fs);
            }
            last_mode = mode;
        }
        break;
    }
    default:
        break;
    }
}

int pump_host_events(bool wait, int32_t timeout_ms) {
    if (!platform_up()) return 0;
    int handled = 0;
    SDL_Event e;
    std::vector<hid::PlayEvent> events;
    // Counts SDL events, also those that yield no play event.
    auto take = [&] {
        ++handled;
        events.clear();
        translate_event(e, events);
        for (const hid::PlayEvent& ev : events)
            hid::push_play_event(ev);
    };
    if (wait) {
        // Only the first event is waited for; what has queued up behind it is polled below. A
        // timeout handles nothing here but still reaches the poll.
        int got = timeout_ms < 0 ? SDL_WaitEvent(&e) : SDL_WaitEventTimeout(&e, timeout_ms);
        if (got) take();
    }
    while (SDL_PollEvent(&e))
        take();
    return handled;
}

namespace {

// The work both pumps share while a keyboard question is open and the game waits.
void keyboard_question_work() {
    uint64_t tick = sdl_ticks();
    // Counts every check, also one that finds no open question, so frequent calls stay cheap.
    if (tick - t_last_check < 8) return;
    t_last_check = tick;
    PlayRuntime& rt = play_runtime();
    if (!rt.started || !rt.keyboard_question_open()) return;
    uint64_t now = now_ns();
    pump_host_events(false, -1);
    if (game_window()) {
        // Marks the queue as pumped, so svc_pump does not poll it again right after this work.
        rt.last_pump_tick = tick;
        set_text_input(true);
        // A captured mouse hides the cursor, so the capture ends before the cursor is shown.
        if (relative_mouse_enabled()) hid::set_relative_mouse(false);
        if (!SDL_ShowCursor(SDL_QUERY)) SDL_ShowCursor(SDL_ENABLE);
    }
    // Follows the pump, so the events just queued can be drained before the gather of the same
    // pass.
    drain_play_events(now, 64);
    rt.gather(now);
    nvn::present_again_if_up(); // the overlay's keyboard keeps drawing while the game waits
}

} // namespace

void keyboard_wait_pump() {
    if (t_in_frame_hook) return;
    keyboard_question_work();
}

void svc_pump() {
    PlayRuntime& rt = play_runtime();
    // Calls from other threads leave at once; only the thread that started the runtime pumps here.
    if (platform::current_thread_id() != rt.start_thread_atomic.load(std::memory_order_relaxed)) return;
    if (t_in_frame_hook) return;
    keyboard_question_work();
    uint64_t tick = sdl_ticks();
    if (tick - rt.last_pump_tick.load() >= 100) {
        rt.last_pump_tick = tick;
        pump_host_events(false, -1);
    }
}

// Decodes the UTF-8 by hand and copies what is not in the table byte for byte. E2 80 99 has a
// three-byte lead: 0xE2 & 0x0F is 2, and the next bytes add 0x00 and 0x19, giving U+2019, which
// becomes an apostrophe.
std::string fold_typography(const std::string& text) {
    struct Fold {
        uint32_t from, to;
        const char* with;
    };
    static constexpr Fold kFolds[] = {
        {0x00A0, 0x00A0, " "},  {0x2002, 0x2003, " "},  {0x2009, 0x2009, " "},   {0x3000, 0x3000, " "},
        {0x2010, 0x2014, "-"},  {0x2212, 0x2212, "-"},  {0x2018, 0x201A, "'"},   {0x2032, 0x2032, "'"},
        {0x201C, 0x201E, "\""}, {0x2033, 0x2033, "\""}, {0x2026, 0x2026, "..."},
    };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is copied one byte at a time, so nothing is
        // read past the end.
        if (i + len > text.size()) len = 1;
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const char* with = nullptr;
        // The length test keeps a stray byte 0xA0 from passing for U+00A0.
        for (const Fold& f : kFolds)
            if (len > 1 && cp >= f.from && cp <= f.to) with = f.with;
        if (with)
            out += with;
        else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

} // namespace zelk::play
