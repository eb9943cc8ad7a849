/*
 * Swaps the shader pointers of a graphics key for their parsed code keys, copies the state block
 * beside them, and digests the result or puts the block back into a key.
 */
#include "gfx/nvn/pipelines/prewarm/key_record.h"

#include "gfx/nvn/shaders/shader_cache.h"

namespace zelk::nvn {

static_assert(kKeyStateOffset + kKeyStateBytes == offsetof(GraphicsKey, tcs));

uint64_t parse_code_key(const std::string& text) {
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return 0;
        // Each digit shifts the value up four bits, so "1f" gives 1, then 31.
        v = v << 4 | uint64_t(d);
    }
    return v;
}

bool make_key_record(const GraphicsKey& key, Rec& out) {
    if (key.tcs || key.tes || !key.vs) return false;
    out.vs = parse_code_key(key.vs->key);
    if (!out.vs) return false;
    // An absent shader and one whose text does not parse both leave 0 here.
    out.fs = key.fs ? parse_code_key(key.fs->key) : 0;
    out.gs = key.gs ? parse_code_key(key.gs->key) : 0;
    std::memcpy(out.state, reinterpret_cast<const uint8_t*>(&key) + kKeyStateOffset, kKeyStateBytes);
    return true;
}

void key_state_from_record(const Rec& rec, GraphicsKey& key) {
    std::memcpy(reinterpret_cast<uint8_t*>(&key) + kKeyStateOffset, rec.state, kKeyStateBytes);
}

uint64_t graphics_key_hash(const Rec& rec) {
    uint8_t codes[24];
    const uint64_t keys[3] = {rec.vs, rec.fs, rec.gs};
    // The code keys go in low byte first whatever the host's byte order, so the digest agrees with
    // the stored lists.
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 8; ++b)
            codes[k * 8 + b] = uint8_t(keys[k] >> (8 * b));
    return list_hash_bytes(list_hash_bytes(kListHashStart, codes, sizeof codes), rec.state, kKeyStateBytes);
}

bool key_tail_clear(const GraphicsKey& key) {
    return !key.tcs && !key.tes && !key.alpha_func;
}

} // namespace zelk::nvn
