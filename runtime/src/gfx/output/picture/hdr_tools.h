#pragma once
// Per-pixel tools for HDR pictures (decoding to linear BT.709 relative to paper white, a heat
// map of highlights, statistics) and the PFM writer of the HDR screenshots. Pure functions.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::gfx {

struct Rgbf {
    float r = 0, g = 0, b = 0;
};
struct Rgb8 {
    uint8_t r = 0, g = 0, b = 0;
};

// Pixel kinds: 0 A2B10G10R10 PQ, 1 A2R10G10B10 PQ, 2 scRGB RGBA16F, 3 8-bit sRGB.
Rgbf decode_relative(int kind, const uint8_t* pixel, float paper_white_nits);
Rgb8 heat_colour(float x);
float srgb_encode(float v);
float srgb_decode(float v);
float pq_to_nits(float v);
Rgbf bt2020_to_bt709(Rgbf c);
// IEEE half, except that a NaN gives 0 and an infinity 65504 (signs kept).
float half_to_float(uint16_t h);

struct HdrStatistics {
    double max_nits = 0, mean_nits = 0;
    double above_paper = 0, above_2x = 0, above_4x = 0; // fractions 0..1
};
std::string format_hdr_statistics(const HdrStatistics& s);

// Little-endian PFM ("PF", scale -1.0), rows from the last to the first.
bool write_pfm(const std::string& path, const std::vector<float>& rgb, uint32_t width, uint32_t height,
               float scale);

// Dumps an 8-bit grey image as a binary PGM into the [qorn] prompt_dump folder ("/" and " " in
// the name become "_"); nothing without that setting. False when the file could not be written.
bool write_pgm(const std::string& name, const uint8_t* pixels, uint32_t width, uint32_t height);
// The PGM bytes themselves: "P5\n<w> <h>\n255\n" and the pixels.
std::string pgm_bytes(const uint8_t* pixels, uint32_t width, uint32_t height);

} // namespace zelk::gfx
