// LZ4 block decoding: token, literals, then a 2-byte offset and a match; the last sequence
// ends after its literals. Every length is checked against what is left before it is used.
#include "guest/lz4_block.h"

#include <cstring>

namespace zelk {
namespace {

// Reads an extended length (a run of 255s and a final byte); false when the input ends first
// or the sum would pass `limit`.
bool read_length(const uint8_t*& p, const uint8_t* end, size_t& length, size_t limit) {
    for (;;) {
        if (p == end) return false;
        uint8_t b = *p++;
        length += b;
        if (length > limit) return false;
        if (b != 255) return true;
    }
}

} // namespace

bool lz4_decode_block(const uint8_t* in, size_t in_size, uint8_t* out, size_t expected) {
    const uint8_t* p = in;
    const uint8_t* const end = in + in_size;
    size_t pos = 0;
    if (in_size == 0) return expected == 0;
    for (;;) {
        if (p == end) return false;
        uint8_t token = *p++;
        size_t literals = token >> 4;
        if (literals == 15 && !read_length(p, end, literals, expected)) return false;
        if (literals > static_cast<size_t>(end - p) || literals > expected - pos) return false;
        if (literals) std::memcpy(out + pos, p, literals);
        p += literals;
        pos += literals;
        if (p == end) return pos == expected; // the last sequence has no match
        if (end - p < 2) return false;
        size_t offset = static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8;
        p += 2;
        if (offset == 0 || offset > pos) return false;
        size_t match = token & 15;
        if (match == 15 && !read_length(p, end, match, expected)) return false;
        match += 4;
        if (match > expected - pos) return false;
        uint8_t* dst = out + pos;
        const uint8_t* src = dst - offset;
        if (offset >= match) {
            std::memcpy(dst, src, match);
        } else {
            for (size_t i = 0; i < match; ++i)
                dst[i] = src[i]; // overlapping copy repeats the pattern
        }
        pos += match;
    }
}

} // namespace zelk
