#pragma once
// The pad of one frame as the harness records, replays and hands it to the input layer.
#include <cstdint>

namespace zelk::tt {

struct PadFrame {
    uint64_t buttons = 0;
    int16_t lx = 0, ly = 0, rx = 0, ry = 0;
    float mouse_dx = 0, mouse_dy = 0;
};
static_assert(sizeof(PadFrame) == 24, "PadFrame is 24 bytes");

} // namespace zelk::tt
