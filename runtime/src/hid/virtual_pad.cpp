/*
 * Runs text commands that drive an SDL virtual game controller and push scripted key, mouse and
 * wheel events. input_text_command takes a text with its press or release: vpad texts go to
 * vpad_command, mpos moves a stored pointer, and the rest is parsed as a bound input. One
 * process-wide Vpad holds the joystick, its id, the last rumble, the sensor readings and the
 * pointer. Its mutex is not recursive, so functions that lock it must not be called while it is
 * held.
 */
#include "hid/virtual_pad.h"

#include "core/log.h"
#include "hid/input_names.h"
#include "hid/play_event.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace zelk::hid {

namespace {

struct VpadKind {
    const char* word;
    uint16_t vendor, product;
};
constexpr VpadKind kKinds[] = {
    {"xbox", 0x045E, 0x028E}, {"ps4", 0x054C, 0x09CC}, {"ps5", 0x054C, 0x0CE6}, {"console", 0x057E, 0x2009}};

// The position is the axis number given to SDL, and axis_command treats 4 and up as triggers.
constexpr const char* kAxes[] = {"lx", "ly", "rx", "ry", "lt", "rt"};
// The position is the button number given to SDL.
constexpr const char* kButtons[] = {"south",     "east",  "west",   "north",  "back",
                                    "guide",     "start", "lstick", "rstick", "lshoulder",
                                    "rshoulder", "up",    "down",   "left",   "right"};

struct Vpad {
    std::mutex mutex;
    uint32_t id = 0;
    SDL_Joystick* joystick = nullptr;
    VpadRumble rumble;
    float sensors[2][3] = {};
    bool sensor_set[2] = {};
    float pointer_x = 0, pointer_y = 0;
};
Vpad& vpad() {
    static auto* pad = new Vpad();
    return *pad;
}

template <size_t N> int word_index(const char* const (&table)[N], const std::string& word) {
    for (size_t i = 0; i < N; ++i)
        if (word == table[i]) return int(i);
    return -1;
}

// Called by SDL for the virtual pad. Each request is counted, but only a change of strength is
// stored and logged.
int SDLCALL vpad_rumble(void*, Uint16 low, Uint16 high) {
    Vpad& v = vpad();
    std::lock_guard<std::mutex> lock(v.mutex);
    ++v.rumble.requests;
    if (low != v.rumble.low || high != v.rumble.high) {
        v.rumble.low = low;
        v.rumble.high = high;
        log_message(LOG_INFO, "vpad", "vpad rumble low=%u high=%u", unsigned(low), unsigned(high));
    }
    return 0;
}

// A whole-word finite number.
bool parse_number(const std::string& word, double& out) {
    char* end = nullptr;
    out = std::strtod(word.c_str(), &end);
    // The parse must end at the last character, so 0.5x is refused, as are inf and nan.
    return !word.empty() && end == word.c_str() + word.size() && std::isfinite(out);
}

// SDL device indexes shift as devices come and go, so the index is looked up from the lasting
// instance id.
int device_index_of(uint32_t id) {
    for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i)
        if (uint32_t(SDL_JoystickGetDeviceInstanceID(i)) == id) return i;
    return -1;
}

bool axis_command(const std::string& name, const std::string& value_word) {
    int axis = word_index(kAxes, name);
    double value;
    if (axis < 0 || !parse_number(value_word, value)) return false;
    double raw;
    if (axis >= 4) {
        if (value < 0 || value > 1) return false;
        // A trigger rests at the bottom of the axis: 0 becomes -32768 and 1 becomes 32767.
        raw = value * 65535.0 - 32768.0;
    } else {
        if (std::fabs(value) > 1) return false;
        // The range has one more step below zero, so each side has its own factor: -1 gives
        // -32768, 1 gives 32767, and 0.5 gives 16383.5, rounded to 16384.
        raw = value > 0 ? value * 32767.0 : value * 32768.0;
    }
    long r = std::lround(raw);
    r = r < -32768 ? -32768 : (r > 32767 ? 32767 : r);
    SDL_Joystick* j = vpad_joystick();
    return j && SDL_JoystickSetVirtualAxis(j, axis, Sint16(r)) == 0;
}

