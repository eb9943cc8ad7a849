#pragma once
// The outside references of the ASTC tests: images drawn by tools/astc_test_images.py,
// compressed and decompressed by the astcenc program, and read back from its files.
#include "platform/process.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace astc_test {

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Per process (runs of the same test in other build folders share the temporary folder), and
// removed when the process ends.
inline std::filesystem::path scratch(const char* name) {
    struct Made {
        std::vector<std::filesystem::path> dirs;
        ~Made() {
            std::error_code ec;
            for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
        }
    };
    static Made made;
    auto dir = std::filesystem::temp_directory_path() /
               ("qorn_astc_" + std::string(name) + "_" + std::to_string(zelk::platform::process_id()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    made.dirs.push_back(dir);
    return dir;
}

// Draws the test images of the given sizes into dir.
inline void draw_images(const std::filesystem::path& dir, const std::vector<std::string>& sizes) {
    std::string cmd = "python3 " QORN_SOURCE_DIR "/tools/astc_test_images.py " + dir.string();
    for (const auto& s : sizes) cmd += " " + s;
    ASSERT_EQ(run(cmd), 0) << cmd;
}

struct AstcFile {
    uint32_t bw = 0, bh = 0, width = 0, height = 0;
    std::vector<uint8_t> blocks;
};
// The blocks of an .astc file (16-byte header: magic, block size, 24-bit sizes).
inline AstcFile read_astc(const std::filesystem::path& p) {
    AstcFile f;
    const auto b = read_bytes(p);
    if (b.size() < 16) return f;
    f.bw = b[4];
    f.bh = b[5];
    f.width = b[7] | b[8] << 8 | b[9] << 16;
    f.height = b[10] | b[11] << 8 | b[12] << 16;
    f.blocks.assign(b.begin() + 16, b.end());
    return f;
}

// The RGBA8 texels of an uncompressed KTX file as astcenc writes it: RGBA, or RGB (alpha 255)
// when the decoded image is opaque; rows as long as the image size says.
inline std::vector<uint8_t> read_ktx_rgba8(const std::filesystem::path& p, uint32_t* w = nullptr, uint32_t* h = nullptr) {
    const auto b = read_bytes(p);
    if (b.size() < 68) return {};
    auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
    const uint32_t width = u32(36), height = std::max(1u, u32(40));
    if (w) *w = width;
    if (h) *h = height;
    const uint32_t channels = u32(24) == 0x1907 ? 3 : u32(24) == 0x1908 ? 4 : 0;
    const size_t at = 64 + u32(60);
    const uint32_t size = u32(at);
    if (!channels || b.size() < at + 4 + size) return {};
    const size_t stride = size / height;
    std::vector<uint8_t> out(size_t(width) * height * 4, 255);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(&out[(size_t(y) * width + x) * 4], &b[at + 4 + y * stride + x * channels], channels);
    return out;
}

// Compresses an image with astcenc (-cl or -cs) and decompresses it again (-dl or -ds).
inline bool astcenc_round(const std::filesystem::path& image, const std::filesystem::path& astc,
                          const std::filesystem::path& ktx, const std::string& blocks, bool srgb,
                          const char* quality = "-fastest") {
    const std::string c = srgb ? "-cs" : "-cl", d = srgb ? "-ds" : "-dl";
    return run("astcenc " + c + " " + image.string() + " " + astc.string() + " " + blocks + " " + quality) == 0 &&
           run("astcenc " + d + " " + astc.string() + " " + ktx.string()) == 0;
}

inline double psnr(const uint8_t* a, const uint8_t* b, size_t texels, int channels) {
    double sse = 0;
    for (size_t i = 0; i < texels; ++i)
        for (int c = 0; c < channels; ++c) {
            const double d = double(a[i * 4 + c]) - double(b[i * 4 + c]);
            sse += d * d;
        }
    if (sse == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(texels) * channels / sse);
}

} // namespace astc_test
