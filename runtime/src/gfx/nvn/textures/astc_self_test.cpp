/*
 * Compares the GPU transcoder with CPU code before its results are relied on. Random ASTC blocks
 * go through both decoders and are compared byte by byte; then a generated image is encoded to BC7
 * and BC1, decoded on the CPU and measured against its source. The inputs come from fixed seeds,
 * so each run tests the same data. astc_gpu_self_test drives the other functions and separates a
 * wrong result from a test that could not run.
 */
#include "gfx/nvn/textures/astc_self_test.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc7_block.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zelk::nvn {
namespace {

// Neither side is a multiple of 4, so the last column and row of blocks are partly filled. The
// encoders must give 32x16 blocks, covering 128x64 texels.
constexpr uint32_t kImageW = 126, kImageH = 62;

struct DecodeCheck {
    uint32_t bw, bh;
    bool srgb;
};
const DecodeCheck kDecodeChecks[] = {{8, 8, false}, {8, 8, true},  {6, 6, false},
                                     {4, 4, true},  {5, 5, false}, {10, 10, false}};

struct EncodeCheck {
    const char* name;
    // The number run_sync takes to select the encoder.
    int kind;
    bool bc7;
    // The lowest signal-to-noise ratio accepted, in dB. For 8-bit samples 40 dB is a mean squared
    // error of about 6.5, and 30 dB about 65.
    double least_db;
};
const EncodeCheck kEncodeChecks[] = {{"BC7", 1, true, 40}, {"BC1", 2, false, 30}};

} // namespace

// The left 64 columns are opaque, with noisy gradients and, from row 32 down, hard-edged bands;
// the rest has an alpha ramp. Since 64 is a multiple of 4, no block mixes the two halves.
std::vector<uint8_t> self_test_image() {
    std::vector<uint8_t> img(size_t(kImageW) * kImageH * 4);
    uint32_t s = 12345;
    for (uint32_t y = 0; y < kImageH; ++y)
        for (uint32_t x = 0; x < kImageW; ++x) {
            s ^= s << 13;
            s ^= s >> 17;
            // Noise of 0 to 7, taken in the middle of the generator's step; moving this line
            // changes the image.
            const uint32_t d = s & 7;
            s ^= s << 5;
            uint8_t* p = &img[(size_t(y) * kImageW + x) * 4];
            const int ix = int(x), iy = int(y), id = int(d);
            if (x < 64) {
                p[3] = 255;
                if (y >= 32 && ((x / 3 + y / 5) & 4)) {
                    p[0] = uint8_t(200 - ix), p[1] = uint8_t(iy + 40), p[2] = 90;
                } else {
                    // Green is negative before the cast and wraps modulo 256: with no noise, row 0
                    // gives -36, stored as 220, and row 61 gives -219, stored as 37.
                    p[0] = uint8_t(id + 30 + 2 * ix), p[1] = uint8_t(id - 3 * iy - 36),
                    p[2] = uint8_t(100 + iy + ix);
                }
            } else {
                p[0] = uint8_t(250 - id), p[1] = uint8_t(id + ix + 56), p[2] = uint8_t(iy + 60);
                // At x = 64, y = 0 alpha is 0; at x = 100, y = 10 it is 154; at x = 125, y = 61
                // the sum 305 is capped at 255.
                p[3] = uint8_t(std::min(4 * ix + iy - 256, 255)); // the minimum on integers, then the byte
            }
        }
    return img;
}

// Returns 8192 blocks of 16 bytes. The seed depends on the block size, so each size gets its own
// repeatable data; it must not be 0, which this generator would never leave.
std::vector<uint8_t> self_test_random_blocks(uint32_t bw, uint32_t bh) {
    std::vector<uint8_t> data(8192 * 16);
    uint32_t s = (bw * 131 + bh) ^ 0x9e3779b9u;
    for (size_t i = 0; i < data.size(); i += 4) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        for (int b = 0; b < 4; ++b)
            data[i + b] = uint8_t(s >> (8 * b));
    }
    return data;
}

