#pragma once
// The game clock's hooks at the title's frame-step sites. The hook bodies are the game port
// layer's: it hands them over with set_frame_step_hook_bodies. Until it does, the installed
// hooks answer 0 and the game's own code runs at every site.
#include "core/title_profile.h"
#include "guest/hook_registry.h"

#include <cstdint>
#include <vector>

namespace zelk::port {

struct FrameStepHookBodies {
    HookFn frame_step = nullptr;     // entry hook at the frame-step site
    HookFn step_use = nullptr;       // mid-function hook; user = the StepUseSite entry
    HookFn render_timings = nullptr; // entry hooks of the three fixes
    HookFn movie_real_time = nullptr;
    HookFn stuck_tracker = nullptr;
};
void set_frame_step_hook_bodies(const FrameStepHookBodies& bodies);

// Adds the hooks in the clock's order (frame step, each step use, render timings, movie real
// time, stuck tracker; the last three only when their offset is not 0) at base + offset and
// appends each new id to ids. Returns the number added.
size_t install_frame_step_site_hooks(const FrameStepSites& sites, uint64_t base, std::vector<uint32_t>& ids);

} // namespace zelk::port
