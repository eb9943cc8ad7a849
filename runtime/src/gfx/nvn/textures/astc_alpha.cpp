/*
 * Decides from compressed ASTC blocks whether a texture needs alpha, without decoding a texel.
 * astc_has_alpha walks the blocks and stops at the first that astc_block_has_alpha reports, which
 * in turn judges the endpoints found by astc_alpha_endpoints. The extraction must go in order: the
 * block mode gives the size of the weights, this and the endpoint modes give the space left for
 * colours, and that space fixes the range the endpoints are stored in. Weights are measured but
 * not read, so a block can count as having alpha although no texel uses its translucent endpoint.
 */
#include "gfx/nvn/textures/astc_alpha.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zelk::nvn {
namespace {

// The block as a 128-bit little-endian number.
struct Bits {
    uint64_t lo = 0, hi = 0;
    // Needs 16 readable bytes; memcpy lets them sit at any alignment.
    explicit Bits(const uint8_t* b) {
        std::memcpy(&lo, b, 8);
        std::memcpy(&hi, b + 8, 8);
    }
    // Joins the two halves when a field crosses bit 64. A start of 0 or of 64 and above is handled
    // apart, because shifting a 64-bit value by 64 is undefined.
    uint32_t at(uint32_t start, uint32_t count) const {
        if (!count) return 0;
        const uint64_t low = start >= 64 ? 0 : lo >> start;
        const uint64_t high = start >= 64 ? hi >> (start - 64) : start ? hi << (64 - start) : 0;
        return uint32_t((low | high) & ((1ull << count) - 1));
    }
};

// The integer-sequence encodings, from 2 levels to 256: trits, quints and plain bits.
struct Range {
    // Equals 2^bits, times 3 with a trit or 5 with a quint: 48 is 3 * 16. No range has both.
    uint16_t levels;
    uint8_t trits, quints, bits;
};
// The ascending order matters: weight ranges index the first twelve entries directly, and the
// colour range is found by searching down from the end.
constexpr Range kRanges[] = {{2, 0, 0, 1},  {3, 1, 0, 0},  {4, 0, 0, 2},   {5, 0, 1, 0},   {6, 1, 0, 1},
                             {8, 0, 0, 3},  {10, 0, 1, 1}, {12, 1, 0, 2},  {16, 0, 0, 4},  {20, 0, 1, 2},
                             {24, 1, 0, 3}, {32, 0, 0, 5}, {40, 0, 1, 3},  {48, 1, 0, 4},  {64, 0, 0, 6},
                             {80, 0, 1, 4}, {96, 1, 0, 5}, {128, 0, 0, 7}, {160, 0, 1, 5}, {192, 1, 0, 6},
                             {256, 0, 0, 8}};
constexpr int kFirstColourRange = 4; // 6 levels

// Five trits share 8 bits and three quints share 7, rounded up for a partial group. Eight values
// of 192 levels take 6 * 8 + 13 = 61 bits.
uint32_t sequence_bits(uint32_t count, const Range& r) {
    return r.bits * count + (r.trits ? (8 * count + 4) / 5 : 0) + (r.quints ? (7 * count + 2) / 3 : 0);
}

struct Mode {
    uint32_t grid_w = 0, grid_h = 0, weight_range = 0;
    bool dual = false;
};

// The 11-bit block mode of a 2D block; false for a reserved mode.
bool decode_block_mode(uint32_t m, Mode& out) {
    const uint32_t a = (m >> 5) & 3;
    uint32_t h = (m >> 9) & 1, d = (m >> 10) & 1, r = (m >> 4) & 1;
    if (m & 3) {
        // The two bits tested above are also the high bits of r, so r is at least 2 here, as it is
        // in the other branch, and r - 2 below can't wrap.
        r |= (m & 3) << 1;
        const uint32_t b = (m >> 7) & 3;
        switch ((m >> 2) & 3) {
        case 0:
            out.grid_w = b + 4, out.grid_h = a + 2;
            break;
        case 1:
            out.grid_w = b + 8, out.grid_h = a + 2;
            break;
        case 2:
            out.grid_w = a + 2, out.grid_h = b + 8;
            break;
        default:
            if (m & 0x100)
                out.grid_w = (b & 1) + 2, out.grid_h = a + 2;
            else
                out.grid_w = a + 2, out.grid_h = (b & 1) + 6;
        }
    } else {
        if (((m >> 2) & 3) == 0) return false;
        r |= ((m >> 2) & 3) << 1;
        const uint32_t b = (m >> 9) & 3;
        switch ((m >> 7) & 3) {
        case 0:
            out.grid_w = 12, out.grid_h = a + 2;
            break;
        case 1:
            out.grid_w = a + 2, out.grid_h = 12;
            break;
        case 2:
            // Bits 9 and 10 hold the height in this layout, so the dual-plane and high-range flags
            // that normally live there are forced to zero.
            out.grid_w = a + 6, out.grid_h = b + 6, d = 0, h = 0;
            break;
        default:
            if (a == 0)
                out.grid_w = 6, out.grid_h = 10;
            else if (a == 1)
                out.grid_w = 10, out.grid_h = 6;
            else
                return false;
        }
    }
    // Gives 0 to 11, an index into kRanges from 2 to 32 levels.
    out.weight_range = (r - 2) + 6 * h;
    out.dual = d != 0;
    return true;
}

// Reads `count` values of range `r` from bit `start` (the sequence is zero past its end).
void read_sequence(const Bits& bits, uint32_t start, uint32_t count, const Range& r, uint32_t* out) {
    // A last group with fewer than five trits or three quints is cut short in the block. Bits past
    // this end belong to other fields, so take() returns zeros for them while the unpacking still
    // works on a full group.
    const uint32_t end = start + sequence_bits(count, r);
    uint32_t pos = start;
    auto take = [&](uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++pos)
            if (pos < end && pos < 128) v |= uint32_t(bits.at(pos, 1)) << i;
        return v;
    };
    const uint32_t n = r.bits;
    if (r.trits) {
        // The packed trit bits are interleaved with the plain bits: after each value's own n bits
        // come this many bits of the shared byte. The running totals 2, 4, 5, 7, 8 match the
        // rounding in sequence_bits.
        static constexpr uint8_t kTritBits[5] = {2, 2, 1, 2, 1};
        for (uint32_t g = 0; g < count; g += 5) {
            uint32_t m[5], t = 0, shift = 0;
            for (int j = 0; j < 5; ++j) {
                m[j] = take(n);
                t |= take(kTritBits[j]) << shift;
                shift += kTritBits[j];
            }
            uint32_t c, t3, t4, digits[5];
            // Three set bits here mean that the last two trits are both 2, and the bits of c are
            // then gathered from both ends of the byte. For t = 0x1C, c is 0 and the digits are 0,
            // 0, 0, 2, 2.
            if (((t >> 2) & 7) == 7) {
                c = (((t >> 5) & 7) << 2) | (t & 3), t4 = t3 = 2;
            } else {
                c = t & 0x1F;
                if (((t >> 5) & 3) == 3)
                    t4 = 2, t3 = (t >> 7) & 1;
                else
                    t4 = (t >> 7) & 1, t3 = (t >> 5) & 3;
            }
            const uint32_t c0 = c & 1, c1 = (c >> 1) & 1, c2 = (c >> 2) & 1, c3 = (c >> 3) & 1,
                           c4 = (c >> 4) & 1;
            if ((c & 3) == 3)
                digits[2] = 2, digits[1] = c4, digits[0] = (c3 << 1) | (c2 & ~c3 & 1);
            else if (((c >> 2) & 3) == 3)
                digits[2] = 2, digits[1] = 2, digits[0] = c & 3;
            else
                digits[2] = c4, digits[1] = (c >> 2) & 3, digits[0] = (c1 << 1) | (c0 & ~c1 & 1);
            digits[3] = t3, digits[4] = t4;
            for (uint32_t j = 0; j < 5 && g + j < count; ++j)
                out[g + j] = (digits[j] << n) | m[j];
        }
    } else if (r.quints) {
        static constexpr uint8_t kQuintBits[3] = {3, 2, 2};
        for (uint32_t g = 0; g < count; g += 3) {
            uint32_t m[3], q = 0, shift = 0;
            for (int j = 0; j < 3; ++j) {
                m[j] = take(n);
                q |= take(kQuintBits[j]) << shift;
                shift += kQuintBits[j];
            }
            uint32_t digits[3];
            const uint32_t q0 = q & 1, q3 = (q >> 3) & 1, q4 = (q >> 4) & 1;
            // This pattern marks the first two quints as both 4: q = 6 gives the digits 4, 4, 0.
            // Otherwise a 4 is flagged separately, for the third quint just below and for the
            // second by the low bits of c being 5.
            if (((q >> 1) & 3) == 3 && ((q >> 5) & 3) == 0) {
                digits[2] = (q0 << 2) | ((q4 & ~q0 & 1) << 1) | (q3 & ~q0 & 1), digits[1] = digits[0] = 4;
            } else {
                uint32_t c;
                if (((q >> 1) & 3) == 3)
                    digits[2] = 4, c = (((q >> 3) & 3) << 3) | ((~(q >> 5) & 3) << 1) | q0;
                else
                    digits[2] = (q >> 5) & 3, c = q & 0x1F;
                if ((c & 7) == 5)
                    digits[1] = 4, digits[0] = (c >> 3) & 3;
                else
                    digits[1] = (c >> 3) & 3, digits[0] = c & 7;
            }
            for (uint32_t j = 0; j < 3 && g + j < count; ++j)
                out[g + j] = (digits[j] << n) | m[j];
        }
    } else {
        for (uint32_t i = 0; i < count; ++i)
            out[i] = take(n);
    }
}

