#pragma once
// The demo's recording part: a command buffer records state, binds, a clear and a draw into a
// small block of pool command memory; the game's memory callback adds a block when it runs out.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (128 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (230-239).
uint32_t run_nvn_recording_demo(GuestContext* ctx, uint64_t work);
// The body of the demo's recording memory callback (a function of the main module).
void demo_recording_callback(GuestContext* ctx);
