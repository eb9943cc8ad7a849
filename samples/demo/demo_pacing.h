#pragma once
// The demo's display part: the display set-up a game runs through "vi:u", and thirty waits on
// the display's vsync event.
#include "demo_audio.h"

// 0 when every check held, else the number of the first failed one (190-199).
uint32_t run_pacing_demo(GuestContext* ctx, uint32_t sm, const DemoServices& services);
