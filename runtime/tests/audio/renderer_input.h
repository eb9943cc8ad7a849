/*
 * Builds a raw update request for a renderer as one byte vector: a 64-byte header, then the
 * sections back to back. Counts sets the scale of both functions, so params and update_input have
 * to be given the same one for the sections to match the renderer's parameters. Bytes that are not
 * written stay zero.
 */
#pragma once
// An update input built in C++ for the benchmark and the sanitizer units (which run without
// Python): every voice in use and playing (its wave buffers already sent), every mix in use with
// one buffer routed to the final mix, effects of the plain type, device sinks.
#include "services/audren/Server/render_system.h"

#include <cstring>
#include <vector>

namespace renderer_input {

namespace au = zelk::audren;

struct Counts {
    uint32_t voices = 512, effects = 64, submixes = 24, sinks = 2, revision = 11;
};

inline au::RendererParameters params(const Counts& c = {}) {
    au::RendererParameters p;
    p.sample_rate = 48000;
    p.sample_count = 240;
    p.mix_buffer_count = 48;
    p.submix_count = c.submixes;
    p.voice_count = c.voices;
    p.sink_count = c.sinks;
    p.effect_count = c.effects;
    // Adds the revision to the top byte: 11 turns 0x30564552 into 0x3B564552.
    p.revision = 0x30564552u + (c.revision << 24);
    return p;
}

template <typename T> void put(std::vector<uint8_t>& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

inline std::vector<uint8_t> update_input(const Counts& c = {}) {
    const uint32_t pools = 4 * c.voices + c.effects, mixes = c.submixes + 1;
    const uint32_t sizes[10] = {params(c).revision,
                                16,
                                32 * pools,
                                368 * c.voices,
                                112 * c.voices,
                                192 * c.effects,
                                32 + 2352 * mixes,
                                320 * c.sinks,
                                16,
                                0};
    // Starts from the 64 header bytes and skips entry 0, which is the revision and no size. The
    // default Counts give 385200 bytes.
    uint32_t total = 64;
    for (int i = 1; i < 10; ++i)
        total += sizes[i];
    std::vector<uint8_t> in(total, 0);
    std::memcpy(in.data(), sizes, sizeof sizes);
    put<uint32_t>(in, 60, total);
    // The sections do not follow the order of the size table: the 112-byte records come before the
    // 368-byte voices here, although their size stands after it in the header.
    size_t at = 64;
    put<uint32_t>(in, at, params(c).revision);
    at += 16 + 32 * pools;
    for (uint32_t i = 0; i < c.voices; ++i)
        put<uint32_t>(in, at + 112 * i, i);
    at += 112 * c.voices;
    for (uint32_t i = 0; i < c.voices; ++i) {
        const size_t v = at + 368 * i;
        in[v + 9] = 1;
        in[v + 11] = 2;
        put<uint32_t>(in, v + 12, 48000);
        put<uint32_t>(in, v + 24, 1);
        put<uint32_t>(in, v + 60, 1);
        // Marks the four wave buffers, 56 bytes apart from v + 96, as already sent.
        for (int b = 0; b < 4; ++b)
            in[v + 96 + 56 * b + 26] = 1;
        put<int32_t>(in, v + 92, -1);
        put<int32_t>(in, v + 320, int32_t(i));
    }
    at += 368 * c.voices + 192 * c.effects;
    put<uint32_t>(in, at + 4, mixes);
    at += 32;
    for (uint32_t m = 0; m < mixes; ++m) {
        const size_t r = at + 2352 * m;
        put<float>(in, r, 1.0f);
        put<uint32_t>(in, r + 8, 1);
        in[r + 12] = 1;
        put<int32_t>(in, r + 16, int32_t(m));
        // Mix 0 is the final mix and has no destination; the others name mix 0 as theirs.
        put<int32_t>(in, r + 2340, m ? 0 : 0x7FFFFFFF);
        put<int32_t>(in, r + 2344, -1);
    }
    at += 2352 * mixes;
    for (uint32_t k = 0; k < c.sinks; ++k) {
        in[at + 320 * k] = 1;
        in[at + 320 * k + 1] = 1;
    }
    return in;
}

} // namespace renderer_input
