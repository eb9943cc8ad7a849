#pragma once
// PNG files of RGBA8 pixels (libpng).
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::gfx {

// Writes width x height RGBA8 pixels; false (logged) when the file cannot be written.
bool save_png(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height);
// Writes the pixels as a 24-bit RGB PNG (alpha dropped). On failure a partly written file is
// removed and `error` says "<step> failed (<reason>)".
bool save_png_rgb(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                  std::string* error);

} // namespace zelk::gfx
