#version 450
// BC7 encoding, one 4x4 block per invocation. Every block is tried in mode 6 (one subset, RGBA,
// 7-bit endpoints with a p-bit each, 4-bit indices); opaque blocks keep both p-bits at 1 and
// alpha at 127 there, so they decode with alpha 255 exactly, and stay in mode 6. Blocks with
// alpha also try modes 5 and 4, where colour and alpha have endpoints and indices of their own
// (alpha textures rarely follow their colours), with each channel rotated into the alpha slot
// in turn; the encoding with the smallest error is kept. Endpoints start on the principal axis
// of the channels they cover and are refitted by least squares over the chosen indices.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "bc_common.glsl"

layout(std430, binding = 1) writeonly buffer Blocks { uvec4 blk[]; };

// The decoder's interpolation weights (of 64) for indices of `bits` bits: 64 k / (2^bits - 1),
// rounded.
int weight(int bits, int k) {
    int top = (1 << bits) - 1;
    return (128 * k + top) / (2 * top);
}

int g_index[16];

// Best indices (kept in g_index when choose is set) and their error over the channels in mask,
// for two endpoints as the decoder sees them (8-bit values) and indices of `bits` bits.
float fit(ivec4 a, ivec4 b, vec4 mask, int bits, bool choose) {
    float best[16];
    int bi[16];
    for (int i = 0; i < 16; ++i) { best[i] = 1e30; bi[i] = 0; }
    // Palette entries outside, texels inside: one loop a fit however many indices it has.
    for (int k = 0; k < (1 << bits); ++k) {
        int w = weight(bits, k);
        vec4 pal = vec4((a * (64 - w) + b * w + 32) >> 6);
        for (int i = 0; i < 16; ++i) {
            vec4 d = (pal - g_texel[i]) * mask;
            float e = dot(d, d);
            if (e < best[i]) { best[i] = e; bi[i] = k; }
        }
    }
    float total = 0;
    for (int i = 0; i < 16; ++i) {
        total += best[i];
        if (choose) g_index[i] = bi[i];
    }
    return total;
}

// Least-squares endpoints for the current indices.
void refit(int bits, out vec4 ea, out vec4 eb) {
    float aa = 0, ab = 0, bb = 0;
    vec4 ax = vec4(0), bx = vec4(0);
    for (int i = 0; i < 16; ++i) {
        float w = float(weight(bits, g_index[i])) / 64.0, v = 1.0 - w;
        aa += v * v; ab += v * w; bb += w * w;
        ax += v * g_texel[i]; bx += w * g_texel[i];
    }
    float det = aa * bb - ab * ab;
    if (abs(det) < 1e-6) {
        vec4 m = (ax + bx) / 16.0;
        ea = m; eb = m;
        return;
    }
    ea = clamp((ax * bb - bx * ab) / det, 0.0, 255.0);
    eb = clamp((bx * aa - ax * ab) / det, 0.0, 255.0);
}

// Endpoints of `ebits` bits a channel, and their 8-bit values as the decoder expands them.
ivec4 quant(vec4 e, int ebits) {
    int top = (1 << ebits) - 1;
    return clamp(ivec4(floor(e * (float(top) / 255.0) + 0.5)), 0, top);
}
ivec4 expand(ivec4 q, int ebits) { return (q << (8 - ebits)) | (q >> (2 * ebits - 8)); }

uvec4 g_out;
int g_pos;
void put(uint v, int n) { // n at most 8
    const int word = g_pos >> 5, bit = g_pos & 31;
    g_out[word] |= v << bit;
    if (bit + n > 32) g_out[word + 1] |= v >> (32 - bit);
    g_pos += n;
}

// Mode 6 into g_out; returns its error.
float encode_mode6(bool opaque) {
    vec4 mean, axis;
    principal_axis(vec4(1, 1, 1, opaque ? 0 : 1), mean, axis);
    if (opaque) mean.a = 255;
    float tmin = 1e30, tmax = -1e30;
    for (int i = 0; i < 16; ++i) {
        float t = dot(g_texel[i] - mean, axis);
        tmin = min(tmin, t); tmax = max(tmax, t);
    }
    vec4 ea = clamp(mean + axis * tmin, 0.0, 255.0), eb = clamp(mean + axis * tmax, 0.0, 255.0);
    ivec4 best_a = ivec4(0), best_b = ivec4(0);
    int best_pa = 1, best_pb = 1;
    float best = 1e30;
    [[dont_unroll]] for (int pass = 0; pass < 3; ++pass) {
        [[dont_unroll]] for (int pp = 0; pp < 4; ++pp) {
            int pa = pp & 1, pb = pp >> 1;
            if (opaque && pp != 3) continue;
            ivec4 qa = clamp(ivec4(floor((ea - float(pa)) * 0.5 + 0.5)), 0, 127);
            ivec4 qb = clamp(ivec4(floor((eb - float(pb)) * 0.5 + 0.5)), 0, 127);
            if (opaque) { qa.a = 127; qb.a = 127; }
            float e = fit(qa * 2 + pa, qb * 2 + pb, vec4(1), 4, false);
            if (e < best) { best = e; best_a = qa; best_b = qb; best_pa = pa; best_pb = pb; }
        }
        fit(best_a * 2 + best_pa, best_b * 2 + best_pb, vec4(1), 4, true);
        refit(4, ea, eb);
        if (opaque) { ea.a = 255; eb.a = 255; }
    }
    float err = fit(best_a * 2 + best_pa, best_b * 2 + best_pb, vec4(1), 4, true);
    if (g_index[0] >= 8) { // the anchor index keeps its top bit clear
        ivec4 t = best_a; best_a = best_b; best_b = t;
        int tp = best_pa; best_pa = best_pb; best_pb = tp;
        for (int i = 0; i < 16; ++i) g_index[i] = 15 - g_index[i];
    }
    g_out = uvec4(0);
    g_pos = 0;
    put(64u, 7);
    for (int c = 0; c < 4; ++c) {
        put(uint(best_a[c]), 7);
        put(uint(best_b[c]), 7);
    }
    put(uint(best_pa), 1);
    put(uint(best_pb), 1);
    put(uint(g_index[0]), 3);
    for (int i = 1; i < 16; ++i) put(uint(g_index[i]), 4);
    return err;
}

