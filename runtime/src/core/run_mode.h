#pragma once
// Whether this run is a deterministic harness run: the guest clock then runs on virtual ticks
// and the random source and the host file time on recorded values. The test harness turns it
// on when it starts such a run; every room below it only reads it.
namespace zelk {

bool deterministic_run();
void set_deterministic_run(bool on);
// Set by the harness's first frame step of a deterministic run: from then on the frame step
// makes the input passes, so the input timer leaves the pads alone.
bool frame_driven_input();
void set_frame_driven_input(bool on);

} // namespace zelk
