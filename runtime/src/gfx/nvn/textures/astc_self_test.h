#pragma once
// The self-test the GPU transcoder's set-up runs once after its pipelines are built: random
// ASTC blocks decoded on the GPU against the CPU decoder, and a synthetic image encoded to BC7
// and BC1 on the GPU, decoded by small check decoders and measured against the source.
#include "gfx/nvn/textures/astc_gpu.h"

#include <string>
#include <vector>

namespace zelk::nvn {

// conclusive: false when the failure says nothing of the GPU's results (the test was refused by
// [nvn] astc_gpu_fail_test, or a run could not be made), so that no verdict is remembered.
bool astc_gpu_self_test(AstcGpuBackend& backend, std::string* error, bool* conclusive = nullptr);

// Its pieces, for the tests and for any caller that wants the same references.
std::vector<uint8_t> self_test_image();                                                    // 126 x 62 RGBA8
std::vector<uint8_t> self_test_random_blocks(uint32_t block_width, uint32_t block_height); // 8192 blocks
// The quality in dB of encoded blocks (32 x 16 blocks of 4x4) against the image; false when
// they do not decode; opaque is cleared when an opaque source block decodes with alpha < 255.
bool self_test_encode_error(const std::vector<uint8_t>& blocks, const std::vector<uint8_t>& image, bool bc7,
                            double* db, bool* opaque);

} // namespace zelk::nvn
