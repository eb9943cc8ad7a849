#pragma once
// Shared by the SDL pad tests: the dummy drivers and SDL's start, and the play layer's pump
// reduced to the two gamepad events.
#include "hid/host_gamepads.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace sdl_pads {

inline void start_sdl(Uint32 subsystems) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(subsystems | SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS), 0)
        << SDL_GetError();
}

// Pumps until SDL reports the wanted gamepad event, handing every gamepad event to the table;
// gives the pad's instance id.
inline uint32_t pump_until(Uint32 wanted) {
    for (int round = 0; round < 100000; ++round) {
        SDL_JoystickUpdate();
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_CONTROLLERDEVICEADDED) {
                uint32_t id = uint32_t(SDL_JoystickGetDeviceInstanceID(e.cdevice.which));
                zelk::hid::on_gamepad_added(id, 0);
                if (wanted == e.type) return id;
            } else if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
                zelk::hid::on_gamepad_removed(uint32_t(e.cdevice.which), 0);
                if (wanted == e.type) return uint32_t(e.cdevice.which);
            }
        }
    }
    ADD_FAILURE() << "SDL never reported the event";
    return 0;
}

} // namespace sdl_pads
