#pragma once
// The demo's pool-import part: memory pools and buffers made in the guest heap the way a game
// makes them, while the GPU back end runs, so the import worker takes them ahead of use.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks with structs at work (16 KiB) and the pools at pools (128 KiB), both 64 KiB
// aligned; 0 when every check held, else the number of the first failed one (180-189).
uint32_t run_pool_import_demo(GuestContext* ctx, uint64_t work, uint64_t pools);
