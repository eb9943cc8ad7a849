#pragma once
// The demo's first picture: a window of two linear RGBA8 textures, each frame written and
// presented through NVN calls the way a game does.
#include <velorecomp/ctx>

#include <cstdint>

// Runs the checks in the guest memory at work (768 KiB, 4 KiB aligned); 0 when every check
// held, else the number of the first failed one (240-249).
uint32_t run_present_demo(GuestContext* ctx, uint64_t work);

// The same window for a frame loop: each call acquires the next texture, writes the quadrants
// (the grey follows the frame count) and presents it. Null when the window cannot be made.
struct DemoFrames;
DemoFrames* open_demo_frames(GuestContext* ctx, uint64_t work);
bool present_demo_frame(DemoFrames* frames);
void close_demo_frames(DemoFrames* frames);
