#version 450
// BC7 encoding, one 4x4 block per invocation, in mode 6 (one subset, RGBA, 7-bit endpoints with
// a p-bit each, 4-bit indices). Endpoints start on the colours' principal axis and are refitted
// by least squares over the chosen indices; every p-bit pair is tried. Opaque blocks keep both
// p-bits at 1 and alpha at 127, so they decode with alpha 255 exactly.
#extension GL_GOOGLE_include_directive : require
#include "bc_common.glsl"

layout(std430, binding = 1) writeonly buffer Blocks { uvec4 blk[]; };

const float kWeights[16] = float[16](0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64);

int g_index[16];

// Best indices and error for two endpoints (8-bit values as the decoder sees them).
float fit(ivec4 a, ivec4 b, bool choose) {
    vec4 pal[16];
    for (int k = 0; k < 16; ++k) {
        int w = int(kWeights[k]);
        pal[k] = vec4((a * (64 - w) + b * w + 32) >> 6);
    }
    float total = 0;
    for (int i = 0; i < 16; ++i) {
        float best = 1e30;
        int bi = 0;
        for (int k = 0; k < 16; ++k) {
            vec4 d = pal[k] - g_texel[i];
            float e = dot(d, d);
            if (e < best) { best = e; bi = k; }
        }
        total += best;
        if (choose) g_index[i] = bi;
    }
    return total;
}

// Quantizes two float endpoints with p-bits pa, pb (7 bits each channel).
void quantize(vec4 ea, vec4 eb, int pa, int pb, bool opaque, out ivec4 qa, out ivec4 qb) {
    qa = clamp(ivec4(floor((ea - float(pa)) * 0.5 + 0.5)), 0, 127);
    qb = clamp(ivec4(floor((eb - float(pb)) * 0.5 + 0.5)), 0, 127);
    if (opaque) { qa.a = 127; qb.a = 127; }
}

// Least-squares endpoints for the current indices.
void refit(out vec4 ea, out vec4 eb) {
    float aa = 0, ab = 0, bb = 0;
    vec4 ax = vec4(0), bx = vec4(0);
    for (int i = 0; i < 16; ++i) {
        float w = kWeights[g_index[i]] / 64.0, v = 1.0 - w;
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

uvec4 g_out;
int g_pos;
void put(uint v, int n) {
    for (int i = 0; i < n; ++i, ++g_pos)
        if (((v >> i) & 1u) != 0u) g_out[g_pos >> 5] |= 1u << (g_pos & 31);
}

void main() {
    uint index;
    bool opaque;
    if (!load_block(index, opaque)) return;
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
    for (int pass = 0; pass < 3; ++pass) {
        for (int pp = 0; pp < 4; ++pp) {
            int pa = pp & 1, pb = pp >> 1;
            if (opaque && pp != 3) continue;
            ivec4 qa, qb;
            quantize(ea, eb, pa, pb, opaque, qa, qb);
            float e = fit(qa * 2 + pa, qb * 2 + pb, false);
            if (e < best) { best = e; best_a = qa; best_b = qb; best_pa = pa; best_pb = pb; }
        }
        fit(best_a * 2 + best_pa, best_b * 2 + best_pb, true);
        refit(ea, eb);
        if (opaque) { ea.a = 255; eb.a = 255; }
    }
    fit(best_a * 2 + best_pa, best_b * 2 + best_pb, true);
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
    blk[index] = g_out;
}
