#pragma once
// What the rooms above the present path do at its steps: frame generation's frame-rate rule, its
// step after each present and its release of the swapchain's images, and the loading screens'
// pause of frame pacing. The start-up fills them (app/gfx_clients.h); unset, the present path
// runs without frame generation and paces every frame.
namespace zelk::gfx {

struct PresentHooks {
    // The frame-rate target under frame generation, from the target without it, whether vsync is
    // on and the display's refresh rate.
    double (*frame_rate_target)(double target, bool vsync, double refresh_hz) = nullptr;
    // True while frame pacing stands aside (a loading screen is up).
    bool (*pacing_off)() = nullptr;
    // After each present.
    void (*after_present)() = nullptr;
    // Before the swapchain's images are remade: nothing may hold the old ones.
    void (*before_new_images)() = nullptr;
};

void set_present_hooks(const PresentHooks& hooks);
PresentHooks present_hooks();

} // namespace zelk::gfx
