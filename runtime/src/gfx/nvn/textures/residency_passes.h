#pragma once
// Texture residency on the render thread: every 30 presents idle textures near the video-memory
// budget lose their top levels (demotion), once a present the demoted textures sampled again are
// made whole (restore, within per-present budgets), and images refused for memory are retried.
#include "gfx/nvn/api/nvn_object.h"

#include <cstdint>
#include <set>
#include <vector>

namespace zelk::nvn {
class Texture;
struct Frame;
namespace gpu {
struct TexGpu;
}

struct DemotedTexture {
    Ref<Texture> texture;
    gpu::TexGpu* gpu = nullptr; // stale once the texture has another GPU part
    uint64_t given_back = 0;
    uint64_t full_size = 0;    // what a restore costs
    uint32_t wanted_since = 0; // ms; 0 until first seen used again
};
// The process-wide list (render thread only).
std::vector<DemotedTexture>& demoted_textures();

// Every texture a live entry of a texture pool refers to.
void collect_pool_textures(std::set<Texture*>& out);

// The back end's tear-down, before the textures' images go: every record lets its texture go, so
// that one the game finalized while it was demoted takes its image along while the device lives.
void drop_demoted_textures();

// The failed-image retry, then the demotion pass.
void demote_idle_textures(Frame& frame);
void restore_used_textures(Frame& frame);

// Whether new transcoded ASTC textures are stored without their largest level ([gfx]
// pressure_detail, in force only with the OS budget).
bool pressure_detail_active();
// Tests: the pressure-detail switch and the heap figures it reads in place of the device's.
struct PressureDetailFigures {
    bool known = false;
    uint64_t usage = 0, budget = 0;
};
void set_pressure_detail_source(bool in_force, PressureDetailFigures (*source)());

// Tests: the list emptied (gauges corrected), the pass state and hold-offs back to the start.
void reset_residency_for_tests();

} // namespace zelk::nvn
