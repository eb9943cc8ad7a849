#pragma once
// The texture step of every submission on the render thread: every 30 presents the pool-mark
// harvest and the demotion pass, then once per new present the restores, the defragmentation
// test driver, the loading-screen defragmentation and the uploads ahead.
namespace zelk::nvn {
struct Frame;

void per_present_texture_work(Frame& frame);

// Tests: the step's present memory forgotten.
void reset_texture_work_for_tests();

} // namespace zelk::nvn
