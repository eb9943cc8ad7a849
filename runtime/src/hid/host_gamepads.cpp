/*
 * Opens and closes SDL controllers as they come and go, and answers questions about them by SDL
 * instance id. Handles sit in a list with no lock, so the functions that use it belong on the
 * frame thread, while descriptive data sits in a table under its own mutex for readers on other
 * threads. Adding a pad opens it, publishes its data, turns on its sensors, offers it to haptics
 * and then queues the play event; removal takes it out of both stores before queueing its event.
 */
#include "hid/host_gamepads.h"

#include "core/log.h"
#include "hid/haptics.h"
#include "hid/play_event.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zelk::hid {

namespace {

// The list owns the handle: on_gamepad_added opens it and on_gamepad_removed closes it.
struct OpenPad {
    uint32_t id;
    SDL_GameController* handle;
};

// Touched only on the frame thread.
std::vector<OpenPad>& open_pads() {
    // Allocated once and never freed, so no destructor runs at exit while other code may still use
    // the list.
    static auto* pads = new std::vector<OpenPad>();
    return *pads;
}

// Hold the mutex for every access to rows, and copy data out rather than keep a reference.
struct InfoTable {
    std::mutex mutex;
    std::vector<GamepadInfo> rows;
};
InfoTable& info_table() {
    static auto* table = new InfoTable();
    return *table;
}

struct KindRow {
    int type;
    uint8_t kind;
};
// Types that are not listed fall through to kPadOther in gamepad_kind_of_type.
constexpr KindRow kKinds[] = {
    {SDL_CONTROLLER_TYPE_XBOX360, kPadXbox},
    {SDL_CONTROLLER_TYPE_XBOXONE, kPadXbox},
    {SDL_CONTROLLER_TYPE_PS3, kPadPlayStation},
    {SDL_CONTROLLER_TYPE_PS4, kPadPlayStation},
    {SDL_CONTROLLER_TYPE_PS5, kPadPlayStation},
    // SDL's type numbers of the console's own pads (its Pro Controller, and the left, right and
    // paired Joy-Con), which are fixed in its ABI.
    {5, kPadConsole},
    {11, kPadConsole},
    {12, kPadConsole},
    {13, kPadConsole},
};
// Indexed by GamepadKind, so the order must follow the enum.
constexpr const char* kKindNames[] = {"other", "Xbox", "PlayStation", "Console"};

// SDL2 opens a controller by device index; events and our tables use instance ids.
int device_index_of(uint32_t id) {
    // Device indexes shift when devices come or go, so the index is looked up afresh for each
    // open.
    for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i)
        if (uint32_t(SDL_JoystickGetDeviceInstanceID(i)) == id) return i;
    return -1;
}

// The iterator is invalid after the list is next changed.
auto find_open(uint32_t id) {
    auto& pads = open_pads();
    return std::find_if(pads.begin(), pads.end(), [&](const OpenPad& p) { return p.id == id; });
}

int enable_sensor(SDL_GameController* pad, SDL_SensorType type) {
    if (!SDL_GameControllerHasSensor(pad, type)) return 0;
    // SDL returns 0 on success, which becomes 1 here for the log.
    return SDL_GameControllerSetSensorEnabled(pad, type, SDL_TRUE) == 0 ? 1 : 0;
}

} // namespace

uint8_t gamepad_kind_of_type(int sdl_type) {
    for (const KindRow& row : kKinds)
        if (row.type == sdl_type) return row.kind;
    return kPadOther;
}

const char* gamepad_kind_name(uint8_t kind) {
    return kind < 4 ? kKindNames[kind] : kKindNames[0];
}

