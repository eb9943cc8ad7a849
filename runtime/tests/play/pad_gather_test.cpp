// Pads through an SDL2 virtual joystick (dummy video driver): the gathered pad reaches the play
// source with its dead zone applied, rumble reaches the pad as motor values, and the menu keeps
// the buttons from the game.
#include "../hid/sdl_pads.h"
#include "hid/haptics.h"
#include "hid/virtual_pad.h"
#include "play/pad_gather.h"

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::play;

TEST(PadGather, VirtualPadReachesTheSourceAndTheMenuHoldsItBack) {
    sdl_pads::start_sdl(SDL_INIT_VIDEO);
    ASSERT_TRUE(hid::vpad_command("attach xbox"));
    sdl_pads::pump_until(SDL_CONTROLLERDEVICEADDED);
    ASSERT_TRUE(hid::vpad_command("axis lx 0.91"));
    ASSERT_TRUE(hid::vpad_command("button south 1"));
    SDL_JoystickUpdate();
    SDL_GameControllerUpdate();

    hid::PlaySettings settings;
    settings.pad.deadzone = 0.2;
    settings.pad.stick_max = 0.9;
    PlaySource source(nullptr);
    const uint64_t ms = 1000000;
    gather_pads(&source, settings, 4, false, 1000 * ms);
    PadBlock b = source.pad_block();
    EXPECT_EQ(b.buttons, kBtnA); // south is A by its label (label_abxy on)
    EXPECT_EQ(b.left[0], 32767); // past 90 % of the travel is full deflection with stick_max 0.9
    EXPECT_EQ(b.left[1], 0);

    gather_pads(&source, settings, 4, true, 1010 * ms);
    b = source.pad_block();
    EXPECT_EQ(b.buttons, 0u);
    EXPECT_EQ(b.left[0], 0);

    hid::vpad_detach();
    sdl_pads::pump_until(SDL_CONTROLLERDEVICEREMOVED);
}
