/*
 * Compresses RGBA texels to BC1 by searching for the two 565 endpoints whose palette gives the
 * least squared RGB error. encode_bc1_block proposes pairs from the bounding box, the principal
 * axis, least squares and single steps, and try_pair scores them against one Block that changes
 * only for a strictly better pair. Later steps start from that block's indices and endpoints, so
 * their order matters. encode_bc1_image splits the block rows among threads, which only read the
 * shared input and write separate parts of the output.
 */
#include "gfx/nvn/textures/bc1_encoder.h"

#include "kernel/host_sched_policy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace zelk::nvn {
namespace {

struct Rgb {
    int c[3];
};

// The top bits are repeated in the low ones so that the full range is reached: red 31 becomes 255,
// and red 16 becomes 128 | 4 = 132.
Rgb expand565(uint32_t v) {
    const int r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
    return {{(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)}};
}

uint32_t pack565(double r, double g, double b) {
    // Rounds to the nearest step and clamps, since fitted endpoints can lie below 0 or above 255.
    // Red 200 gives 200 x 31 / 255 = 24.3, stored as 24.
    auto q = [](double v, int max) {
        return uint32_t(std::clamp(int(std::lround(v * max / 255.0)), 0, max));
    };
    return q(r, 31) << 11 | q(g, 63) << 5 | q(b, 31);
}

// The palette as the format decodes it (the rounding of our check decoder, within 1 of GPUs).
void palette(uint32_t c0, uint32_t c1, Rgb pal[4]) {
    pal[0] = expand565(c0);
    pal[1] = expand565(c1);
    for (int k = 0; k < 3; ++k) {
        // The order of the endpoints selects the mode: c0 > c1 gives two blends at thirds,
        // anything else a midpoint and black. For 255 and 0 the thirds are 511 / 3 = 170 and 256 /
        // 3 = 85.
        if (c0 > c1) {
            pal[2].c[k] = (2 * pal[0].c[k] + pal[1].c[k] + 1) / 3;
            pal[3].c[k] = (pal[0].c[k] + 2 * pal[1].c[k] + 1) / 3;
        } else {
            pal[2].c[k] = (pal[0].c[k] + pal[1].c[k]) / 2;
            pal[3].c[k] = 0;
        }
    }
}

struct Block {
    uint32_t c0 = 0, c1 = 0, indices = 0;
    // Starts above any error a block can have, so the first pair tried is stored.
    int64_t error = INT64_MAX;
};

// Evaluates an endpoint pair in 4-colour order (c0 > c1) and, when allowed, in 3-colour order.
void try_pair(const Rgb px[16], uint32_t a, uint32_t b, bool three, Block& best) {
    auto eval = [&](uint32_t c0, uint32_t c1) {
        Rgb pal[4];
        palette(c0, c1, pal);
        int64_t err = 0;
        uint32_t idx = 0;
        for (int i = 0; i < 16; ++i) {
            int best_k = 0, best_d = INT32_MAX;
            for (int k = 0; k < 4; ++k) {
                int d = 0;
                for (int c = 0; c < 3; ++c)
                    d += (px[i].c[c] - pal[k].c[c]) * (px[i].c[c] - pal[k].c[c]);
                if (d < best_d) best_d = d, best_k = k;
            }
            err += best_d;
            idx |= uint32_t(best_k) << (2 * i);
            // The sum can only grow, so a pair that reaches the best error is dropped early. On a
            // tie the earlier pair stays, and an exact block is not replaced.
            if (err >= best.error) return;
        }
        best = {c0, c1, idx, err};
    };
    const uint32_t hi = std::max(a, b), lo = std::min(a, b);
    // Equal endpoints would select the 3-colour mode, so the second is lowered by 1 and index 0
    // still gives the wanted colour. At 0 there is nothing lower, and only the evaluation in
    // 3-colour order below stores a block, which is why it also runs for equal endpoints without
    // three.
    if (hi != lo)
        eval(hi, lo);
    else if (hi > 0)
        eval(hi, hi - 1); // equal endpoints have no 4-colour order: nudge one
    if (three || hi == lo) eval(lo, hi);
}

// Least-squares endpoints for the block's current indices (4-colour weights).
bool refine(const Rgb px[16], const Block& b, uint32_t* e0, uint32_t* e1) {
    // The weights below fit the 4-colour order only, so a block kept in 3-colour order is not
    // refined.
    if (b.c0 <= b.c1) return false;
    // The share of c0 in each palette entry: index 2 is two thirds c0, index 3 one third.
    static constexpr double kW[4] = {1.0, 0.0, 2.0 / 3, 1.0 / 3};
    double aa = 0, bb = 0, ab = 0, ax[3] = {}, bx[3] = {};
    for (int i = 0; i < 16; ++i) {
        const double w = kW[(b.indices >> (2 * i)) & 3], v = 1.0 - w;
        aa += w * w, bb += v * v, ab += w * v;
        for (int c = 0; c < 3; ++c)
            ax[c] += w * px[i].c[c], bx[c] += v * px[i].c[c];
    }
    // Solves the 2x2 normal equations, the same matrix for all channels. If all texels share one
    // index they cannot fix two endpoints and the determinant is 0: with index 0 throughout, aa =
    // 16 and bb = ab = 0.
    const double det = aa * bb - ab * ab;
    if (std::fabs(det) < 1e-9) return false;
    double p[3], q[3];
    for (int c = 0; c < 3; ++c) {
        p[c] = (ax[c] * bb - bx[c] * ab) / det;
        q[c] = (bx[c] * aa - ax[c] * ab) / det;
    }
    *e0 = pack565(p[0], p[1], p[2]);
    *e1 = pack565(q[0], q[1], q[2]);
    return true;
}

// The principal axis of the texels' colours (power iteration), and the extreme projections.
void principal_endpoints(const Rgb px[16], uint32_t* e0, uint32_t* e1) {
    double mean[3] = {};
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c)
            mean[c] += px[i].c[c] / 16.0;
    // Upper triangle of the symmetric covariance matrix, in the order RR, RG, RB, GG, GB, BB. It
    // is not divided by 16, because only its direction matters.
    double cov[6] = {};
    for (int i = 0; i < 16; ++i) {
        const double d[3] = {px[i].c[0] - mean[0], px[i].c[1] - mean[1], px[i].c[2] - mean[2]};
        cov[0] += d[0] * d[0], cov[1] += d[0] * d[1], cov[2] += d[0] * d[2];
        cov[3] += d[1] * d[1], cov[4] += d[1] * d[2], cov[5] += d[2] * d[2];
    }
    double axis[3] = {1, 1, 1};
    for (int it = 0; it < 8; ++it) {
        const double n[3] = {cov[0] * axis[0] + cov[1] * axis[1] + cov[2] * axis[2],
                             cov[1] * axis[0] + cov[3] * axis[1] + cov[4] * axis[2],
                             cov[2] * axis[0] + cov[4] * axis[1] + cov[5] * axis[2]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A flat block has zero covariance and would divide by zero below. The axis then keeps its
        // start value, and both endpoints come out as the mean.
        if (len < 1e-9) break;
        for (int c = 0; c < 3; ++c)
            axis[c] = n[c] / len;
    }
    double lo = 1e30, hi = -1e30;
    for (int i = 0; i < 16; ++i) {
        const double t = (px[i].c[0] - mean[0]) * axis[0] + (px[i].c[1] - mean[1]) * axis[1] +
                         (px[i].c[2] - mean[2]) * axis[2];
        lo = std::min(lo, t), hi = std::max(hi, t);
    }
    *e0 = pack565(mean[0] + hi * axis[0], mean[1] + hi * axis[1], mean[2] + hi * axis[2]);
    *e1 = pack565(mean[0] + lo * axis[0], mean[1] + lo * axis[1], mean[2] + lo * axis[2]);
}

// Moves of one step in one channel of one endpoint, kept while they lower the error.
void perturb(const Rgb px[16], bool three, int rounds, Block& best) {
    static constexpr uint32_t kShift[3] = {11, 5, 0}, kMax[3] = {31, 63, 31};
    for (int r = 0; r < rounds; ++r) {
        const int64_t before = best.error;
        for (int e = 0; e < 2; ++e)
            for (int c = 0; c < 3; ++c)
                for (int step : {-1, 1}) {
                    // Read again for each step, so a move that was kept is the base of the next.
                    // try_pair may have stored the pair the other way round, so v[0] need not be
                    // the same endpoint as a step before.
                    uint32_t v[2] = {best.c0, best.c1};
                    const int ch = int((v[e] >> kShift[c]) & kMax[c]) + step;
                    // A value out of range would spill into the neighbouring channel's bits.
                    if (ch < 0 || ch > int(kMax[c])) continue;
                    v[e] = (v[e] & ~(kMax[c] << kShift[c])) | (uint32_t(ch) << kShift[c]);
                    try_pair(px, v[0], v[1], three, best);
                }
        // A round without gain leaves best as it was, so another would only repeat the same tries.
        if (best.error == before) break;
    }
}

void write_block(const Block& b, uint8_t out[8]) {
    // The endpoints are little-endian and their order carries the mode, so they must not be
    // swapped here. Texel 0 has the lowest two bits of byte 4.
    out[0] = uint8_t(b.c0), out[1] = uint8_t(b.c0 >> 8), out[2] = uint8_t(b.c1), out[3] = uint8_t(b.c1 >> 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = uint8_t(b.indices >> (8 * i));
}

} // namespace

// The levels run one fixed sequence of steps, level n the first ones of it; every step keeps the
// best block so far, so a higher level never ends worse than a lower one.
void encode_bc1_block(const uint8_t rgba[64], int level, uint8_t out[8]) {
    level = std::clamp(level, 0, kBc1MaxLevel);
    Rgb px[16];
    for (int i = 0; i < 16; ++i)
        px[i] = {{rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]}};
    Block best;
    auto refine_once = [&](bool three) {
        uint32_t e0, e1;
        // The fitted endpoints are scored anew with their own indices, as rounding to 565 can make
        // them worse than the pair they came from.
        if (best.error && refine(px, best, &e0, &e1)) try_pair(px, e0, e1, three, best);
    };
    // 0: the bounding box's diagonal.
    int mn[3] = {255, 255, 255}, mx[3] = {0, 0, 0};
    for (const Rgb& p : px)
        for (int c = 0; c < 3; ++c)
            mn[c] = std::min(mn[c], p.c[c]), mx[c] = std::max(mx[c], p.c[c]);
    const uint32_t box0 = pack565(mx[0], mx[1], mx[2]), box1 = pack565(mn[0], mn[1], mn[2]);
    try_pair(px, box0, box1, false, best);
    // 1: the principal axis.
    uint32_t pca0 = box0, pca1 = box1;
    if (level >= 1 && best.error) {
        principal_endpoints(px, &pca0, &pca1);
        try_pair(px, pca0, pca1, false, best);
    }
    // 2: a least-squares pass.
    if (level >= 2) refine_once(false);
    // 3: the 3-colour order (and its black entry) for every candidate so far.
    if (level >= 3 && best.error) {
        // A copy, because the two calls before its use may replace best.
        const Block kept = best;
        try_pair(px, box0, box1, true, best);
        try_pair(px, pca0, pca1, true, best);
        try_pair(px, kept.c0, kept.c1, true, best);
    }
    // 4 and 5: more least-squares passes.
    for (int l = 4; l <= std::min(level, 5); ++l)
        refine_once(true);
    // 6 to 18: one more round of greedy endpoint steps each.
    if (level >= 6 && best.error) perturb(px, true, level - 5, best);
    // best holds a real pair at any level, because the first try_pair stores one.
    write_block(best, out);
}

