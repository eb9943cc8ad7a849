/*
 * Supplies what surrounds the BC7 block encoders: effort presets, partition tables, the choice
 * between the AVX2 and x86-64 builds, and small decoders for BC7 and BC1. encode_blocks follows
 * uses_avx2, whose answer is fixed on its first call. decode_block reads a block's fields through
 * one BitReader, so the order of its reads is the block's layout and must not change. force_opaque
 * edits finished blocks in place at bit positions that have to agree with that layout.
 */
#include "gfx/nvn/textures/bc7_block.h"

#include "platform/process.h"

#include <algorithm>
#include <cstring>

namespace zelk::nvn::bc7 {

// Bit i of an entry is the subset, 0 or 1, of texel i.
const uint16_t kPartitions2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22,
};
// For the same partition number, the texel of subset 1 whose index is stored with one bit less;
// for subset 0 that is texel 0.
const uint8_t kAnchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2, 8,  2, 2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2, 15,
};

Preset preset(int level, bool opaque) {
    // refine, partitions, mode 3, mode 5 for alpha blocks, mode 7, modes 4 and 5 rotated, mode 6
    static const Preset kTable[kPresetCount] = {
        {0, 1, false, false, false, false, true}, {1, 4, false, true, true, false, true},
        {1, 8, true, true, true, true, true},     {2, 16, true, true, true, true, true},
        {2, 32, true, true, true, true, true},    {3, 64, true, true, true, true, true},
        {4, 64, true, true, true, true, true},
    };
    Preset p = kTable[std::clamp(level, 0, kPresetCount - 1)];
    // The opaque variant differs from the full one only in these three switches; the refinement
    // and partition effort stay the same.
    if (opaque) p.allow_mode6 = false, p.mode7 = false, p.separate_alpha = false;
    return p;
}

namespace {

// Reads fields from the lowest bit of each byte upwards, across byte borders. Nothing checks the
// end, so the widths read must add up to no more than 128 bits.
struct BitReader {
    const uint8_t* in;
    int pos = 0;
    // A width of 0 returns 0 and does not move, so fields a mode lacks can be read without a test.
    uint32_t get(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++pos)
            v |= uint32_t((in[pos >> 3] >> (pos & 7)) & 1) << i;
        return v;
    }
};

// Field widths per mode, which together with the mode prefix fill 128 bits. Mode 6: 7 prefix, 42
// colour, 14 alpha and 2 p-bits, then 63 index bits.
struct DecodeMode {
    int subsets, partition_bits, rotation_bits, selector_bits, colour_bits, alpha_bits, endpoint_pbits,
        shared_pbits, index_bits, index2_bits;
};
const DecodeMode kDecode[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};
const int kW2[4] = {0, 21, 43, 64};
const int kW3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const int kW4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
const int* weights(int bits) {
    return bits == 2 ? kW2 : bits == 3 ? kW3 : kW4;
}
// Repeats the top bits in the low ones: 16 in 5 bits becomes 128 | 4 = 132. The second shift needs
// at least 4 bits.
int expand(int v, int bits) {
    return bits >= 8 ? v : (v << (8 - bits)) | (v >> (2 * bits - 8));
}

} // namespace

// The mode is the position of the lowest set bit, so only byte 0 matters; if that is 0 the block
// has no valid mode.
int block_mode(const uint8_t block[16]) {
    for (int m = 0; m < 8; ++m)
        if (block[0] & (1u << m)) return m;
    return -1;
}

bool decode_block(const uint8_t block[16], uint8_t out[64]) {
    const int mode = block_mode(block);
    if (mode < 0 || mode == 0 || mode == 2) return false; // no three-subset tables here
    const DecodeMode& m = kDecode[mode];
    BitReader br{block, mode + 1};
    const int partition = int(br.get(m.partition_bits));
    const int rotation = int(br.get(m.rotation_bits));
    const int selector = int(br.get(m.selector_bits));
    const int ends = m.subsets * 2;
    int e[4][4] = {};
    // Endpoints are stored channel by channel, all reds first, not endpoint by endpoint.
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < ends; ++k)
            e[k][c] = int(br.get(m.colour_bits));
    for (int k = 0; k < ends; ++k)
        e[k][3] = m.alpha_bits ? int(br.get(m.alpha_bits)) : 255;
    int p[4] = {};
    // A p-bit is an extra lowest bit for the channels of an endpoint. Some modes store one per
    // endpoint; mode 1 shares one between both ends of a subset.
    for (int k = 0; k < ends && m.endpoint_pbits; ++k)
        p[k] = int(br.get(1));
    for (int s = 0; s < m.subsets && m.shared_pbits; ++s)
        p[2 * s] = p[2 * s + 1] = int(br.get(1));
    const bool pbits = m.endpoint_pbits || m.shared_pbits;
    for (int k = 0; k < ends; ++k) {
        for (int c = 0; c < 3; ++c)
            e[k][c] =
                pbits ? expand((e[k][c] << 1) | p[k], m.colour_bits + 1) : expand(e[k][c], m.colour_bits);
        if (m.alpha_bits)
            e[k][3] = pbits ? expand((e[k][3] << 1) | p[k], m.alpha_bits + 1) : expand(e[k][3], m.alpha_bits);
    }
    const uint16_t mask = m.subsets == 2 ? kPartitions2[partition] : 0;
    const int anchor1 = m.subsets == 2 ? kAnchor2[partition] : -1;
    int idx[16], idx2[16] = {};
    // Anchor texels leave out the top bit of their index, which is taken as 0. With one subset,
    // anchor1 is -1 and only texel 0 is short.
    for (int i = 0; i < 16; ++i)
        idx[i] = int(br.get((i == 0 || i == anchor1) ? m.index_bits - 1 : m.index_bits));
    for (int i = 0; i < 16 && m.index2_bits; ++i)
        idx2[i] = int(br.get(i == 0 ? m.index2_bits - 1 : m.index2_bits));
    for (int i = 0; i < 16; ++i) {
        const int s = (mask >> i) & 1;
        const int* e0 = e[2 * s];
        const int* e1 = e[2 * s + 1];
        int colour_w, alpha_w;
        // Modes 4 and 5 have separate indices for colour and alpha. The selector swaps them, so in
        // mode 4 the colour gets the 3-bit set and alpha the 2-bit one.
        if (!m.index2_bits) {
            colour_w = alpha_w = weights(m.index_bits)[idx[i]];
        } else if (!selector) {
            colour_w = weights(m.index_bits)[idx[i]];
            alpha_w = weights(m.index2_bits)[idx2[i]];
        } else {
            colour_w = weights(m.index2_bits)[idx2[i]];
            alpha_w = weights(m.index_bits)[idx[i]];
        }
        uint8_t* t = out + i * 4;
        // Weights are in 64ths and 32 rounds to nearest: from 0 to 255 at weight 21, (5355 + 32)
        // >> 6 = 84.
        for (int c = 0; c < 3; ++c)
            t[c] = uint8_t(((64 - colour_w) * e0[c] + colour_w * e1[c] + 32) >> 6);
        t[3] = uint8_t(((64 - alpha_w) * e0[3] + alpha_w * e1[3] + 32) >> 6);
        // Must come after interpolation, as the rotated channel was blended with the alpha weight.
        if (rotation) std::swap(t[3], t[rotation - 1]);
    }
    return true;
}

