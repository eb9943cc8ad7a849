#pragma once
// Our BC7 block encoder and the BC7 and BC1 block decoders, over the published block formats.
// The encoder core is compiled twice (an AVX2 build and a plain x86-64 build, see
// bc7_build_*.cpp); bc7_encode_blocks picks one once per process.
#include <cstddef>
#include <cstdint>

namespace zelk::nvn::bc7 {

// What one preset tries. Each preset tries everything the one below it tries, so quality
// never falls as the preset rises.
struct Preset {
    int refine;          // least-squares endpoint refinement passes
    int partitions;      // two-subset partitions tried (best first by a cheap estimate), 0 none
    bool mode3;          // the two-subset mode with 7-bit endpoints and 2-bit indices
    bool mode5_alpha;    // mode 5 for blocks with alpha too
    bool mode7;          // the two-subset mode with alpha (never for opaque blocks)
    bool separate_alpha; // modes 4 and 5 with every rotation for blocks with alpha
    bool allow_mode6;    // false for the opaque copy of a preset
};
inline constexpr int kPresetCount = 7;
Preset preset(int level, bool opaque);

// Encodes count blocks (each 16 texels of R, G, B, A bytes, row-major) into count 16-byte
// blocks. Opaque blocks (all alpha 255) should come with an opaque preset.
void encode_blocks(const uint8_t* texels, size_t count, const Preset& preset, uint8_t* out);

// Forces alpha 255 in a block of a mode that carries alpha (4, 5, 6); others are left as they are.
void force_opaque(uint8_t block[16]);

// The mode of a block (0..7), -1 when the first byte has no mode bit.
int block_mode(const uint8_t block[16]);

// Decodes one block into 16 RGBA texels; refuses modes 0 and 2 (the encoder never writes the
// three-subset modes) and blocks without a mode bit. The self-test's BC7 check decoder.
bool decode_block(const uint8_t block[16], uint8_t out[64]);
// BC1 per the published format: alpha 255 for every texel.
void decode_bc1_block(const uint8_t block[8], uint8_t out[64]);

// Which build the encoder uses: true for the AVX2 build.
bool uses_avx2();
const char* build_name();

// The two builds of the core (one per translation unit).
namespace avx2 {
void encode_blocks(const uint8_t* texels, size_t count, const Preset& preset, uint8_t* out);
}
namespace x86_64 {
void encode_blocks(const uint8_t* texels, size_t count, const Preset& preset, uint8_t* out);
}

// The two-subset partition table (bit i: subset of texel i) and the anchor of subset 1.
extern const uint16_t kPartitions2[64];
extern const uint8_t kAnchor2[64];

} // namespace zelk::nvn::bc7
