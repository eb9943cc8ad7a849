#pragma once
// What the NVN floors declare for the floors above them to fill, filled by the back end's start:
// the GPU context's steps the rooms above it take (gfx/nvn/submit/gpu_context_hooks.h), the
// upscalers' draw observer of the replay and their camera jitter of the draws' buffer bindings,
// the memory's copy-back before a texture's storage is read (gfx/nvn/textures/texture_notices.h).
// Runs before the first device is made (the start-up's registration of the graphics rooms'
// hooks, which tests and benchmarks that make a device run too) and again at the back end's
// install; later calls change nothing.
namespace zelk::nvn {

void install_back_end_hooks();

} // namespace zelk::nvn