// Returns false for a wrong block count or a BC7 block that does not decode. A poor match still
// returns true, with the quality in db, and a lost opaque alpha only clears opaque.
bool self_test_encode_error(const std::vector<uint8_t>& blocks, const std::vector<uint8_t>& image, bool bc7,
                            double* db, bool* opaque) {
    const size_t bytes = bc7 ? 16 : 8;
    *opaque = true;
    *db = 99;
    if (blocks.size() != 32 * 16 * bytes) return false;
    // BC1 is measured on colour alone, BC7 on alpha as well.
    const int channels = bc7 ? 4 : 3;
    double sse = 0;
    for (uint32_t by = 0; by < 16; ++by)
        for (uint32_t bx = 0; bx < 32; ++bx) {
            uint8_t t[64];
            const uint8_t* b = &blocks[(by * 32 + bx) * bytes];
            if (bc7) {
                if (!bc7::decode_block(b, t)) return false;
            } else {
                bc7::decode_bc1_block(b, t);
            }
            bool source_opaque = true;
            for (int i = 0; i < 16; ++i) {
                // Texels beyond the image compare with its last column or row: x = 127 reads
                // column 125.
                const uint32_t x = std::min(bx * 4 + i % 4, kImageW - 1),
                               y = std::min(by * 4 + i / 4, kImageH - 1);
                const uint8_t* src = &image[(size_t(y) * kImageW + x) * 4];
                for (int c = 0; c < channels; ++c) {
                    const double d = double(t[i * 4 + c]) - double(src[c]);
                    sse += d * d;
                }
                source_opaque = source_opaque && src[3] == 255;
            }
            // A block whose source is fully opaque has to decode to alpha 255 exactly; even 254
            // counts, however small its share of the error.
            if (bc7 && source_opaque)
                for (int i = 0; i < 16; ++i)
                    if (t[i * 4 + 3] != 255) *opaque = false;
        }
    // Counts the samples of the padded 128x64 area, 32768 for BC7. A perfect match reports 99 and
    // avoids dividing by zero.
    const double n = 128.0 * 64.0 * channels;
    *db = sse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / sse);
    return true;
}

