#pragma once
// The window and platform library layer of the play mode: start-up, the game window, the
// frame limiter and the gamepad table.
#include <cstdint>
#include <string>

namespace zelk::play {

class FrameLimiter {
public:
    virtual ~FrameLimiter() = default;
};

struct PlatformOptions {
    bool gamepads = true;
};
struct WindowRequest {
    std::string title;
    uint32_t width = 1280, height = 720;
    bool resizable = true;
    bool hidden = false;
};

bool platform_init(const PlatformOptions& options);
bool create_window(const WindowRequest& request);
FrameLimiter* frame_limiter();
// Removes every gamepad table entry with the device id; the others keep their order.
void remove_gamepad_entry(uint32_t device_id);
// Tears the platform layer down when it is up (rumble, window, gamepads, library).
void shut_down_platform();

} // namespace zelk::play