bool sensor_command(int sensor, const std::string* words) {
    float v[3];
    // All three words are parsed before anything is stored, so a bad one leaves the last reading
    // whole.
    for (int i = 0; i < 3; ++i) {
        double d;
        if (!parse_number(words[i], d)) return false;
        v[i] = float(d);
    }
    Vpad& p = vpad();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.joystick) return false;
    std::memcpy(p.sensors[sensor], v, sizeof v);
    p.sensor_set[sensor] = true;
    return true;
}

bool run_vpad_words(const std::vector<std::string>& w) {
    if (w.empty()) return false;
    const std::string& verb = w[0];
    if (verb == "attach") return w.size() <= 2 && vpad_attach(w.size() == 2 ? w[1] : "xbox");
    if (verb == "detach") {
        if (w.size() != 1) return false;
        vpad_detach();
        return true;
    }
    if (verb == "axis") return w.size() == 3 && axis_command(w[1], w[2]);
    if (verb == "button") {
        if (w.size() != 3) return false;
        int b = word_index(kButtons, w[1]);
        if (b < 0 || (w[2] != "0" && w[2] != "1")) return false;
        SDL_Joystick* j = vpad_joystick();
        return j && SDL_JoystickSetVirtualButton(j, b, w[2] == "1" ? SDL_PRESSED : SDL_RELEASED) == 0;
    }
    // The numbers 1 for gyro and 0 for accel are the sensor indexes that vpad_sensor expects. The
    // size check comes first because three words are read from w[1] on.
    if (verb == "gyro" || verb == "accel")
        return w.size() == 4 && sensor_command(verb == "gyro" ? 1 : 0, &w[1]);
    return false;
}

} // namespace

bool vpad_command(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        // Empty pieces are dropped, so repeated spaces do not count as words.
        if (j > i) words.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    bool ok = run_vpad_words(words);
    if (!ok) log_message(LOG_WARN, "vpad", "vpad command rejected: '%s'", text.c_str());
    return ok;
}

bool vpad_attach(const std::string& kind) {
    const VpadKind* k = nullptr;
    for (const VpadKind& row : kKinds)
        if (kind == row.word) k = &row;
    // An unknown kind returns before the detach, so a pad that is already attached stays.
    if (!k) return false;
    vpad_detach();
    SDL_VirtualJoystickDesc desc;
    // Zeroing leaves the callbacks that are not set below null.
    std::memset(&desc, 0, sizeof desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = 6;
    desc.nbuttons = 26;
    desc.vendor_id = k->vendor;
    desc.product_id = k->product;
    desc.name = "zelk virtual pad";
    desc.Rumble = vpad_rumble;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) {
        log_message(LOG_WARN, "vpad", "vpad attach failed: %s", SDL_GetError());
        return false;
    }
    SDL_Joystick* j = SDL_JoystickOpen(index);
    if (!j) {
        log_message(LOG_WARN, "vpad", "vpad open failed: %s", SDL_GetError());
        // Without this the device would stay listed with nothing here able to remove it.
        SDL_JoystickDetachVirtual(index);
        SDL_JoystickUpdate();
        return false;
    }
    uint32_t id = uint32_t(SDL_JoystickInstanceID(j));
    {
        Vpad& v = vpad();
        std::lock_guard<std::mutex> lock(v.mutex);
        v.id = id;
        v.joystick = j;
        v.rumble = {};
        // Keeps readings sent to an earlier pad from being reported for this one.
        std::memset(v.sensor_set, 0, sizeof v.sensor_set);
    }
    SDL_JoystickUpdate();
    log_message(LOG_INFO, "vpad", "vpad attached %s (%04x:%04x) id=%u", k->word, unsigned(k->vendor),
                unsigned(k->product), id);
    return true;
}

