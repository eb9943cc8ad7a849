#pragma once
// PNG files of RGBA8 pixels (libpng).
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::gfx {

// Writes width x height RGBA8 pixels; false (logged) when the file cannot be written.
bool save_png(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height);

} // namespace zelk::gfx