// Endpoints (`ebits` a channel) and indices (`bits` each) for the channels in mask, the
// indices in g_index with the anchor's top bit clear; returns the error.
float fit_set(vec4 mask, int ebits, int bits, out ivec4 qa, out ivec4 qb) {
    vec4 mean, axis;
    principal_axis(mask, mean, axis);
    float tmin = 1e30, tmax = -1e30;
    for (int i = 0; i < 16; ++i) {
        float t = dot((g_texel[i] - mean) * mask, axis);
        tmin = min(tmin, t); tmax = max(tmax, t);
    }
    vec4 ea = clamp(mean + axis * tmin, 0.0, 255.0), eb = clamp(mean + axis * tmax, 0.0, 255.0);
    float best = 1e30;
    qa = ivec4(0);
    qb = ivec4(0);
    [[dont_unroll]] for (int pass = 0; pass < 3; ++pass) {
        ivec4 a = quant(ea, ebits), b = quant(eb, ebits);
        float e = fit(expand(a, ebits), expand(b, ebits), mask, bits, true);
        if (e < best) { best = e; qa = a; qb = b; }
        refit(bits, ea, eb);
    }
    fit(expand(qa, ebits), expand(qb, ebits), mask, bits, true);
    const int top = (1 << bits) - 1;
    if (g_index[0] > top / 2) {
        ivec4 t = qa; qa = qb; qb = t;
        for (int i = 0; i < 16; ++i) g_index[i] = top - g_index[i];
    }
    return best;
}

// Swaps alpha with channel r - 1 (rotation 0 leaves the texels as they are).
void rotate(int r) {
    if (r == 0) return;
    for (int i = 0; i < 16; ++i) {
        float t = g_texel[i][r - 1];
        g_texel[i][r - 1] = g_texel[i].a;
        g_texel[i].a = t;
    }
}

void put_indices(int idx[16], int bits) {
    put(uint(idx[0]), bits - 1);
    for (int i = 1; i < 16; ++i) put(uint(idx[i]), bits);
}

// Mode 5 (7-bit colour, 8-bit alpha, 2-bit indices each) or mode 4 (5-bit colour, 6-bit alpha,
// 2-bit indices for one and 3-bit for the other, `sel` 1 giving the colour the 3-bit ones) with
// rotation r into g_out; returns its error.
float encode_separate(int mode, int r, int sel) {
    rotate(r);
    const int cbits = mode == 5 ? 7 : 5, abits = mode == 5 ? 8 : 6;
    const int ci = mode == 5 || sel == 0 ? 2 : 3, ai = mode == 5 || sel == 1 ? 2 : 3;
    ivec4 ca, cb, aa, ab;
    float err = fit_set(vec4(1, 1, 1, 0), cbits, ci, ca, cb);
    int cidx[16] = g_index;
    err += fit_set(vec4(0, 0, 0, 1), abits, ai, aa, ab);
    int aidx[16] = g_index;
    rotate(r);
    g_out = uvec4(0);
    g_pos = 0;
    put(1u << mode, mode + 1);
    put(uint(r), 2);
    if (mode == 4) put(uint(sel), 1);
    for (int c = 0; c < 3; ++c) {
        put(uint(ca[c]), cbits);
        put(uint(cb[c]), cbits);
    }
    put(uint(aa.a), abits);
    put(uint(ab.a), abits);
    if (ci <= ai) { // the 2-bit set comes first
        put_indices(cidx, ci);
        put_indices(aidx, ai);
    } else {
        put_indices(aidx, ai);
        put_indices(cidx, ci);
    }
    return err;
}

void main() {
    uint index;
    bool opaque;
    if (!load_block(index, opaque)) return;
    float best = encode_mode6(opaque);
    uvec4 chosen = g_out;
    if (!opaque) {
        // Per rotation: mode 5, mode 4 with sel 0 and 1. (A loop, not twelve inlined copies: a
        // CPU device compiles the shader at its first use, and that stays short.)
        [[dont_unroll]] for (int trial = 0; trial < 12; ++trial) {
            const int r = trial / 3, m = trial % 3;
            float e = encode_separate(m == 0 ? 5 : 4, r, max(m - 1, 0));
            if (e < best) { best = e; chosen = g_out; }
        }
    }
    blk[index] = chosen;
}
