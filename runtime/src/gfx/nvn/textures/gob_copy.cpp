/*
 * Chooses between the AVX2 and the baseline build of the GOB copy, and between streamed and plain
 * stores, from the processor, the level's size and the destination's alignment.
 */
#include "gfx/nvn/textures/gob_copy.h"

#include "core/host_cpu.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace zelk::nvn {
namespace gob_sse {
namespace {
#include "gfx/nvn/textures/gob_copy.inc"
} // namespace
} // namespace gob_sse

namespace {

// Streamed stores need 16-byte aligned destinations.
bool streams_into(const LevelLayout& level, const uint8_t* to, bool to_linear) {
    // For linear rows the pitch must be a multiple of 16 too, or the second row would already
    // start unaligned.
    return reinterpret_cast<uintptr_t>(to) % 16 == 0 && (!to_linear || level.row_pitch % 16 == 0);
}

} // namespace

uint64_t gob_stream_threshold() {
    static const uint64_t bytes = [] {
        const uint64_t l3 = uint64_t(host_cpu_info().l3_kib) * 1024;
        // A 32 MiB cache gives 8 MiB; a 2 MiB one would give 512 KiB and is raised to 1 MiB.
        return l3 ? std::max<uint64_t>(l3 / 4, 1 << 20) : uint64_t(4) << 20;
    }();
    return bytes;
}

bool gob_copy_avx2_available() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

GobCopyPath gob_copy_path(const LevelLayout& level, const uint8_t* to, bool to_linear) {
    GobCopyPath p;
    p.avx2 = gob_copy_avx2_available();
    p.streamed = level.linear_size > gob_stream_threshold() && streams_into(level, to, to_linear);
    return p;
}

void gob_copy_level(const TextureLayout& layout, const LevelLayout& level, uint8_t* block_linear,
                    uint8_t* linear, bool to_linear, GobCopyPath path) {
    // Both choices are checked again, so a path built by hand cannot select unsupported
    // instructions.
    const bool stream = path.streamed && streams_into(level, to_linear ? linear : block_linear, to_linear);
    if (path.avx2 && gob_copy_avx2_available())
        gob_avx2::copy_level(layout, level, block_linear, linear, to_linear, stream);
    else
        gob_sse::copy_level_here(layout, level, block_linear, linear, to_linear, stream);
}

} // namespace zelk::nvn
