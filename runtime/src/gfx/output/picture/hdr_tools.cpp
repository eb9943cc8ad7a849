/*
 * Converts HDR and sRGB pixels to linear light, colours highlights for a heat map, and writes PFM
 * and PGM images. decode_relative handles one whole pixel: it unpacks the bits, undoes the
 * encoding and scales so that 1.0 is paper white. The functions share no state, and only write_pgm
 * reads the configuration.
 */
#include "gfx/output/picture/hdr_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/config.h"

namespace zelk::gfx {

// Inverse of the PQ curve of SMPTE ST 2084; an input of 1 gives 10000 nits. The max keeps the base
// of the outer power from going negative near black, which would give NaN.
float pq_to_nits(float v) {
    constexpr double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    const double e = std::pow(std::clamp(double(v), 0.0, 1.0), 1.0 / m2);
    const double y = std::pow(std::max(e - c1, 0.0) / (c2 - c3 * e), 1.0 / m1);
    return float(y * 10000.0);
}

// Each row sums to about 1, so greys keep their value. Colours outside BT.709 come out with
// negative channels, which are not clipped here.
Rgbf bt2020_to_bt709(Rgbf c) {
    return {1.660491f * c.r - 0.587641f * c.g - 0.07285f * c.b,
            -0.12455f * c.r + 1.1329f * c.g - 0.008349f * c.b,
            -0.018151f * c.r - 0.100579f * c.g + 1.11873f * c.b};
}

float srgb_encode(float v) {
    v = std::max(v, 0.0f);
    return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}
float srgb_decode(float v) {
    v = std::max(v, 0.0f);
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

// 0x3C00 has exponent 15 and mantissa 0, so it gives 1024 * 2^(15 - 25) = 1. Exponent 0 has no
// implied leading bit, hence its own case.
float half_to_float(uint16_t h) {
    const float sign = (h & 0x8000u) ? -1.0f : 1.0f;
    const uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    if (exp == 31) return mant ? 0.0f * sign : 65504.0f * sign;
    if (exp == 0) return sign * std::ldexp(float(mant), -24);
    return sign * std::ldexp(float(mant | 0x400), int(exp) - 25);
}

Rgbf decode_relative(int kind, const uint8_t* p, float paper) {
    if (kind == 0 || kind == 1) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        // The two 10-bit layouts differ in whether red sits in the low or the high bits; the two
        // alpha bits are dropped.
        const uint32_t lo = v & 1023, g = v >> 10 & 1023, hi = v >> 20 & 1023;
        const uint32_t r = kind == 0 ? lo : hi, b = kind == 0 ? hi : lo;
        Rgbf c{pq_to_nits(r / 1023.0f) / paper, pq_to_nits(g / 1023.0f) / paper,
               pq_to_nits(b / 1023.0f) / paper};
        return bt2020_to_bt709(c);
    }
    if (kind == 2) {
        // In scRGB 1.0 means 80 nits, so with paper white at 200 a stored 2.5 decodes to 1.0.
        uint16_t h[3];
        std::memcpy(h, p, 6);
        return {half_to_float(h[0]) * 80.0f / paper, half_to_float(h[1]) * 80.0f / paper,
                half_to_float(h[2]) * 80.0f / paper};
    }
    // Here 255 already stands for paper white, so paper is not used.
    return {srgb_decode(p[0] / 255.0f), srgb_decode(p[1] / 255.0f), srgb_decode(p[2] / 255.0f)};
}

Rgb8 heat_colour(float x) {
    auto q = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    if (x <= 0.25f) return {q(x * 256.0), q(x * 256.0), q(x * 256.0)};
    if (x <= 1.0f) {
        const uint8_t g = q(64.0 + (x - 0.25) / 0.75 * 191.0);
        return {g, g, g};
    }
    if (x <= 2.0f) return {255, q(255.0 - 95.0 * (x - 1.0)), 0};
    if (x <= 4.0f) return {255, q(160.0 - 80.0 * (x - 2.0)), 0};
    return {255, 0, 255};
}

std::string format_hdr_statistics(const HdrStatistics& s) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "max_nits=%.1f mean_nits=%.1f above_paper=%.2f%% above_2x=%.2f%% above_4x=%.2f%%",
                  s.max_nits, s.mean_nits, s.above_paper * 100.0, s.above_2x * 100.0, s.above_4x * 100.0);
    return text;
}

bool write_pfm(const std::string& path, const std::vector<float>& rgb, uint32_t width, uint32_t height,
               float scale) {
    if (!width || !height || rgb.size() != size_t(width) * height * 3) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    char header[64];
    const int n = std::snprintf(header, sizeof header, "PF\n%u %u\n-1.0\n", width, height);
    out.write(header, n);
    std::vector<uint8_t> row(size_t(width) * 12);
    // PFM stores the bottom row first. The test runs before the decrement takes effect in the
    // body, so the unsigned y covers height - 1 down to 0 and stops.
    for (uint32_t y = height; y-- > 0;) {
        for (size_t i = 0; i < size_t(width) * 3; ++i) {
            const float v = rgb[size_t(y) * width * 3 + i] * scale;
            uint32_t u;
            std::memcpy(&u, &v, 4);
            for (int b = 0; b < 4; ++b)
                row[i * 4 + b] = uint8_t(u >> (8 * b));
        }
        out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
    }
    // Closing flushes the buffer, so a late write error still shows in the returned result.
    out.close();
    return bool(out);
}

std::string pgm_bytes(const uint8_t* pixels, uint32_t width, uint32_t height) {
    std::string out = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    if (pixels) out.append(reinterpret_cast<const char*>(pixels), size_t(width) * height);
    return out;
}

bool write_pgm(const std::string& name, const uint8_t* pixels, uint32_t width, uint32_t height) {
    const std::string folder = get_string("qorn", "prompt_dump", "");
    if (folder.empty() || !pixels) return false;
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '_');
    std::replace(file.begin(), file.end(), ' ', '_');
    std::ofstream out(folder + "/" + file + ".pgm", std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const std::string bytes = pgm_bytes(pixels, width, height);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    return bool(out);
}

} // namespace zelk::gfx
