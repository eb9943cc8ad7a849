#pragma once
// The host's gamepads through SDL2's game-controller API: the open-pad list (frame thread only),
// what is known of each pad (name, rumble, gyro, kind; under its own mutex, read by the menus and
// the prompt choice), standard rumble, and the host's display list.
#include <cstdint>
#include <string>
#include <vector>

struct _SDL_GameController;

namespace zelk::hid {

enum GamepadKind : uint8_t { kPadOther = 0, kPadXbox = 1, kPadPlayStation = 2, kPadConsole = 3 };

struct GamepadInfo {
    uint32_t id = 0;
    char name[64] = {};
    uint8_t rumble = 0, gyro = 0, kind = kPadOther;
};

// SDL's controller type (SDL_GameControllerType) to our kind, and the kind's log name.
uint8_t gamepad_kind_of_type(int sdl_type);
const char* gamepad_kind_name(uint8_t kind);

// id: the SDL joystick instance id. The pump passes the instance id of an added device.
void on_gamepad_added(uint32_t id, uint64_t timestamp);
void on_gamepad_removed(uint32_t id, uint64_t timestamp);
uint8_t gamepad_kind(uint32_t id);
bool gamepad_info(uint32_t id, GamepadInfo& out);
void forget_gamepad_info(uint32_t id);
bool rumble_gamepad(uint32_t id, uint16_t low, uint16_t high, uint32_t duration_ms);
// The open pad of that id (null when not open), for the frame hook's pad reads.
_SDL_GameController* open_gamepad(uint32_t id);
std::vector<uint32_t> open_gamepad_ids();

std::vector<int> list_displays();
int display_count();

} // namespace zelk::hid
