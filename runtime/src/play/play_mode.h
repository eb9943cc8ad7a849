#pragma once
// Play mode: the per-frame hook, input mapper and play input source of a running game.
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
    bool windowed = false;
    bool overlay = false;
};

bool start(const StartOptions& options);
// Stops play mode when it runs; nothing otherwise.
void stop_play();

} // namespace zelk::play
