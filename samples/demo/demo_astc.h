#pragma once
// The demo's ASTC part: ASTC textures a game ships (made at build time with astcenc) written
// through nvnTextureWriteTexels, sampled by a draw into an RGBA8 target that is copied back into
// a pool and compared with astcenc's own decode of the same blocks.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (256 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (215-219).
uint32_t run_astc_demo(GuestContext* ctx, uint64_t work);
