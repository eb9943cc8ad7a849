#pragma once
// The demo's upscaling part: a DLSS network evaluated every frame over a half-size pattern the
// demo renders; the built-in temporal upscaler answers and the output texture holds the pattern
// at twice the size.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (256 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (210-214).
uint32_t run_upscale_demo(GuestContext* ctx, uint64_t work);