void decode_bc1_block(const uint8_t block[8], uint8_t out[64]) {
    const uint32_t c0 = block[0] | block[1] << 8, c1 = block[2] | block[3] << 8;
    auto rgb = [](uint32_t c, int* o) {
        const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
        o[0] = (r << 3) | (r >> 2);
        o[1] = (g << 2) | (g >> 4);
        o[2] = (b << 3) | (b >> 2);
    };
    int pal[4][3];
    rgb(c0, pal[0]);
    rgb(c1, pal[1]);
    for (int c = 0; c < 3; ++c) {
        // The same rounding as palette in the BC1 encoder, so the error measured there matches
        // this output. The black entry also decodes with alpha 255.
        if (c0 > c1) {
            pal[2][c] = (2 * pal[0][c] + pal[1][c] + 1) / 3;
            pal[3][c] = (pal[0][c] + 2 * pal[1][c] + 1) / 3;
        } else {
            pal[2][c] = (pal[0][c] + pal[1][c]) / 2;
            pal[3][c] = 0;
        }
    }
    const uint32_t bits =
        uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 | uint32_t(block[7]) << 24;
    for (int i = 0; i < 16; ++i) {
        const int k = (bits >> (2 * i)) & 3;
        for (int c = 0; c < 3; ++c)
            out[i * 4 + c] = uint8_t(pal[k][c]);
        out[i * 4 + 3] = 255;
    }
}

namespace {
void set_bits(uint8_t block[16], int first, int count) {
    for (int b = first; b < first + count; ++b)
        block[b >> 3] |= uint8_t(1u << (b & 7));
}
} // namespace

void force_opaque(uint8_t block[16]) {
    const int mode = block_mode(block);
    if (mode == 6) {
        // With all bits set, an endpoint is 127 x 2 + 1 = 255. The p-bits are shared with the
        // colours, so these may rise by a step too.
        set_bits(block, 49, 14); // both 7-bit alpha endpoints
        set_bits(block, 63, 2);  // both p-bits
        return;
    }
    // Modes 0 to 3 store no alpha and decode to 255 already; a mode 7 block also comes back
    // unchanged.
    if (mode != 4 && mode != 5) return;
    // Mode 4: rotation at bit 5, R/G/B endpoints 5 bits from bit 8, alpha 6 bits from bit 38.
    // Mode 5: rotation at bit 6, R/G/B endpoints 7 bits from bit 8, alpha 8 bits from bit 50
    // (its second endpoint spills into the block's second half).
    const int colour_bits = mode == 4 ? 5 : 7;
    const int alpha_bits = mode == 4 ? 6 : 8;
    // The rotation field directly follows the mode prefix, which is mode + 1 bits long.
    const int rotation = (block[0] >> (mode + 1)) & 3;
    if (rotation == 0) {
        set_bits(block, 8 + 6 * colour_bits, 2 * alpha_bits);
    } else {
        // The channel the rotation swaps with alpha holds the alpha after decoding.
        set_bits(block, 8 + (rotation - 1) * 2 * colour_bits, 2 * colour_bits);
    }
}

bool uses_avx2() {
    // Evaluated once per process, so a later change of the environment variable has no effect.
    // Both AVX2 and FMA must be present for the AVX2 build.
    static const bool avx2 = [] {
        const auto force = platform::get_env("ZELK_BC7_X86_64");
        if (force && !force->empty() && *force != "0") return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return avx2;
}

const char* build_name() {
    return uses_avx2() ? "our BC7 encoder (AVX2 build)" : "our BC7 encoder (x86-64 build)";
}

void encode_blocks(const uint8_t* texels, size_t count, const Preset& p, uint8_t* out) {
    // The AVX2 build may run only after this check, as its instructions would fault on a processor
    // without them.
    if (uses_avx2())
        avx2::encode_blocks(texels, count, p, out);
    else
        x86_64::encode_blocks(texels, count, p, out);
}

} // namespace zelk::nvn::bc7
