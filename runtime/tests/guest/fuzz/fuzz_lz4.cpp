// Differential fuzzing of the LZ4 block decoder against liblz4's safe decoder. The first two
// bytes choose the expected size; the rest is the block.
#include "guest/lz4_block.h"

#include <lz4.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// liblz4 copies a match of offset 0 from the output itself; the format calls such a block
// invalid and our decoder refuses it. True when the block's sequences name offset 0.
bool has_zero_offset(const uint8_t* p, size_t n) {
    const uint8_t* end = p + n;
    while (p < end) {
        uint8_t token = *p++;
        size_t lit = token >> 4;
        if (lit == 15) {
            uint8_t b;
            do {
                if (p == end) return false;
                b = *p++;
                lit += b;
            } while (b == 255);
        }
        if (static_cast<size_t>(end - p) <= lit) return false;
        p += lit;
        if (end - p < 2) return false;
        if (p[0] == 0 && p[1] == 0) return true;
        p += 2;
        if ((token & 15) == 15) {
            while (p < end && *p == 255)
                ++p;
            if (p < end) ++p;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t expected = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    const uint8_t* block = data + 2;
    size_t block_size = size - 2;
    // Exactly sized buffers, so the sanitizer sees any write past the expected size.
    std::vector<uint8_t> ours(expected), theirs(expected);
    bool ok = zelk::lz4_decode_block(block, block_size, ours.data(), expected);
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(theirs.data()),
                                static_cast<int>(block_size), static_cast<int>(expected));
    // liblz4 is stricter about the end of a block (its last bytes must be literals), so it may
    // refuse what we accept; whatever it decodes to the full size, we must decode identically.
    if (n >= 0 && static_cast<size_t>(n) == expected) {
        if (!ok && has_zero_offset(block, block_size)) return 0;
        if (!ok) std::abort();
        if (expected && std::memcmp(ours.data(), theirs.data(), expected) != 0) std::abort();
    }
    return 0;
}
