#pragma once
// The demo's presenter: in a run with a window, a guest thread presents the demo's picture from
// the first frame on, about every 16 ms, while the areas work (they take seconds before their
// own first present: a press held 2 s, audio, 600 renderer frames), so the window is never black.
// A headless or deterministic run has none: its frames stay the areas' own.
#include "demo_lifted.h"

#include <cstdint>

// Starts it in the guest memory at work (768 KiB) with its stack below stack_top and waits until
// its first frame is presented. False when the run needs none, or when it could not start.
bool start_demo_presenter(GuestContext* ctx, const DemoGuest& g, uint64_t work, uint64_t stack_top);
// Ends it (nothing when none runs) and prints how many frames it presented.
void stop_demo_presenter(GuestContext* ctx, const DemoGuest& g);
// Its body: nnMain runs it when X0 holds the presenter's role.
bool demo_presenter_role(uint64_t x0);
void demo_presenter_main(GuestContext* ctx);