// A colour endpoint value of range `r` as 0..255.
uint32_t unquantize(uint32_t v, const Range& r) {
    const uint32_t n = r.bits;
    if (!r.trits && !r.quints) {
        uint32_t out = 0;
        // Repeats the n bits downwards until eight are filled. With n = 3, v = 5 becomes 160 | 20
        // | 2 = 182.
        for (int shift = 8 - int(n); shift > -int(n); shift -= int(n))
            out |= shift >= 0 ? v << shift : v >> -shift;
        return out & 0xFF;
    }
    // Splits what read_sequence joined: the trit or quint sits above the n plain bits.
    const uint32_t m = v & ((1u << n) - 1), digit = v >> n, x = m >> 1; // x: the bits above the lowest
    uint32_t b = 0, c = 0;
    if (r.trits) {
        static constexpr uint16_t kC[7] = {0, 204, 93, 44, 22, 11, 5};
        c = kC[n];
        switch (n) {
        case 2:
            b = (x << 8) | (x << 4) | (x << 2) | (x << 1);
            break;
        case 3:
            b = (x << 7) | (x << 2) | x;
            break;
        case 4:
            b = (x << 6) | x;
            break;
        case 5:
            b = (x << 5) | (x >> 2);
            break;
        case 6:
            b = (x << 4) | (x >> 4);
            break;
        default:
            break;
        }
    } else {
        static constexpr uint16_t kC[6] = {0, 113, 54, 26, 13, 6};
        c = kC[n];
        switch (n) {
        case 2:
            b = (x << 8) | (x << 3) | (x << 2);
            break;
        case 3:
            b = (x << 7) | (x << 1) | (x >> 1);
            break;
        case 4:
            b = (x << 6) | (x >> 1);
            break;
        case 5:
            b = (x << 5) | (x >> 3);
            break;
        default:
            break;
        }
    }
    // The lowest plain bit mirrors the result, so values pair up around the middle. At 6 levels, v
    // = 2 has digit 1 and gives 204 >> 2 = 51, while v = 3 inverts 204 to 307 and gives 76 | 128 =
    // 204.
    const uint32_t a = (m & 1) ? 0x1FF : 0;
    uint32_t t = (digit * c + b) ^ a;
    return ((a & 0x80) | (t >> 2)) & 0xFF;
}

