#pragma once
// The repeat of the last game present while the game does not present (its main thread waits
// outside its frame, e.g. on an on-screen keyboard question): the picture, overlay and menus
// stay live. A repeat is a held frame: it counts no game present and frame generation sees it as
// shown again without new inputs.
#include <cstdint>

namespace zelk::nvn {

class Window;

// Every game present: the window and index a repeat would show again, and the time.
void note_presented(Window* window, int32_t index);
// Queues one repeat on the render thread when something was presented, no repeat is pending and
// at least 50 ms passed since the last game present; true when it queued one.
bool present_again();
// The same, only while the GPU back end runs.
bool present_again_if_up();
// Repeats queued and not yet finished.
int32_t pending_repeats();
// Drops the last present (back-end tear-down, tests).
void forget_presented();
// The clock of the 50 ms rule (steady nanoseconds); tests install their own, null restores it.
void set_present_again_clock(int64_t (*now_ns)());

} // namespace zelk::nvn