void vpad_detach() {
    Vpad& v = vpad();
    SDL_Joystick* j;
    uint32_t id;
    {
        // The pad is taken out under the lock and closed after it. SDL may call vpad_rumble, which
        // needs the same mutex, and a second detach finds null and returns.
        std::lock_guard<std::mutex> lock(v.mutex);
        j = v.joystick;
        id = v.id;
        v.joystick = nullptr;
        v.id = 0;
    }
    if (!j) return;
    int index = device_index_of(id);
    if (j) SDL_JoystickClose(j);
    if (index < 0 || SDL_JoystickDetachVirtual(index) != 0)
        log_message(LOG_WARN, "vpad", "vpad detach failed: %s",
                    index < 0 ? "no such device" : SDL_GetError());
    SDL_JoystickUpdate();
    log_message(LOG_INFO, "vpad", "vpad detached");
}

SDL_Joystick* vpad_joystick() {
    Vpad& v = vpad();
    std::lock_guard<std::mutex> lock(v.mutex);
    // The pointer stays owned here and is closed by vpad_detach, so callers should fetch it anew
    // and not keep it.
    return v.joystick;
}

uint32_t vpad_id() {
    Vpad& v = vpad();
    std::lock_guard<std::mutex> lock(v.mutex);
    return v.id;
}

VpadRumble vpad_rumble_state() {
    Vpad& v = vpad();
    std::lock_guard<std::mutex> lock(v.mutex);
    return v.rumble;
}

bool vpad_sensor(uint32_t id, int sensor, float out[3]) {
    Vpad& v = vpad();
    std::lock_guard<std::mutex> lock(v.mutex);
    // The id must be the current pad's, so another controller does not receive these readings.
    // Nothing is reported before the first command for that sensor.
    if (sensor < 0 || sensor > 1 || !v.joystick || v.id != id || !v.sensor_set[sensor]) return false;
    std::memcpy(out, v.sensors[sensor], sizeof v.sensors[sensor]);
    return true;
}

void scripted_pointer(float& x, float& y) {
    Vpad& v = vpad();
    std::lock_guard<std::mutex> lock(v.mutex);
    x = v.pointer_x;
    y = v.pointer_y;
}

bool input_text_command(const char* text, bool down) {
    if (!text || !*text) return false;
    std::string t = text;
    if (t.rfind("mpos ", 0) == 0) {
        // The release of a pointer move is accepted and ignored; the press has done the work.
        if (!down) return true;
        float x, y;
        if (std::sscanf(t.c_str() + 5, "%f %f", &x, &y) != 2) return false;
        {
            Vpad& v = vpad();
            std::lock_guard<std::mutex> lock(v.mutex);
            v.pointer_x = x;
            v.pointer_y = y;
        }
        push_play_event(make_motion_event(0, 0, x, y, false, 0));
        return true;
    }
    // Pad commands also run on the press alone, and their releases count as handled.
    if (t.rfind("vpad ", 0) == 0) return !down || vpad_command(t.substr(5));
    std::optional<BoundInput> parsed = parse_bound_input(t);
    if (!parsed) return false;
    BoundInput in = *parsed;
    if (in.kind == 1) {
        uint32_t key = uint32_t(SDL_GetKeyFromScancode(SDL_Scancode(in.code)));
        push_play_event(make_key_event(down, uint32_t(in.code), key, 0, false, 0));
    } else if (in.kind == 2) {
        float x, y;
        // A click lands where the last mpos put the pointer, or at 0,0 before any.
        scripted_pointer(x, y);
        push_play_event(make_button_event(down, uint8_t(in.code), 1, x, y, 0, 0));
    } else if (in.kind == 3 && down) {
        push_play_event(make_wheel_event(0, in.code > 0 ? 1.0f : -1.0f, 0));
    }
    return true;
}

} // namespace zelk::hid
