#pragma once
// The talk portraits' step accumulator: in place of the game's Spine manager function, which
// expects 30 Hz, the hook runs the game's function once per whole 30 Hz step with the sum of
// the frames' time steps, and skips it on the frames in between. The game port layer's
// frame-rate fixes install it over the game's function and hand over what it reads of them.
#include <velorecomp/ctx>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelk::port {

inline constexpr int kAnimFixGroup = 5;

struct SpineStepSources {
    double (*frame_fix_scale)(int group) = nullptr; // >= 0.999 (or no source): pass straight through
    bool (*step_due)() = nullptr;                   // a whole 30 Hz step completes in this frame
    std::atomic<uint64_t>* counters = nullptr;      // the fixes' counters, indexed by group
    GuestFn previous = nullptr;                     // the game's function
};
void set_spine_step_sources(const SpineStepSources& sources);

void spine_step_hook(GuestContext* ctx);

// Objects with an accumulated step (tests).
size_t spine_step_objects();

} // namespace zelk::port