void solid_bc1_block(const uint8_t rgba[4], uint8_t out[8]) {
    uint8_t texels[64];
    for (int i = 0; i < 16; ++i)
        std::memcpy(texels + i * 4, rgba, 4);
    // Uses the full search, so the stored endpoints may differ: white becomes 0xFFFF and 0xFFFE
    // with index 0 throughout, which decodes exactly.
    encode_bc1_block(texels, kBc1MaxLevel, out);
}

int bc1_image_threads(uint32_t width, uint32_t height, int threads, unsigned hardware) {
    if (threads == 1) return 1;
    const int limit = std::min(int(std::max(hardware, 1u)), 8);
    // Zero, negative and too large requests all mean the limit.
    const int wanted = threads > 1 && threads < limit ? threads : limit;
    const uint64_t blocks = uint64_t((width + 3) / 4) * ((height + 3) / 4);
    // Small images stay on the caller: 256 x 256 has 4096 blocks and gets 1 thread, 512 x 512 has
    // 16384 and gets at most 4.
    const int by_blocks = int(std::max<uint64_t>(blocks / 4096, 1));
    return std::max(1, std::min(wanted, by_blocks));
}

bool encode_bc1_image(uint32_t width, uint32_t height, const uint8_t* rgba, int level, uint8_t* out,
                      size_t out_len, int threads) {
    if (!rgba || !out || !width || !height) return false;
    const uint32_t bx = (width + 3) / 4, by = (height + 3) / 4;
    if (out_len < size_t(bx) * by * 8) return false;
    auto rows = [&](uint32_t first, uint32_t end) {
        uint8_t texels[64];
        for (uint32_t y = first; y < end; ++y)
            for (uint32_t x = 0; x < bx; ++x) {
                for (uint32_t i = 0; i < 16; ++i) {
                    const uint32_t sx = std::min(x * 4 + i % 4, width - 1),
                                   sy = std::min(y * 4 + i / 4, height - 1);
                    std::memcpy(texels + i * 4, rgba + (size_t(sy) * width + sx) * 4, 4);
                }
                encode_bc1_block(texels, level, out + (size_t(y) * bx + x) * 8);
            }
    };
    const int n = bc1_image_threads(width, height, threads, kernel::hardware_threads());
    if (n <= 1) {
        rows(0, by);
        return true;
    }
    // Rounded up so that no row is left over: 10 block rows on 4 threads make slices of 3, 3, 3
    // and 1. With few rows, fewer than n slices may result.
    const uint32_t slice = (by + uint32_t(n) - 1) / uint32_t(n);
    std::vector<std::thread> pool;
    for (uint32_t first = slice; first < by; first += slice)
        pool.emplace_back(rows, first, std::min(by, first + slice));
    // The caller does the first slice itself once the others have started. The joins must follow
    // before returning, since rows refers to locals of this function.
    rows(0, std::min(by, slice));
    for (std::thread& t : pool)
        t.join();
    return true;
}

} // namespace zelk::nvn