// The base+offset pair of the offset modes: the low value keeps the high one's top bit.
void transfer(uint32_t low, uint32_t high, uint8_t* pair) {
    const int a0 = int((high & 0x80) | (low >> 1));
    int offset = int((high >> 1) & 0x3F);
    // Sign-extends the six-bit offset to -32..31. For low = 200 and high = 126 the base is 100 and
    // the offset -1, so the pair is 100 and 99.
    if (offset & 0x20) offset -= 0x40;
    pair[0] = uint8_t(a0);
    pair[1] = uint8_t(std::clamp(a0 + offset, 0, 255));
}

AstcAlphaEndpoints error() {
    return {};
}

} // namespace

// Expects 16 readable bytes and the block footprint in texels. The alpha pairs are filled in only
// for kEndpoints; the other kinds return before any endpoint is read.
AstcAlphaEndpoints astc_alpha_endpoints(const uint8_t* block, uint32_t bw, uint32_t bh) {
    AstcAlphaEndpoints out;
    const Bits bits(block);
    if (bits.at(0, 9) == 0x1FC) {
        // Void extent: only the LDR form with its reserved bits set decodes to its colour, and
        // only when its extent is consistent; the others decode to the error colour.
        if (bits.at(9, 1) || bits.at(10, 2) != 3) return error();
        const uint32_t s0 = bits.at(12, 13), s1 = bits.at(25, 13), t0 = bits.at(38, 13), t1 = bits.at(51, 13);
        // All coordinates at their maximum mean that no extent is given, so the ordering test must
        // not reject them.
        const bool all_ones = (s0 & s1 & t0 & t1) == 0x1FFF;
        if (!all_ones && (s0 >= s1 || t0 >= t1)) return error();
        out.kind = AstcAlphaEndpoints::kVoidExtent;
        out.void_alpha = uint16_t(bits.at(112, 16));
        return out;
    }
    Mode mode;
    // A weight grid may be smaller than the footprint but not larger.
    if (!decode_block_mode(bits.at(0, 11), mode) || mode.grid_w > bw || mode.grid_h > bh) return error();
    const uint32_t weights = mode.grid_w * mode.grid_h * (mode.dual ? 2 : 1);
    // The weights fill the block from its top end downwards, so their size also locates the fields
    // stored beneath them.
    const uint32_t weight_bits = sequence_bits(weights, kRanges[mode.weight_range]);
    if (weights > 64 || weight_bits < 24 || weight_bits > 96) return error();
    const uint32_t partitions = bits.at(11, 2) + 1;
    if (mode.dual && partitions == 4) return error();
    uint32_t cem[4] = {};
    uint32_t extra = 0;
    if (partitions == 1) {
        cem[0] = bits.at(13, 4);
    } else {
        const uint32_t field = bits.at(23, 6);
        // Zero in the low two bits means that all partitions share the mode in the upper four.
        if ((field & 3) == 0) {
            for (uint32_t p = 0; p < partitions; ++p)
                cem[p] = field >> 2;
        } else {
            // Class-based: the rest of the mode bits lie directly below the weights.
            extra = 3 * partitions - 4;
            const uint32_t value = field | (bits.at(128 - weight_bits - extra, extra) << 6);
            // Each partition picks class base or base + 1 with one bit, then its mode within the
            // class with two. With two partitions, value = 9 has base 0 and selector bits 0 and 1,
            // giving modes 0 and 4.
            const uint32_t base = (value & 3) - 1;
            for (uint32_t p = 0; p < partitions; ++p)
                cem[p] = ((base + ((value >> (2 + p)) & 1)) << 2) | ((value >> (2 + partitions + 2 * p)) & 3);
        }
    }
    uint32_t values = 0;
    // The class is the mode divided by four, and each step up adds a pair: 2, 4, 6 or 8 values.
    // The limit of 18 below also bounds the array v.
    for (uint32_t p = 0; p < partitions; ++p)
        values += 2 * ((cem[p] >> 2) + 1);
    if (values > 18) return error();
    // Colour data starts at bit 17 with one partition and at bit 29 with more, leaving 111 or 99
    // bits. Dual plane takes 2 more for its channel selector. The result can be negative, hence
    // the check before the unsigned comparison.
    const int colour_bits =
        (partitions == 1 ? 111 : 99) - (mode.dual ? 2 : 0) - int(extra) - int(weight_bits);
    int range = -1;
    // The range isn't stored: it is the finest one that fits. Eight values in 63 bits get 192
    // levels (61 bits), since 256 would need 64.
    for (int i = int(std::size(kRanges)) - 1; i >= kFirstColourRange && range < 0; --i)
        if (colour_bits >= 0 && sequence_bits(values, kRanges[i]) <= uint32_t(colour_bits)) range = i;
    if (range < 0) return error();
    // Values 2-3 (luminance-alpha), 4-5 (RGB scale with alpha) or 6-7 (RGBA) of each partition.
    auto alpha_at = [](uint32_t m) {
        return m == 4 || m == 5 ? 2 : m == 10 ? 4 : m == 12 || m == 13 ? 6 : -1;
    };
    // HDR endpoints (modes 2, 3, 7, 11, 14, 15) decode in the LDR profile to a colour whose
    // alpha is 0xFF00 of 0xFFFF: 254 in eight bits.
    auto hdr = [](uint32_t m) { return m == 2 || m == 3 || m == 7 || m == 11 || m >= 14; };
    bool any = false, any_hdr = false;
    // One HDR partition decides the kind for the whole block, even if others have LDR alpha.
    for (uint32_t p = 0; p < partitions; ++p)
        any = any || alpha_at(cem[p]) >= 0, any_hdr = any_hdr || hdr(cem[p]);
    out.kind = any_hdr ? AstcAlphaEndpoints::kHdrEndpoints : AstcAlphaEndpoints::kNoAlphaMode;
    out.colour_levels = kRanges[range].levels;
    out.weight_bits = uint8_t(weight_bits);
    if (!any || any_hdr) return out;
    uint32_t v[18];
    read_sequence(bits, partitions == 1 ? 17 : 29, values, kRanges[range], v);
    for (uint32_t i = 0; i < values; ++i)
        v[i] = unquantize(v[i], kRanges[range]);
    out.kind = AstcAlphaEndpoints::kEndpoints;
    // The step runs on continue too and reads cem[p] before p advances, so first skips the values
    // of partitions without alpha. Pairs are packed, so their index isn't the partition number.
    for (uint32_t p = 0, first = 0; p < partitions; first += 2 * ((cem[p] >> 2) + 1), ++p) {
        const int at = alpha_at(cem[p]);
        if (at < 0) continue;
        uint8_t* pair = out.alpha[out.count++];
        if (cem[p] == 5 || cem[p] == 13) {
            transfer(v[first + at], v[first + at + 1], pair);
        } else {
            pair[0] = uint8_t(v[first + at]);
            pair[1] = uint8_t(v[first + at + 1]);
        }
    }
    return out;
}

bool astc_block_has_alpha(const uint8_t* block, uint32_t bw, uint32_t bh) {
    const AstcAlphaEndpoints e = astc_alpha_endpoints(block, bw, bh);
    if (e.kind == AstcAlphaEndpoints::kVoidExtent) return e.void_alpha < 0xFFFF;
    if (e.kind == AstcAlphaEndpoints::kHdrEndpoints) return true;
    // If both ends are 255, every blend of them is 255 too, so the weights don't matter.
    for (uint32_t i = 0; i < e.count; ++i)
        if (e.alpha[i][0] != 255 || e.alpha[i][1] != 255) return true;
    return false;
}

bool astc_has_alpha(const uint8_t* blocks, size_t size, uint32_t bw, uint32_t bh) {
    // Answers true when the input can't be examined, so alpha isn't dropped by mistake.
    if (!blocks || bw < 4 || bw > 12 || bh < 4 || bh > 12) return true;
    // A tail shorter than 16 bytes is ignored, and a size of zero yields false.
    for (size_t at = 0; at + 16 <= size; at += 16)
        if (astc_block_has_alpha(blocks + at, bw, bh)) return true;
    return false;
}

} // namespace zelk::nvn
