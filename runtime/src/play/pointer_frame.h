#pragma once
// The frame hook's pointer work with a window: the Joy-Con 2 mouse capture and the pointer
// put-back, the map cursor (pointer movement played as a stick), the menu pointer gate, the
// picture mapping handed to the game glue, the cursor's visibility and the Joy-Con 2 mouse feed
// with its click-held pad buttons.
#include "core/game_glue.h"

#include <cstdint>

namespace zelk::play {

struct PlayRuntime;

// The game picture inside the window by the letter-box rule.
struct PictureRect {
    double x = 0, y = 0, width = 1, height = 1;
};
PictureRect letterbox(int window_width, int window_height, int output_width, int output_height,
                      bool keep_aspect);
// A window point as 0..1 of the picture; true when it lies inside (0 <= x < 1, 0 <= y < 1).
bool window_to_picture(const PictureRect& picture, double px, double py, double& x, double& y);

// The pointer's movement since the last frame as a stick (each axis -1..1, y up).
void map_cursor_stick(double dx, double dy, int window_pixel_height, double elapsed_s, float out[2]);

// Pad buttons R and ZR held by Joy-Con 2 mouse clicks: while the button is held and for
// 50 ms after its last click.
class Jc2ClickHold {
  public:
    static constexpr uint64_t kHoldNs = 50000000;
    // held and pressed are console mouse masks (bit 0 left, bit 1 right); gives the pad bits.
    uint64_t update(bool active, bool enabled, uint32_t held, uint32_t pressed, uint64_t now_ns);

  private:
    uint64_t until_[2] = {0, 0};
};
inline constexpr uint64_t kPadR = 1ull << 7, kPadZR = 1ull << 9;

struct PointerFrame {
    bool playing = false, menu_open = false;
    uint8_t context = 4;
    uint64_t now = 0;
};

// Steps 17 to 23 of the frame hook for one frame (the window parts only with a window).
void pointer_frame(PlayRuntime& rt, const PointerFrame& frame);

// The desktop pointer on the last frame's picture (0..1); false without a window, before the
// pointer's first position, or off the picture. Frame thread.
bool desktop_pointer_on_picture(double* x, double* y);
// Moves the desktop pointer to a point (0..1) of the last frame's picture; nothing without a
// window. Frame thread.
void warp_pointer_to_picture(double x, double y);

} // namespace zelk::play
