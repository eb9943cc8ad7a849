// The prompt style in effect: a fixed [prompts] style stays; auto follows the last device and
// the pads' kinds.
#include "hid/host_gamepads.h"
#include "hid/prompt_style.h"

#include <gtest/gtest.h>

using namespace zelk::hid;

TEST(PromptStyle, AutoFollowsTheLastDeviceAndThePadsKinds) {
    struct Case {
        uint8_t style, last_device;
        uint32_t last_pad;
        int first_pad;
        uint8_t want;
    } cases[] = {
        {kPromptConsole, 2, kPadPlayStation, 1, kPromptConsole}, // a fixed style is kept
        {kPromptKeyboard, 2, kPadXbox, 1, kPromptKeyboard},
        {kPromptAuto, 2, kPadPlayStation, kPadXbox, kPromptPlayStation}, // the last pad, not the first
        {kPromptAuto, 2, kPadConsole, -1, kPromptConsole},
        {kPromptAuto, 2, kPadOther, -1, kPromptXbox},
        {kPromptAuto, 1, kPadPlayStation, kPadPlayStation, kPromptKeyboard}, // keyboard or mouse last
        {kPromptAuto, 0, 0, -1, kPromptKeyboard},                            // nothing used yet, no pad
        {kPromptAuto, 0, 0, kPadPlayStation, kPromptPlayStation}, // nothing used yet: the first pad
        {kPromptAuto, 0, 0, kPadConsole, kPromptConsole},
        {9, 0, 0, kPadXbox, kPromptXbox}, // an unknown style counts as auto
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_prompt_style(c.style, c.last_device, c.last_pad, c.first_pad), c.want)
            << int(c.style) << " " << int(c.last_device) << " " << c.last_pad << " " << c.first_pad;
}
