#pragma once
// The demo's command-list part: a command buffer records into command memory of a pool in the
// heap, the game's memory callback adds a chunk when the first runs out, and the NVN getters
// show the console's books; re-recording into the first chunk drops the first list's handle.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (128 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (110-119).
uint32_t run_nvn_cmdlist_demo(GuestContext* ctx, uint64_t work);
// The body of the demo's memory callback (a function of the main module).
void demo_cmdmem_callback(GuestContext* ctx);
