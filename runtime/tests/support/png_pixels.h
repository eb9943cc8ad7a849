#pragma once
// An 8-bit RGBA PNG decoded by the tests' own Python reader (zlib and struct only, no project
// code): its size and pixels; width 0 when the reader refused the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qorn_test {

struct PngPixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

inline PngPixels read_png_pixels(const std::filesystem::path& png) {
    const std::filesystem::path raw = png.string() + ".raw";
    PngPixels out;
    const std::string command = "python3 " QORN_SOURCE_DIR "/runtime/tests/support/png_pixels.py '" +
                                png.string() + "' '" + raw.string() + "'";
    if (std::system(command.c_str()) != 0) return out;
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(raw);
    if (b.size() < 8) return out;
    std::memcpy(&out.width, b.data(), 4);
    std::memcpy(&out.height, b.data() + 4, 4);
    out.rgba.assign(b.begin() + 8, b.end());
    return out;
}

} // namespace qorn_test
