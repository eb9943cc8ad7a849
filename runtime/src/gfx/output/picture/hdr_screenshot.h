#pragma once
// Screenshots of HDR frames: the presented HDR10 or scRGB pixels decoded to linear BT.709 relative
// to paper white, then an sRGB PNG of the picture (highlights clipped at paper white), a heat
// map of the highlights (".hdrmap.png") and the linear values (".pfm"), plus statistics.
#include <cstdint>
#include <string>
#include <vector>

#include "gfx/output/picture/hdr_tools.h"

namespace zelk::gfx {

struct HdrShot {
    std::vector<uint8_t> srgb; // RGBA8, what the PNG holds
    std::vector<uint8_t> heat; // RGBA8 heat map
    std::vector<float> linear; // RGB floats, 1.0 = paper white
    HdrStatistics stats;
};

// kind: 0 A2B10G10R10 PQ, 1 A2R10G10B10 PQ, 2 scRGB RGBA16F.
HdrShot convert_hdr_screenshot(int kind, const uint8_t* pixels, uint32_t width, uint32_t height,
                               float paper_white_nits);
// The file beside a screenshot: "x.png" with `suffix` ".pfm" gives "x.pfm".
std::string hdr_side_file(const std::string& png_name, const char* suffix);

} // namespace zelk::gfx
