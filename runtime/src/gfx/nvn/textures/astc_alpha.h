#pragma once
// Whether ASTC blocks can decode with alpha below 255, read from the block bits alone (no
// decode): the BC1 choice for opaque textures scans every block of a texture with it.
#include <cstddef>
#include <cstdint>

namespace zelk::nvn {

// True when some whole 16-byte block may produce alpha under 255, or when the data cannot be
// analysed (null data, a block dimension outside 4..12). A trailing partial block is ignored.
bool astc_has_alpha(const uint8_t* blocks, size_t size, uint32_t block_width, uint32_t block_height);

// One block. Blocks the decoder turns into the (opaque) error colour count as opaque; blocks with
// HDR endpoints count as having alpha, since the LDR decode gives them alpha 254.
bool astc_block_has_alpha(const uint8_t* block, uint32_t block_width, uint32_t block_height);

// What the analysis read from a block: the alpha endpoint pair of each partition whose colour
// endpoint mode carries alpha (0..255, after unquantization), or the void-extent's 16-bit alpha.
struct AstcAlphaEndpoints {
    enum Kind : uint8_t { kError, kVoidExtent, kNoAlphaMode, kEndpoints, kHdrEndpoints } kind = kError;
    uint16_t void_alpha = 0;
    uint8_t count = 0; // partitions with an alpha mode
    uint8_t alpha[4][2] = {};
    uint16_t colour_levels = 0; // the endpoints' range
    uint8_t weight_bits = 0;
};
AstcAlphaEndpoints astc_alpha_endpoints(const uint8_t* block, uint32_t block_width, uint32_t block_height);

} // namespace zelk::nvn
