#pragma once
// The texture step of every submission on the render thread: every 30 presents the pool-mark
// harvest and the demotion pass, then once per new present the restores, the defragmentation
// test driver, the loading-screen defragmentation and the uploads ahead.
namespace zelk::nvn {
struct Frame;

// harvest_marks reads back what the pool shaders marked (the bindings' residency feedback): it
// runs before the demotion pass, whose marks it stamps.
void per_present_texture_work(Frame& frame, void (*harvest_marks)(Frame& frame));

// Tests: the step's present memory forgotten.
void reset_texture_work_for_tests();

} // namespace zelk::nvn
