#pragma once
// The start-up's wiring of the graphics rooms' hooks: what the rooms above the Vulkan base ask of
// every device (the pipeline cache, the upscalers), what the rooms above the present path do at
// its steps (frame generation, the loading screens' pause of pacing), the shaders' copy of the
// picture output's state, and what the NVN floors ask of the floors above them
// (gfx/nvn/start/back_end_hooks.h). Runs once per process, before the first device is made;
// later calls answer as the first did. Tests and benchmarks that make a device call it too.
#include "core/result.h"

namespace zelk {

Status register_gfx_clients();

} // namespace zelk
