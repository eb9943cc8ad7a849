#pragma once
// Decoder of one LZ4 block (the published block format, no frame header), safe on hostile
// input: it never reads past the input nor writes past the expected size.
#include <cstddef>
#include <cstdint>

namespace zelk {

// True when the block decodes to exactly `expected` bytes.
bool lz4_decode_block(const uint8_t* in, size_t in_size, uint8_t* out, size_t expected);

} // namespace zelk
