#version 450
#extension GL_GOOGLE_include_directive : require
// FidelityFX Super Resolution 1, edge-adaptive spatial upsampling (EASU), as the algorithm is
// published: a 12-tap neighbourhood (a 4 x 4 block without its corners) around the source
// position; a local edge direction and length from luma differences at the four centre texels,
// blended bilinearly; a Lanczos-2 approximation without transcendental calls, rotated along the
// edge, stretched along it and narrowed across it, its window widened with the edge's length;
// and the result held inside the 2 x 2 texels around the position (no ringing from the negative
// lobe). The reciprocals are the algorithm's own low-precision approximations.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform sampler2D source;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result;
layout(push_constant) uniform Push {
    vec4 con0;  // input/output scale x, y; offset x, y (source texel space)
    vec4 con1;  // last input texel x, y; 0, 0
    vec4 con2;
    vec4 con3;
    vec4 flags; // linear, output width, output height, tone scale
} pc;
#include "spatial_common.glsl"

bool linear_in() { return pc.flags.x > 0.5; }
float tone() { return pc.flags.w > 0.0 ? pc.flags.w : 1.0; }

vec3 fetch(ivec2 t) {
    t = clamp(t, ivec2(0), ivec2(pc.con1.xy));
    vec3 c = texelFetch(source, t, 0).rgb;
    return linear_in() ? tone_wrap(c, tone()) : c;
}
float luma(vec3 c) { return c.b * 0.5 + (c.r * 0.5 + c.g); }

// The algorithm's approximate reciprocal and reciprocal square root (bit tricks, no divides).
float rcp_lo(float a) { return uintBitsToFloat(0x7ef07ebbu - floatBitsToUint(a)); }
float rsq_lo(float a) { return uintBitsToFloat(0x5f347d74u - (floatBitsToUint(a) >> 1u)); }

// Direction and length at one of the four centre texels, from its cross (up, left, centre, right,
// down), weighted by the bilinear weight w of the position.
void analyse(float w, float u, float l, float c, float r, float d, inout vec2 dir, inout float len) {
    float dir_x = r - l;
    float len_x = clamp(abs(dir_x) * rcp_lo(max(abs(r - c), abs(c - l))), 0.0, 1.0);
    float dir_y = d - u;
    float len_y = clamp(abs(dir_y) * rcp_lo(max(abs(d - c), abs(c - u))), 0.0, 1.0);
    dir += vec2(dir_x, dir_y) * w;
    len += (len_x * len_x + len_y * len_y) * w;
}

// The Lanczos-2 approximation (25/16 (2/5 d2 - 1)^2 - 9/16) (lobe d2 - 1)^2, d2 limited to the
// window's end.
float tap_weight(vec2 off, vec2 dir, vec2 len2, float lobe, float clip) {
    vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len2;
    float d2 = min(dot(v, v), clip);
    float base = 0.4 * d2 - 1.0;
    float window = lobe * d2 - 1.0;
    return (1.5625 * (base * base) - 0.5625) * (window * window);
}

void run(ivec2 pos) {
    if (pos.x >= int(pc.flags.y) || pos.y >= int(pc.flags.z)) return;
    vec2 pp = (vec2(pos) + 0.5) * pc.con0.xy - 0.5 + pc.con0.zw;
    vec2 fp = floor(pp);
    vec2 ff = pp - fp;
    ivec2 b = ivec2(fp);
    vec3 t[4][4];
    float L[4][4];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            t[y][x] = fetch(b + ivec2(x - 1, y - 1));
            L[y][x] = luma(t[y][x]);
        }
    vec2 dir = vec2(0.0);
    float len = 0.0;
    analyse((1.0 - ff.x) * (1.0 - ff.y), L[0][1], L[1][0], L[1][1], L[1][2], L[2][1], dir, len);
    analyse(ff.x * (1.0 - ff.y), L[0][2], L[1][1], L[1][2], L[1][3], L[2][2], dir, len);
    analyse((1.0 - ff.x) * ff.y, L[1][1], L[2][0], L[2][1], L[2][2], L[3][1], dir, len);
    analyse(ff.x * ff.y, L[1][2], L[2][1], L[2][2], L[2][3], L[3][2], dir, len);
    // Normalise the direction (a flat neighbourhood keeps the horizontal one).
    float dir_r = dir.x * dir.x + dir.y * dir.y;
    bool flat_dir = dir_r < 1.0 / 32768.0;
    dir_r = flat_dir ? 1.0 : rsq_lo(dir_r);
    dir.x = flat_dir ? 1.0 : dir.x;
    dir *= dir_r;
    // Length from 0..2 to 0..1, shaped by a square.
    len = len * 0.5;
    len *= len;
    // Stretch along the edge: 1 horizontally or vertically, up to sqrt(2) on a diagonal.
    float stretch = (dir.x * dir.x + dir.y * dir.y) * rcp_lo(max(abs(dir.x), abs(dir.y)));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    // The window: from +/- sqrt(2) to slightly beyond 2 with the edge's length.
    float lobe = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    float clip = rcp_lo(lobe);
    vec3 acc = vec3(0.0);
    float wsum = 0.0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            if ((x == 0 || x == 3) && (y == 0 || y == 3)) continue; // the corners are not taps
            float w = tap_weight(vec2(x - 1, y - 1) - ff, dir, len2, lobe, clip);
            acc += t[y][x] * w;
            wsum += w;
        }
    vec3 mn = min(min(t[1][1], t[1][2]), min(t[2][1], t[2][2]));
    vec3 mx = max(max(t[1][1], t[1][2]), max(t[2][1], t[2][2]));
    vec3 c = min(mx, max(mn, acc * (1.0 / wsum)));
    if (linear_in()) c = tone_unwrap(c, tone());
    imageStore(result, pos, vec4(c, 1.0));
}

void main() {
    for (uint q = 0u; q < 4u; ++q) run(tile_pixel(q));
}
