#pragma once
// The CPU transcoder of ASTC textures: ASTC decoding over the astcenc library (its contexts in a
// pool of bounded size, astc_contexts.h), our BC7 encoder, and the entry that turns ASTC into BC7 (or
// copies BC data through). Any thread may call these; the work is spread over short-lived
// worker threads.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::nvn {

enum TranscodeResult : int {
    kTranscodeOk = 0,
    kTranscodeBadArguments = 1,
    kTranscodeSizeMismatch = 2,
    kTranscodeUnsupported = 3,
    kTranscodeNoLibrary = 4, // never returned: no decoder library is loaded
    kTranscodeDecodeError = 5,
};
const char* transcode_result_text(int code);

// Format kinds: 1 ASTC, 2 ASTC sRGB; 3..16 the BC formats in linear/sRGB pairs (BC1..BC7).
enum TranscodeFormat : uint32_t { kTfAstc = 1, kTfAstcSrgb = 2, kTfBc1 = 3, kTfBc7 = 15, kTfBc7Srgb = 16 };
// Bytes per 4x4 block of a BC kind (3..16), 0 for others.
uint32_t bc_kind_block_bytes(uint32_t kind);

struct AstcImageDesc {
    uint32_t format = kTfAstc, width = 0, height = 0, block_width = 4, block_height = 4;
};

struct Bc7Options {
    int32_t level = 1;   // 0..6; negative means 5, above 6 the slowest preset
    int32_t threads = 0; // 0 or less: one per hardware thread
    int32_t perceptual = 0, alpha_mode = 0;
};

struct TranscodeTimes {
    double decode_s = 0, encode_s = 0;
    const char* decoder = "";
};

TranscodeResult astc_decode_cpu(const AstcImageDesc* desc, const uint8_t* data, size_t size, int threads,
                                uint8_t* rgba8, TranscodeTimes* times);
TranscodeResult bc7_encode_cpu(uint32_t width, uint32_t height, const uint8_t* rgba8,
                               const Bc7Options& options, uint8_t* dst, size_t capacity,
                               TranscodeTimes* times);
TranscodeResult astc_transcode(const AstcImageDesc* desc, const uint8_t* data, size_t size,
                               const Bc7Options& options, uint32_t* out_kind, uint8_t* dst, size_t capacity,
                               TranscodeTimes* times);

// Transcodes every level and layer of a texture's untiled ASTC data (levels at their linear
// offsets, a level's layers one after another) into BC7, packed level after level; offsets
// gets each level's start in out.
struct TextureLayout;
TranscodeResult astc_levels_to_bc7(const TextureLayout& layout, const std::vector<uint8_t>& data, bool srgb,
                                   const Bc7Options& options, std::vector<uint8_t>& out,
                                   std::vector<uint64_t>& offsets);

// A mode-6 block that decodes every texel to the colour with its lowest bit cleared.
void solid_bc7_block(const uint8_t rgba[4], uint8_t out[16]);

// The BC7 encoder's kind (2, the fast kind, always) and its label naming the build.
int bc7_encoder_info(const char** label);

// The number of worker threads a call would use: min(chunks, threads or hardware threads).
int transcode_threads(int requested, size_t chunks);

} // namespace zelk::nvn
