#pragma once
// The recorded form of a graphics pipeline key: the three shaders' code keys and the key's
// 280-byte state block (words 3 to 37), stable across runs, and its 64-bit digest, which names
// the key in the seen, rewarm and built lists.
#include <cstdint>
#include <cstring>
#include <string>

#include "gfx/nvn/shaders/graphics_key.h"

namespace zelk::nvn {

inline constexpr uint32_t kKeyStateBytes = 280;
inline constexpr size_t kKeyStateOffset = 24; // word 3 of the key

struct Rec {
    uint64_t vs = 0, fs = 0, gs = 0;
    uint8_t state[kKeyStateBytes] = {};
    bool operator==(const Rec& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
};
static_assert(sizeof(Rec) == 304);

// FNV-1a with the lists' own start value (shared by the record digest and the runtime hash).
inline constexpr uint64_t kListHashStart = 0x14650fb0739d0383ull;
inline constexpr uint64_t kListHashPrime = 0x100000001b3ull;
inline uint64_t list_hash_bytes(uint64_t h, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        h = (h ^ p[i]) * kListHashPrime;
    return h;
}

// A code key from its hexadecimal text; 0 when any character is not a hex digit.
uint64_t parse_code_key(const std::string& text);
// False (nothing to record) with a tessellation stage, without a vertex shader or when the
// vertex shader's code key comes out 0. The words 38 to 40 are not part of the record.
bool make_key_record(const GraphicsKey& key, Rec& out);
// The state block of a record copied back into a key (its shader slots untouched).
void key_state_from_record(const Rec& rec, GraphicsKey& key);
uint64_t graphics_key_hash(const Rec& rec);
// Whether words 38 to 40 (tcs, tes, alpha_func) are all zero: only such keys can be served
// by a pipeline built from a record.
bool key_tail_clear(const GraphicsKey& key);

} // namespace zelk::nvn
