#pragma once
// Play mode: started once by the runtime main after the graphics back end runs and before the
// game's modules load; the starting thread becomes the guest main thread.
#include <cstdint>

namespace zelk::gfx {
struct Device;
}
namespace zelk::nvn {
class Renderer;
}

namespace zelk::play {

struct StartOptions {
    gfx::Device* device = nullptr;
    nvn::Renderer* renderer = nullptr;
    bool windowed = false; // a game window was created
    bool overlay = false;
};

// Always true; a second call changes nothing.
bool start(const StartOptions& options);
// Undoes the start's hooks and registrations; nothing unless started.
void stop_play();
bool play_started();
uint32_t play_frame_hook_id();

} // namespace zelk::play
