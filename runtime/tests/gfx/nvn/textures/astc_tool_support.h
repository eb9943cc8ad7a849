#pragma once
// The outside references of the ASTC tests: images drawn by tools/astc_test_images.py,
// compressed and decompressed by the astcenc program, and read back from its files.
#include "platform/process.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

inline int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Per process (runs of the same test in other build folders share the temporary folder), and
// removed when the process ends.
inline std::filesystem::path scratch(const char* name) {
    struct Made {
        std::vector<std::filesystem::path> dirs;
        ~Made() {
            std::error_code ec;
            for (const auto& d : dirs)
                std::filesystem::remove_all(d, ec);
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
    for (const auto& s : sizes)
        cmd += " " + s;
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
inline std::vector<uint8_t> read_ktx_rgba8(const std::filesystem::path& p, uint32_t* w = nullptr,
                                           uint32_t* h = nullptr) {
    const auto b = read_bytes(p);
    if (b.size() < 68) return {};
    auto u32 = [&](size_t o) {
        uint32_t v;
        std::memcpy(&v, b.data() + o, 4);
        return v;
    };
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
    return run("astcenc " + c + " " + image.string() + " " + astc.string() + " " + blocks + " " + quality) ==
               0 &&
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

// One of ImageMagick's built-in images ("wizard:", ...) as RGBA8, drawn into dir.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

inline Image magick(const std::string& name, const std::filesystem::path& dir) {
    Image img;
    const auto raw = dir / (name.substr(0, name.size() - 1) + ".rgba");
    const std::string size_file = (dir / "size.txt").string();
    if (std::system(("identify -format '%w %h' " + name + " > " + size_file + " 2>/dev/null").c_str()) != 0)
        return img;
    if (std::FILE* f = std::fopen(size_file.c_str(), "r")) {
        if (std::fscanf(f, "%u %u", &img.width, &img.height) != 2) img.width = img.height = 0;
        std::fclose(f);
    }
    if (astc_test::run("convert " + name + " -alpha off -depth 8 rgba:" + raw.string()) != 0) return {};
    img.rgba = astc_test::read_bytes(raw);
    if (img.rgba.size() != size_t(img.width) * img.height * 4) return {};
    return img;
}

inline double psnr_rgb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
        ++n;
    }
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Our BC1 encoder's PSNR floors over ImageMagick's images at levels 0, 5, 10 and 18.
struct Bc1Floor {
    const char* name;
    double floor[4];
};
inline constexpr int kBc1Levels[4] = {0, 5, 10, 18};
inline constexpr Bc1Floor kBc1Floors[] = {{"wizard:", {32.5, 34.5, 34.7, 34.7}},
                                          {"rose:", {25.8, 29.0, 29.1, 29.1}},
                                          {"logo:", {31.3, 36.3, 36.4, 36.4}}};

} // namespace astc_test
