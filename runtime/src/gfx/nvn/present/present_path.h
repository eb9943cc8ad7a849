#pragma once
// The game's present: the window texture acquire, nvnQueuePresentTexture, and the present of a
// window texture on the render thread through the renderer and its present pass.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

class Window;

// Presents the window's texture `index` (on the render thread; `again` for a repeat).
void present_on_render_thread(Window* window, int32_t index, bool again);
// Runs the present on the render thread and returns once it is done.
void present(Window* window, int32_t index);
// The next window texture index (0 success, 1 failure).
// The next texture to draw (0, or 1 when there is none); a valid Sync handle gets the serial the
// game waits for before drawing into it.
uint32_t acquire_window_texture(Window* window, uint64_t sync, int32_t* out_index);
uint64_t present_frame_count();
uint64_t game_presents();

// Screenshot frames from "[nvn] shot_frames": items "n", "first:last" or "first:last:step" by ",".
struct ShotRange {
    long long first = 0, last = 0, step = 1;
};
std::vector<ShotRange> parse_shot_frames(const std::string& text);
bool shot_frame_due(const std::vector<ShotRange>& ranges, long long frame);

void register_present_procs();

} // namespace zelk::nvn
