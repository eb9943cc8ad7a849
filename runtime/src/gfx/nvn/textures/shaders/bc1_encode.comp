#version 450
// BC1 encoding, one 4x4 block per invocation, always in the four-colour form (opaque): endpoints
// on the colours' principal axis, refitted by least squares over the chosen indices.
#extension GL_GOOGLE_include_directive : require
#include "bc_common.glsl"

layout(std430, binding = 1) writeonly buffer Blocks { uvec2 blk[]; };

const float kWeights[4] = float[4](0.0, 1.0, 1.0 / 3.0, 2.0 / 3.0); // share of the second colour

uint g_index[16];

uint to565(vec3 c) {
    uvec3 q = uvec3(clamp(floor(c * vec3(31, 63, 31) / 255.0 + 0.5), vec3(0), vec3(31, 63, 31)));
    return (q.r << 11) | (q.g << 5) | q.b;
}

vec3 from565(uint v) {
    uint r = v >> 11, g = (v >> 5) & 63u, b = v & 31u;
    return vec3(float((r << 3) | (r >> 2)), float((g << 2) | (g >> 4)), float((b << 3) | (b >> 2)));
}

float fit(uint c0, uint c1, bool choose) {
    vec3 a = from565(c0), b = from565(c1);
    float total = 0;
    for (int i = 0; i < 16; ++i) {
        float best = 1e30;
        uint bi = 0u;
        for (int k = 0; k < 4; ++k) {
            vec3 d = mix(a, b, kWeights[k]) - g_texel[i].rgb;
            float e = dot(d, d);
            if (e < best) { best = e; bi = uint(k); }
        }
        total += best;
        if (choose) g_index[i] = bi;
    }
    return total;
}

void refit(out vec3 ea, out vec3 eb) {
    float aa = 0, ab = 0, bb = 0;
    vec3 ax = vec3(0), bx = vec3(0);
    for (int i = 0; i < 16; ++i) {
        float w = kWeights[g_index[i]], v = 1.0 - w;
        aa += v * v; ab += v * w; bb += w * w;
        ax += v * g_texel[i].rgb; bx += w * g_texel[i].rgb;
    }
    float det = aa * bb - ab * ab;
    if (abs(det) < 1e-6) {
        ea = eb = (ax + bx) / 16.0;
        return;
    }
    ea = clamp((ax * bb - bx * ab) / det, 0.0, 255.0);
    eb = clamp((bx * aa - ax * ab) / det, 0.0, 255.0);
}

void main() {
    uint index;
    bool opaque;
    if (!load_block(index, opaque)) return;
    vec4 mean, axis;
    principal_axis(vec4(1, 1, 1, 0), mean, axis);
    float tmin = 1e30, tmax = -1e30;
    for (int i = 0; i < 16; ++i) {
        float t = dot(g_texel[i].rgb - mean.rgb, axis.rgb);
        tmin = min(tmin, t); tmax = max(tmax, t);
    }
    vec3 ea = mean.rgb + axis.rgb * tmin, eb = mean.rgb + axis.rgb * tmax;
    uint best0 = 0u, best1 = 0u;
    float best = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        uint c0 = to565(ea), c1 = to565(eb);
        if (c0 < c1) { uint t = c0; c0 = c1; c1 = t; }
        float e = fit(c0, c1, false);
        if (e < best) { best = e; best0 = c0; best1 = c1; }
        fit(best0, best1, true);
        refit(ea, eb);
    }
    uint bits = 0u;
    if (best0 != best1) { // equal endpoints: every index 0, the colour itself
        fit(best0, best1, true);
        for (int i = 0; i < 16; ++i) bits |= g_index[i] << (2 * i);
    }
    blk[index] = uvec2(best0 | (best1 << 16), bits);
}