// conclusive tells two kinds of false apart: it stays true when the GPU gave a wrong result and
// becomes false when a check could not be run. Both output pointers may be null.
bool astc_gpu_self_test(AstcGpuBackend& backend, std::string* error, bool* conclusive) {
    if (conclusive) *conclusive = true;
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    auto not_run = [&](std::string text) {
        if (conclusive) *conclusive = false;
        return fail(std::move(text));
    };
    if (get_bool("nvn", "astc_gpu_fail_test", false)) return not_run("[nvn] astc_gpu_fail_test is set");

    for (const DecodeCheck& c : kDecodeChecks) {
        const uint32_t kind = c.srgb ? kTfAstcSrgb : kTfAstc;
        const auto random = self_test_random_blocks(c.bw, c.bh);
        // Lays the 8192 blocks out as 64 across and 128 down.
        const uint32_t rw = c.bw * 64, rh = c.bh * 128;
        std::vector<uint8_t> decoded(size_t(rw) * rh * 4);
        const AstcImageDesc all{kind, rw, rh, c.bw, c.bh};
        // Without a CPU reference there is nothing to compare, so this block size is skipped
        // rather than failed.
        if (astc_decode_cpu(&all, random.data(), random.size(), 1, decoded.data(), nullptr) != kTranscodeOk)
            continue;
        // Keep the blocks that decode without the error colour, in their order.
        std::vector<uint8_t> kept;
        for (uint32_t b = 0; b < 8192; ++b) {
            const uint32_t bx = b % 64, by = b / 64;
            bool error_colour = false;
            for (uint32_t y = 0; y < c.bh && !error_colour; ++y)
                for (uint32_t x = 0; x < c.bw && !error_colour; ++x) {
                    const uint8_t* p = &decoded[((size_t(by) * c.bh + y) * rw + bx * c.bw + x) * 4];
                    // Opaque magenta is taken as the error colour. One such texel drops the whole
                    // block, even if a valid block happened to contain it.
                    error_colour = p[0] == 255 && p[1] == 0 && p[2] == 255 && p[3] == 255;
                }
            if (!error_colour)
                kept.insert(kept.end(), random.begin() + b * 16, random.begin() + (b + 1) * 16);
        }
        // Whole rows of 16 blocks: 1000 kept blocks make 62 rows, and the last 8 blocks are cut
        // off by the resize.
        const uint32_t n = uint32_t(kept.size() / 16 / 16);
        if (n < 2) continue;
        kept.resize(size_t(n) * 16 * 16);
        // One texel short each way, so the last column and row of blocks are cut by the image
        // edge. With 8x8 blocks and 62 rows the image is 127x495.
        const uint32_t w = 16 * c.bw - 1, h = n * c.bh - 1;
        const size_t size = size_t(w) * h * 4;
        std::vector<uint8_t> ref(size);
        const AstcImageDesc d{kind, w, h, c.bw, c.bh};
        if (astc_decode_cpu(&d, kept.data(), kept.size(), 1, ref.data(), nullptr) != kTranscodeOk) continue;
        AstcGpuBackend::SyncResult gpu;
        // Mode 0 runs the decode without an encoder.
        if (!backend.run_sync(kept.data(), nullptr, w, h, c.bw, c.bh, c.srgb, 0, gpu) ||
            gpu.rgba.size() != size)
            return not_run("the decode could not be run");
        size_t differ = 0;
        int largest = 0;
        for (size_t i = 0; i < size; ++i) {
            const int diff = std::abs(int(gpu.rgba[i]) - int(ref[i]));
            if (diff) ++differ;
            largest = std::max(largest, diff);
        }
        const char* cs = c.srgb ? " sRGB" : "";
        // Allows for rounding: no byte may be off by more than 1, and at most one in fifty may
        // differ at all. For 127x495 that is 5029 of 251460 bytes.
        if (largest > 1 || differ > size / 50) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "the %ux%u%s decode differs from the CPU decoder in %zu of %zu bytes (largest "
                          "difference %d) over %u blocks",
                          c.bw, c.bh, cs, differ, size, largest, 16 * n);
            return fail(text);
        }
        log_message(LOG_INFO, "nvn.astcgpu",
                    "self-test: ASTC %ux%u%s decode of %u random blocks: %zu of %zu bytes differ from the "
                    "CPU decoder (largest difference %d)",
                    c.bw, c.bh, cs, 16 * n, differ, size, largest);
    }

    const auto image = self_test_image();
    for (const EncodeCheck& e : kEncodeChecks) {
        AstcGpuBackend::SyncResult out;
        // Passing pixels instead of blocks feeds the encoder directly, so a decoder difference
        // cannot affect this result.
        if (!backend.run_sync(nullptr, image.data(), kImageW, kImageH, 4, 4, false, e.kind, out))
            return not_run(std::string("the ") + e.name + " encode could not be run");
        double db = 99;
        bool opaque = true;
        const bool decodes = self_test_encode_error(out.blocks, image, e.bc7, &db, &opaque);
        if (!decodes) db = 99;
        // The alpha condition applies to BC7 only; the BC1 check rests on colour quality alone.
        if (decodes && db >= e.least_db && (!e.bc7 || opaque)) {
            log_message(LOG_INFO, "nvn.astcgpu",
                        "self-test: %s encode of a %ux%u image: %.1f dB against the source", e.name, kImageW,
                        kImageH, db);
            continue;
        }
        char text[200];
        std::snprintf(text, sizeof text,
                      "the %s encoder's blocks %s (%.1f dB against the source, at least %.0f expected%s)",
                      e.name, decodes ? "are too far from the source" : "do not decode", db, e.least_db,
                      e.bc7 && !opaque ? "; opaque blocks decode with alpha under 255" : "");
        return fail(text);
    }
    return true;
}

} // namespace zelk::nvn
