#pragma once
// The census of one frame's draws and dispatches ([nvn] census_sec): entries keyed by the
// pass shape and fragment shader (larger passes first) or by the compute shader, printed in
// "nvn.census" and emptied. Render thread only.
#include <cstdint>
#include <string>

namespace zelk::nvn {

struct ShaderInfo;

// "%010llu %5ux%-5u c%u:%-3d d%-3d fs %s" of a draw in a pass of that shape.
std::string census_draw_key(uint32_t width, uint32_t height, uint32_t colors, uint32_t color0_format,
                            uint32_t depth_format, const ShaderInfo* fragment);
// Counts one draw under the key in the pass numbered `pass` (the census's pass count).
void census_count_draw(const std::string& key, uint64_t pass);
void census_count_dispatch(const ShaderInfo* compute, uint64_t groups);
// The frame's summary line and one line per entry in key order; empties the entries.
void print_census(int64_t frame, uint64_t passes, uint64_t copies);

} // namespace zelk::nvn