void on_gamepad_added(uint32_t id, uint64_t timestamp) {
    // SDL counts opens of the same device, and removal closes just once, so a repeated add must
    // not open it again.
    if (find_open(id) != open_pads().end()) return;
    int index = device_index_of(id);
    // The device may already be unplugged by the time its event is handled, which leaves index at
    // -1.
    SDL_GameController* pad = index >= 0 ? SDL_GameControllerOpen(index) : nullptr;
    if (!pad) {
        log_message(LOG_WARN, "platform", "gamepad %u: open failed: %s", id,
                    index >= 0 ? SDL_GetError() : "no such device");
        return;
    }
    open_pads().push_back({id, pad});
    GamepadInfo info;
    info.id = id;
    const char* name = SDL_GameControllerName(pad);
    std::snprintf(info.name, sizeof info.name, "%s", name ? name : "unknown");
    info.rumble = SDL_GameControllerHasRumble(pad) ? 1 : 0;
    info.gyro = SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) ? 1 : 0;
    info.kind = gamepad_kind_of_type(SDL_GameControllerGetType(pad));
    {
        InfoTable& t = info_table();
        std::lock_guard<std::mutex> lock(t.mutex);
        // Replacing an existing row keeps one row per id.
        auto it =
            std::find_if(t.rows.begin(), t.rows.end(), [&](const GamepadInfo& g) { return g.id == id; });
        if (it != t.rows.end())
            *it = info;
        else
            t.rows.push_back(info);
    }
    log_message(LOG_INFO, "platform", "gamepad %u added: \"%s\" kind=%s rumble=%d gyro=%d", id, info.name,
                gamepad_kind_name(info.kind), info.rumble, info.gyro);
    // SDL delivers no sensor data until the sensor is enabled.
    int accel = enable_sensor(pad, SDL_SENSOR_ACCEL);
    int gyro = enable_sensor(pad, SDL_SENSOR_GYRO);
    // SDL2 reports no face-button labels: the console's own pads have A on the right.
    const char* labels = info.kind == kPadConsole ? "1032" : "0123";
    log_message(LOG_INFO, "platform", "gamepad %u sensors: accel=%d gyro=%d labels=%s", id, accel, gyro,
                labels);
    // Called once the pad is in the open list, so open_gamepad(id) already finds it.
    choose_haptic_pad(id);
    push_play_event(make_pad_event(kEvPadAdded, id, timestamp));
}

void on_gamepad_removed(uint32_t id, uint64_t timestamp) {
    auto it = find_open(id);
    if (it == open_pads().end()) return;
    // Haptics must let go while the handle is still open; closing comes after.
    release_haptic_pad(id);
    SDL_GameControllerClose(it->handle);
    open_pads().erase(it);
    forget_gamepad_info(id);
    log_message(LOG_INFO, "platform", "gamepad %u removed", id);
    push_play_event(make_pad_event(kEvPadRemoved, id, timestamp));
}

bool gamepad_info(uint32_t id, GamepadInfo& out) {
    InfoTable& t = info_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const GamepadInfo& g : t.rows)
        if (g.id == id) {
            out = g;
            return true;
        }
    return false;
}

uint8_t gamepad_kind(uint32_t id) {
    GamepadInfo info;
    return gamepad_info(id, info) ? info.kind : uint8_t(kPadOther);
}

void forget_gamepad_info(uint32_t id) {
    InfoTable& t = info_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::erase_if(t.rows, [&](const GamepadInfo& g) { return g.id == id; });
}

bool rumble_gamepad(uint32_t id, uint16_t low, uint16_t high, uint32_t duration_ms) {
    auto it = find_open(id);
    if (it == open_pads().end()) return false;
    // SDL returns 0 on success, so a pad that refuses rumble gives false, like an id that is not
    // open.
    return SDL_GameControllerRumble(it->handle, low, high, duration_ms) == 0;
}

SDL_GameController* open_gamepad(uint32_t id) {
    auto it = find_open(id);
    return it == open_pads().end() ? nullptr : it->handle;
}

std::vector<uint32_t> open_gamepad_ids() {
    std::vector<uint32_t> ids;
    for (const OpenPad& p : open_pads())
        ids.push_back(p.id);
    return ids;
}

std::vector<int> list_displays() {
    std::vector<int> out;
    // SDL returns a negative number on failure, which skips the loop and yields an empty list.
    int n = SDL_GetNumVideoDisplays();
    for (int i = 0; i < n; ++i)
        out.push_back(i);
    return out;
}

int display_count() {
    return int(list_displays().size());
}

} // namespace zelk::hid
