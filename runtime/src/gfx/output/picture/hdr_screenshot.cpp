/*
 * Turns a frame of HDR pixels into an sRGB picture, a heat map and linear floats in a single pass,
 * gathering brightness statistics on the way. Each pixel is decoded once to linear light where 1.0
 * is paper white, and the three outputs are derived from that value.
 */
#include "gfx/output/picture/hdr_screenshot.h"

#include <algorithm>
#include <cmath>

namespace zelk::gfx {

HdrShot convert_hdr_screenshot(int kind, const uint8_t* px, uint32_t w, uint32_t h, float paper) {
    HdrShot s;
    const size_t n = size_t(w) * h;
    // Rows are read tightly packed, so px must hold w * h * stride bytes.
    const size_t stride = kind == 2 ? 8 : 4;
    s.srgb.resize(n * 4);
    s.heat.resize(n * 4);
    s.linear.resize(n * 3);
    double sum = 0;
    size_t above1 = 0, above2 = 0, above4 = 0;
    auto q = [](float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    for (size_t i = 0; i < n; ++i) {
        const Rgbf c = decode_relative(kind, px + i * stride, paper);
        s.linear[i * 3] = c.r, s.linear[i * 3 + 1] = c.g, s.linear[i * 3 + 2] = c.b;
        uint8_t* o = &s.srgb[i * 4];
        o[0] = q(srgb_encode(c.r)), o[1] = q(srgb_encode(c.g)), o[2] = q(srgb_encode(c.b)), o[3] = 255;
        // Highlights are judged by the brightest channel, not by luminance, so a saturated colour
        // can count as above paper white while adding little to the mean.
        const float x = std::max({c.r, c.g, c.b});
        const Rgb8 hc = heat_colour(x);
        uint8_t* m = &s.heat[i * 4];
        m[0] = hc.r, m[1] = hc.g, m[2] = hc.b, m[3] = 255;
        const double nits = double(0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b) * paper;
        s.stats.max_nits = std::max(s.stats.max_nits, double(x) * paper);
        sum += nits;
        above1 += x > 1.0f;
        above2 += x > 2.0f;
        above4 += x > 4.0f;
    }
    // Zero pixels leave the statistics at 0 instead of dividing by zero.
    if (n) {
        s.stats.mean_nits = sum / double(n);
        s.stats.above_paper = double(above1) / double(n);
        s.stats.above_2x = double(above2) / double(n);
        s.stats.above_4x = double(above4) / double(n);
    }
    return s;
}

std::string hdr_side_file(const std::string& png, const char* suffix) {
    const bool has_png = png.size() >= 4 && png.compare(png.size() - 4, 4, ".png") == 0;
    return (has_png ? png.substr(0, png.size() - 4) : png) + suffix;
}

} // namespace zelk::gfx
