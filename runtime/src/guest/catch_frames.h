#pragma once
// The per-thread stack of catch frames that nx_catch_call pushes. The game executable's
// exception delivery finds the innermost frame here, stores the payload and jumps through it.
#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>

namespace zelk {

// The calling thread's frames, innermost last (null when it has none).
CatchFrame* innermost_catch_frame();
size_t catch_frame_depth();

// Delivers a guest exception to the innermost frame: stores the payload and jumps to it.
// Returns false (and does nothing) when the thread has no frame.
bool deliver_guest_exception(uint64_t payload);

} // namespace zelk
