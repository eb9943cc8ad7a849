#pragma once
// Ultrawide output: when the output is wider than 16:9, the 3D camera is widened to the output's
// shape while the UI, movies and 2D effects stay in the centred 16:9 area; full-width backdrops
// and edge panels reach the output's edges, world markers and the world map are widened, and
// movies get black bars. Each fix is a hook at a fixed offset from the game base.
#include <velorecomp/ctx>

#include <cstdint>
#include <string>

namespace zelk::port {

enum UltrawideKind : int {
    kUwCamera,
    kUwUiProjection,
    kUwFullWidthPane,
    kUwListScissor,
    kUwWorldMarker,
    kUwOffScreenMarker,
    kUw2dEffect,
    kUw2dEffectScissor,
    kUwMovie,
    kUwStatChart,
    kUwMapBatch,
    kUwMapSpot,
    kUwKindCount
};

struct UltrawideCounters {
    bool active = false;
    int32_t width = 0, height = 0;
    float wide = 1;
    uint64_t counters[kUwKindCount] = {};
    const char* names[kUwKindCount] = {};
};

// "auto" or "off" (read once).
std::string ultrawide_mode();
// 0 fill, 1 fit, 2 stretch (read once).
int ultrawide_images_mode();
void install_ultrawide(uint64_t game_base, int32_t width, int32_t height);
void remove_ultrawide();
UltrawideCounters ultrawide_counters();
size_t ultrawide_hook_count();

struct DefaultOutputSize {
    int32_t width, height;
    uint64_t zero0, zero1;
    uint8_t bytes[3];
};
DefaultOutputSize default_output_size();

} // namespace zelk::port
