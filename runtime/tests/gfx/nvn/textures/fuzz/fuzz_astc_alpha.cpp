// libFuzzer target: the block-bit alpha analysis never calls a block opaque that astcenc's
// library decodes (LDR) with alpha under 255. Input: one byte choosing the footprint, then blocks.
#include "gfx/nvn/textures/astc_alpha.h"

#include <astcenc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// The first input byte picks a row by its remainder modulo 14, so reordering the rows changes what
// an existing corpus input tests.
const unsigned kFootprints[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
                                     {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// Makes each footprint's context at its first use and keeps it for the life of the process, so
// later inputs skip the setup. A failed setup aborts, which libFuzzer reports as a crash.
astcenc_context* context_for(int fp) {
    static astcenc_context* contexts[14] = {};
    if (!contexts[fp]) {
        astcenc_config config;
        if (astcenc_config_init(ASTCENC_PRF_LDR, kFootprints[fp][0], kFootprints[fp][1], 1,
                                ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY,
                                &config) != ASTCENC_SUCCESS ||
            astcenc_context_alloc(&config, 1, &contexts[fp]) != ASTCENC_SUCCESS)
            std::abort();
    }
    return contexts[fp];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 17) return 0;
    const int fp = data[0] % 14;
    const unsigned bw = kFootprints[fp][0], bh = kFootprints[fp][1];
    // Whole blocks only, at most 64: an input of 40 bytes gives (40 - 1) / 16 = 2 blocks and its
    // last 7 bytes go unread.
    const size_t blocks = std::min<size_t>((size - 1) / 16, 64);
    for (size_t i = 0; i < blocks; ++i) {
        const uint8_t* block = data + 1 + 16 * i;
        // Only the opaque verdict is checked; a block reported as having alpha is skipped, even if
        // it would decode opaque.
        if (zelk::nvn::astc_block_has_alpha(block, bw, bh)) continue;
        std::vector<uint8_t> rgba(size_t(bw) * bh * 4);
        void* slices[1] = {rgba.data()};
        astcenc_image image{bw, bh, 1, ASTCENC_TYPE_U8, slices};
        const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
        astcenc_context* ctx = context_for(fp);
        if (astcenc_decompress_image(ctx, block, 16, &image, &swizzle, 0) != ASTCENC_SUCCESS) std::abort();
        // astcenc wants a reset before the same context decodes another image.
        astcenc_decompress_reset(ctx);
        for (size_t t = 3; t < rgba.size(); t += 4)
            if (rgba[t] != 255) std::abort(); // called opaque, decodes with alpha
    }
    return 0;
}
